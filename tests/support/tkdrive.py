"""Driving Tk dialogs from inside their own event loop.

A dialog call blocks the test's thread in Tk's event loop until its window is gone, so the test
cannot click from outside the loop. `TkDriver` patches `tkinter.Tk`: every root made on the test's
thread (by the code under test, or by tkinter itself for a standard box) runs the next queued
script, whose steps are `after` callbacks that find widgets by their caption and act on them.
Widgets are found through Tcl (`winfo children`), so the Tcl-level standard boxes and file
choosers count as well as tkinter's own widgets.

A step is a callable(root) -> bool, polled until it returns True; the script fails (and destroys
the root, so the dialog call returns) when a step is not done in time. `TkDriver.finish()`, at the
end of a test, raises what went wrong.
"""
import ctypes
import ctypes.util
import gc
import re
import subprocess
import sys
import textwrap
import threading
import time
import tkinter
import traceback

POLL_MS = 20


class TkDriver:
    def __init__(self, monkeypatch, timeout=10):
        self.timeout = timeout
        self.thread = threading.current_thread()
        self.scripts = []
        self.roots = []            # every root made on the test's thread
        self.owned = []            # roots the test made for itself (see `own`)
        self.foreign = []          # what `on_foreign_loop` returned, one per root of another thread
        self.failures = []
        self.on_foreign_loop = None
        # Each test starts without a default root: one that an earlier test left (perhaps already
        # gone on the Tcl side) would become the owner of every standard box and file chooser.
        monkeypatch.setattr(tkinter, "_default_root", None)
        driver = self

        class DrivenTk(tkinter.Tk):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                if threading.current_thread() is driver.thread:
                    driver.roots.append(self)
                    if driver.scripts:
                        driver._start(self, driver.scripts.pop(0))

            def mainloop(self, n=0):
                # Runs on the root's own thread, just before its loop: the only safe place to
                # look at a root that another thread made.
                if threading.current_thread() is not driver.thread and driver.on_foreign_loop:
                    try:
                        driver.foreign.append(driver.on_foreign_loop(self))
                    except Exception as e:
                        driver.failures.append(traceback.format_exc())
                        # The traceback's frames hold this root; left to the cycle collector,
                        # they could be freed on another thread, which aborts in Tcl.
                        traceback.clear_frames(e.__traceback__)
                return super().mainloop(n)

        monkeypatch.setattr(tkinter, "Tk", DrivenTk)

    def script(self, *steps):
        """Queues the steps for the next root made on the test's thread."""
        self.scripts.append(list(steps))

    def own(self, root):
        """Marks a root made on the test's thread as the test's own, not the code under test's: it
        is not checked as left behind, and it may still be the default root at the end (the
        fixture's monkeypatch then puts back the default root it found)."""
        self.roots.remove(root)
        self.owned.append(root)
        return root

    def check(self):
        if self.scripts:
            self.failures.append(f"{len(self.scripts)} script(s) never ran: no root was made for them")
        if self.failures:
            raise AssertionError("\n".join(self.failures))

    def finish(self):
        """End of a test: what went wrong, and no root (nor default root) left behind. Collects
        garbage on this thread: a test's records hold its roots in reference cycles, and a Tk object
        freed by the cycle collector on another thread (a toast's) aborts the process in Tcl."""
        try:
            self.check()
            left = [root for root in self.roots if alive(root)]
            for root in left:
                root.destroy()
            assert not left, "a dialog left its root window behind"
            default = tkinter._default_root
            assert default is None or any(default is root for root in self.owned), \
                "a dialog left a default root behind"
        finally:
            self.roots.clear()
            self.owned.clear()
            gc.collect()

    def _start(self, root, steps):
        deadline = time.monotonic() + self.timeout

        def tick():
            try:
                if not steps:
                    return
                if steps[0](root):
                    steps.pop(0)
                elif time.monotonic() > deadline:
                    self.failures.append(f"step {getattr(steps[0], 'what', steps[0])} not done within "
                                         f"{self.timeout} s")
                    root.destroy()
                    return
                if steps:
                    root.after(POLL_MS, tick)
            except tkinter.TclError as e:
                # The step ended the dialog (its root is gone): nothing more to poll.
                if steps and "application has been destroyed" not in str(e):
                    self.failures.append(traceback.format_exc())
            except Exception:
                self.failures.append(traceback.format_exc())
                try:
                    root.destroy()
                except tkinter.TclError:
                    pass

        root.after(POLL_MS, tick)


