"""Driving Tk dialogs from inside their own event loop.

A dialog call blocks the test's thread in Tk's event loop until its window is gone, so the test
cannot click from outside the loop. `TkDriver` patches `tkinter.Tk`: every root made on the test's
thread (by the code under test, or by tkinter itself for a standard box) runs the next queued
script, whose steps are `after` callbacks that find widgets by their caption and act on them.
Widgets are found through Tcl (`winfo children`), so the Tcl-level standard boxes and file
choosers count as well as tkinter's own widgets.

A step is a callable(root) -> bool, polled until it returns True; the script fails (and destroys
the root, so the dialog call returns) when a step is not done in time. `TkDriver.check()` raises
what went wrong.
"""
import subprocess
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
        self.foreign = []          # what `on_foreign_loop` returned, one per root of another thread
        self.failures = []
        self.on_foreign_loop = None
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
                    except Exception:
                        driver.failures.append(traceback.format_exc())
                return super().mainloop(n)

        monkeypatch.setattr(tkinter, "Tk", DrivenTk)

    def script(self, *steps):
        """Queues the steps for the next root made on the test's thread."""
        self.scripts.append(list(steps))

    def check(self):
        if self.scripts:
            self.failures.append(f"{len(self.scripts)} script(s) never ran: no root was made for them")
        if self.failures:
            raise AssertionError("\n".join(self.failures))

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
    """The path of the viewable toplevel titled `title` (the root when None), or None."""
    for path in paths(root):
        if str(root.tk.call("winfo", "toplevel", path)) != path or not viewable(root, path):
            continue
        if title is None or str(root.tk.call("wm", "title", path)) == title:
            return path
    return None


def x_window(root, path="."):
    """The X window that the window manager manages for a toplevel (Tk's wrapper)."""
    from Xlib import display as xdisplay
    inner = int(str(root.tk.call("winfo", "id", path)), 0)
    d = xdisplay.Display()
    try:
        return d.create_resource_object("window", inner).query_tree().parent.id
    finally:
        d.close()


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
    """Once the toplevel titled `title` (the root when None) shows, calls fn(root, path); what it
    returns is kept in the step's `values`."""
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
    """Asks the window manager to close the toplevel titled `title` (the root when None), as its
    title-bar close button does: openbox then sends the window WM_DELETE_WINDOW. A request that
    reaches openbox before it has taken the window on is dropped, so it is repeated until the
    window is gone."""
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


def request_close(window):
    from Xlib import X, display as xdisplay
    from Xlib.protocol import event
    d = xdisplay.Display()
    try:
        message = event.ClientMessage(window=d.create_resource_object("window", window),
                                      client_type=d.intern_atom("_NET_CLOSE_WINDOW"),
                                      data=(32, [X.CurrentTime, 2, 0, 0, 0]))
        d.screen().root.send_event(message, event_mask=X.SubstructureRedirectMask | X.SubstructureNotifyMask)
        d.flush()
    finally:
        d.close()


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
