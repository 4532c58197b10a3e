"""Starting and stopping the real programs the tests drive (X server, window manager, ...)."""
import os
import shutil
import signal
import subprocess
import tempfile
import time

# A valid configuration (an empty file makes openbox open an error dialog on the test desktop)
# without the iconify animation, so that a window's frame has its final size once its state is set,
# and with the Windows show-desktop shortcut (Win+D).
OPENBOX_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <theme><animateIconify>no</animateIconify></theme>
  <keyboard><keybind key="W-d"><action name="ToggleShowDesktop"/></keybind></keyboard>
</openbox_config>
"""


def require(program):
    path = shutil.which(program)
    if path is None:
        raise RuntimeError(f"{program} is not installed: run scripts/setup.sh")
    return path


def stop(proc, timeout=5):
    """Stops a process we started, by its pid, and reaps it."""
    if proc.poll() is not None:
        return
    try:
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait(timeout=timeout)
    except ProcessLookupError:
        pass


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def _display_numbers_without_a_socket(tries=64):
    sockets = "/tmp/.X11-unix"
    taken = set(os.listdir(sockets)) if os.path.isdir(sockets) else set()
    free = (n for n in range(1000) if f"X{n}" not in taken)
    for _ in range(tries):
        yield next(free)


def _start_xvfb(number, size):
    """Xvfb on `number`; True once it accepts connections, False when it refused the number."""
    read_fd, write_fd = os.pipe()
    proc = subprocess.Popen(
        ["Xvfb", f":{number}", "-displayfd", str(write_fd), "-screen", "0", size, "-nolisten", "tcp", "-noreset"],
        pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    with os.fdopen(read_fd) as pipe:
        return proc, pipe.readline().strip() == str(number)


class XServer:
    """An Xvfb server on a display number of its own, so parallel test runs never share a display.

    Xvfb's own choice (-displayfd alone) looks only at the network namespace it starts in: inside
    a private one (the browser tests') it takes a number whose socket file in /tmp/.X11-unix
    belongs to a server outside, replaces that file and removes it when it ends, so programs that
    connect through the file (python-xlib, under PyAutoGUI) lose the other display. So the number
    is one with no socket file yet, and the next one is tried when Xvfb refuses it."""

    def __init__(self, size="1280x1024x24"):
        require("Xvfb")
        for number in _display_numbers_without_a_socket():
            proc, ready = _start_xvfb(number, size)
            if ready:
                break
            stop(proc)
        else:
            raise RuntimeError("Xvfb did not start")
        self.proc = proc
        self.display = f":{number}"
        self.window_manager = None

    def env(self, **extra):
        env = dict(os.environ, DISPLAY=self.display)
        env.update(extra)
        return env

    def start_window_manager(self):
        """openbox, waited for until it owns the screen's window-manager selection."""
        require("openbox")
        config = tempfile.NamedTemporaryFile("w", prefix="openbox-", suffix=".xml", delete=False)
        with config:
            config.write(OPENBOX_CONFIG)
        self.window_manager_config = config.name
        self.window_manager = subprocess.Popen(
            ["openbox", "--sm-disable", "--config-file", config.name], env=self.env(),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        require("xprop")

        def managed():
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env(),
                                 capture_output=True, text=True)
            return "window id" in out.stdout
        wait_for(managed, 10, "openbox to manage the screen")

    def stop(self):
        if self.window_manager is not None:
            stop(self.window_manager)
            os.unlink(self.window_manager_config)
        stop(self.proc)


def within(seconds, call, what="the call never returns"):
    """call() in a thread of its own, so that a wait without end fails the test instead of
    hanging the run; gives call's result or raises its error."""
    import threading
    done = {}

    def run():
        try:
            done["result"] = call()
        except BaseException as e:  # noqa: B036 - handed to the test
            done["error"] = e
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), what
    if "error" in done:
        raise done["error"]
    return done["result"]