def alive(root):
    try:
        return bool(root.winfo_exists())
    except tkinter.TclError:
        return False


def step(what):
    def name(fn):
        fn.what = what
        return fn
    return name


# ---- finding widgets ----

def paths(root, path="."):
    """Every widget path under `path`, parents before children, in creation order."""
    yield path
    for child in root.tk.splitlist(root.tk.call("winfo", "children", path)):
        yield from paths(root, str(child))


def caption(root, path):
    try:
        return str(root.tk.call(path, "cget", "-text"))
    except tkinter.TclError:
        return None


def viewable(root, path):
    return bool(int(root.tk.call("winfo", "viewable", path)))


def find(root, text, classes=None):
    """The path of the viewable widget captioned `text` (of one of `classes`, when given), or None."""
    for path in paths(root):
        if caption(root, path) != text:
            continue
        if classes and str(root.tk.call("winfo", "class", path)) not in classes:
            continue
        if viewable(root, path):
            return path
    return None


def control_after(root, label):
    """The widget packed right after the label captioned `label`: a form field's control."""
    path = find(root, label, ("Label",))
    if path is None:
        return None
    parent = str(root.tk.call("winfo", "parent", path))
    packed = [str(p) for p in root.tk.splitlist(root.tk.call("pack", "slaves", parent))]
    return packed[packed.index(path) + 1]


def toplevel(root, title=None):
    """The path of the first viewable toplevel titled `title` (of any title when None: the root
    itself unless it is hidden), or None."""
    for path in paths(root):
        if str(root.tk.call("winfo", "toplevel", path)) != path or not viewable(root, path):
            continue
        if title is None or str(root.tk.call("wm", "title", path)) == title:
            return path
    return None


def x_window(root, path="."):
    """The X window that the window manager manages for a toplevel (Tk's wrapper, the parent of
    the toplevel's own window), as xwininfo reads it."""
    inner = str(root.tk.call("winfo", "id", path))
    out = subprocess.run(["xwininfo", "-children", "-id", inner], capture_output=True, text=True, check=True).stdout
    (line,) = [line for line in out.splitlines() if "Parent window id:" in line]
    return int(line.split(":", 1)[1].split()[0], 16)


# ---- steps ----

BUTTONS = ("Button", "TButton")


def click(text):
    """Invokes the button captioned `text` once it shows. The invocation runs as an event of its
    own, so a button that opens a nested modal loop (a file chooser) does not stall the script."""
    @step(f"click {text!r}")
    def run(root):
        path = find(root, text, BUTTONS)
        if path is None:
            return False
        root.after(1, lambda: root.tk.call(path, "invoke"))
        return True
    return run


def toggle(text):
    @step(f"toggle {text!r}")
    def run(root):
        path = find(root, text, ("Checkbutton", "TCheckbutton"))
        if path is None:
            return False
        root.tk.call(path, "invoke")
        return True
    return run


def fill(label, text):
    """Replaces the content of the form control under the label captioned `label`."""
    @step(f"fill {label!r}")
    def run(root):
        path = control_after(root, label)
        if path is None or not viewable(root, path):
            return False
        kind = str(root.tk.call("winfo", "class", path))
        if kind == "Text":
            root.tk.call(path, "delete", "1.0", "end")
            root.tk.call(path, "insert", "1.0", text)
        elif kind == "TCombobox":
            root.tk.call(path, "set", text)
        else:
            root.tk.call(path, "delete", 0, "end")
            root.tk.call(path, "insert", 0, text)
        return True
    return run


def read(fn, title=None):
    """Once the toplevel titled `title` (the first one shown when None) shows, calls fn(root, path);
    what it returns is kept in the step's `values`."""
    @step(f"read {getattr(fn, '__name__', fn)}")
    def run(root):
        path = toplevel(root, title)
        if path is None:
            return False
        run.values.append(fn(root, path))
        return True
    run.values = []
    return run


def wait(seconds):
    started = []

    @step(f"wait {seconds} s")
    def run(root):
        if not started:
            started.append(time.monotonic())
        return time.monotonic() - started[0] >= seconds
    return run


