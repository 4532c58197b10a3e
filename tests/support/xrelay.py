"""The test desktop's X display inside a private network namespace. X clients reach the desktop
through its abstract socket, which belongs to the namespace the server was started in; the socket
file in /tmp is no sure way (parallel runs on one machine may take the same display number over).
`display_relay` listens on the display's abstract socket inside the namespace and hands every
connection on to the real one, through sockets made by a thread that stays outside."""
import contextlib
import queue
import socket
import threading


def _outside_connector(address, requests):
    """Runs in a thread that never leaves the outer namespace: each request gets a socket
    connected to the display there (or the error)."""
    while True:
        answer = requests.get()
        if answer is None:
            return
        try:
            outer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            outer.connect(address)
            answer.put(outer)
        except OSError as e:
            answer.put(e)


def _pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, target):
            with contextlib.suppress(OSError):
                s.shutdown(socket.SHUT_RDWR)


def _serve(listener, requests):
    while True:
        try:
            inner, _ = listener.accept()
        except OSError:
            return
        answer = queue.Queue()
        requests.put(answer)
        outer = answer.get()
        if isinstance(outer, OSError):
            inner.close()
            continue
        for a, b in ((inner, outer), (outer, inner)):
            threading.Thread(target=_pump, args=(a, b), daemon=True).start()


def start_connector(display):
    """Call before entering the namespace: the thread that makes the outside connections."""
    address = "\0/tmp/.X11-unix/X" + display.lstrip(":").split(".")[0]
    requests = queue.Queue()
    threading.Thread(target=_outside_connector, args=(address, requests), daemon=True).start()
    return address, requests


@contextlib.contextmanager
def display_relay(connector):
    """Call inside the namespace: the display's abstract socket there, relayed outside."""
    address, requests = connector
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(address)
    listener.listen(16)
    threading.Thread(target=_serve, args=(listener, requests), daemon=True).start()
    try:
        yield
    finally:
        listener.close()
        requests.put(None)