def close(title=None, again_after=0.5):
    """Asks the window manager to close the toplevel titled `title` (the first one shown when
    None), as its title-bar close button does: openbox then sends the window WM_DELETE_WINDOW. A
    request that reaches openbox before it has taken the window on is dropped, so it is repeated
    until the window is gone."""
    sent = []

    @step(f"close {title!r}")
    def run(root):
        path = toplevel(root, title)
        if path is None:
            return bool(sent)
        if not sent or time.monotonic() - sent[-1] >= again_after:
            request_close(x_window(root, path))
            sent.append(time.monotonic())
        return False
    run.sent = sent
    return run


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def _libx11():
    x = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(_Event)]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    return x


def request_close(window):
    """_NET_CLOSE_WINDOW for `window`, sent to the root window (which always exists, so no X error
    can reach Xlib's default handler, which would end the process)."""
    x = _libx11()
    d = x.XOpenDisplay(None)
    if not d:
        raise RuntimeError("cannot open the X display")
    try:
        event = _Event()
        event.xclient.type = 33  # ClientMessage
        event.xclient.window = window
        event.xclient.message_type = x.XInternAtom(d, b"_NET_CLOSE_WINDOW", 0)
        event.xclient.format = 32
        event.xclient.data[:] = [0, 2, 0, 0, 0]  # no timestamp; from a pager, as a close button is
        substructure = (1 << 19) | (1 << 20)  # SubstructureNotify | SubstructureRedirect
        x.XSendEvent(d, x.XDefaultRootWindow(d), 0, substructure, ctypes.byref(event))
        x.XSync(d, 0)
    finally:
        x.XCloseDisplay(d)


# ---- independent readings of the desktop ----

def xwininfo(window):
    """xwininfo's fields of an X window ("Absolute upper-left X", "Width", "Map State", ...), or
    None when the window no longer exists."""
    proc = subprocess.run(["xwininfo", "-id", str(window)], capture_output=True, text=True)
    if proc.returncode != 0:
        return None
    return {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in proc.stdout.splitlines() if ":" in line)}


def xprop(window, *names):
    return subprocess.run(["xprop", "-id", str(window), *names], capture_output=True, text=True, check=True).stdout


# ---- an X server that goes away under a dialog ----

# Put before a snippet: the first Tk root that the process makes (on any thread) kills the X server
# from inside its own event loop, so the dialog is built and waiting when the server goes. Roots
# are timed from their event loop only (`after`), never during building: building does not run it.
_KILL_SERVER_FROM_THE_FIRST_ROOT = """
import os, signal, tkinter
_made = tkinter.Tk.__init__
_killed = []


def _kill_server_soon(self, *args, **kwargs):
    _made(self, *args, **kwargs)
    if not _killed:
        _killed.append(True)
        self.after(200, lambda: os.kill(int(os.environ["DOOMED_SERVER_PID"]), signal.SIGKILL))


tkinter.Tk.__init__ = _kill_server_soon
"""


def run_while_server_dies(code, timeout=60):
    """Runs the snippet in a fresh interpreter on an X server of its own, which is killed 0.2 s
    after the snippet's first Tk root runs its event loop. Returns the finished process (exit
    status, standard output and error); the server is reaped afterwards."""
    from support.processes import XServer, stop
    server = XServer()
    try:
        env = server.env(DOOMED_SERVER_PID=str(server.proc.pid))
        return subprocess.run([sys.executable, "-c", _KILL_SERVER_FROM_THE_FIRST_ROOT + textwrap.dedent(code)],
                              capture_output=True, text=True, env=env, timeout=timeout)
    finally:
        stop(server.proc)


GONE = r"TclError: the X server of display ':\d+' has gone away"


def call_twice_while_server_dies(setup, call):
    """Runs `setup`, then the one-line `call` twice on the same thread while the X server dies
    under the first, and asserts that the process went on: each call ended with TclError (the
    second refused before it built anything), and the line after them ran."""
    proc = run_while_server_dies(setup + textwrap.dedent(f"""
        for attempt in ("first", "again"):
            try:
                {call}
                print(attempt, "returned")
            except tkinter.TclError as e:
                print(attempt, "TclError:", e)
        print("later")
    """))
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(f"first {GONE}\nagain {GONE}\nlater\n", proc.stdout), proc.stdout + proc.stderr
