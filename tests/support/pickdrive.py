"""Driving the date pickers from inside their own Tk event loop.

A date picker blocks the test's thread in Tk's event loop until its window is gone, so nothing can
act on it from outside. `Pickers` (the `pickers` fixture of tests/daypick) patches `tkinter.Tk`:
each root made on the test's thread runs the next queued script, a list of steps polled by `after`
callbacks. A step is a callable(root) -> bool that is polled until it answers True; one that is not
done in time fails the test and closes every window of the root, so that the picker returns.
"""
import threading
import time
import tkinter
import traceback

from tkcalendar import Calendar

from robokit.winshim import win32con, win32gui

POLL_MS = 20


class Pickers:
    def __init__(self, monkeypatch, timeout=10):
        self.timeout = timeout
        self.scripts = []
        self.roots = []
        self.failures = []
        driver, thread = self, threading.current_thread()

        class DrivenTk(tkinter.Tk):
            def __init__(self, *args, **kwargs):
                super().__init__(*args, **kwargs)
                if threading.current_thread() is thread:
                    driver.roots.append(self)
                    if driver.scripts:
                        driver._start(self, driver.scripts.pop(0))

        monkeypatch.setattr(tkinter, "Tk", DrivenTk)

    def script(self, *steps):
        """The steps for the next root made on the test's thread."""
        self.scripts.append(list(steps))

    def check(self):
        if self.scripts:
            self.failures.append(f"{len(self.scripts)} script(s) never ran")
        if self.failures:
            raise AssertionError("\n".join(self.failures))

    def _start(self, root, steps):
        deadline = time.monotonic() + self.timeout

        def tick():
            try:
                if steps and steps[0](root):
                    steps.pop(0)
                elif steps and time.monotonic() > deadline:
                    self.failures.append(f"step {steps[0].__doc__} not done within {self.timeout} s")
                    for window in toplevels(root):
                        window.destroy()
                    return
                if steps:
                    root.after(POLL_MS, tick)
            except Exception:
                self.failures.append(traceback.format_exc())

        root.after(POLL_MS, tick)


def alive(widget):
    try:
        return bool(widget.winfo_exists())
    except tkinter.TclError:
        return False


# ---- finding widgets ----

def walk(widget):
    for child in widget.winfo_children():
        yield child
        yield from walk(child)


def toplevels(root, title=None):
    return [w for w in walk(root) if isinstance(w, tkinter.Toplevel) and alive(w)
            and (title is None or w.title() == title)]


def shown(widget):
    return alive(widget) and bool(widget.winfo_viewable())


def calendars(root):
    return [w for w in walk(root) if isinstance(w, Calendar) and shown(w)]


def button(root, caption):
    for w in walk(root):
        if w.winfo_class() in ("TButton", "Button") and w.cget("text") == caption and shown(w):
            return w
    return None


# ---- steps ----

def select(*days, seen=None):
    """Selects days in the shown calendars, in creation order (None clears a selection); `seen`
    gets each calendar and its text after the selection."""
    def run(root):
        found = calendars(root)
        if len(found) < len(days):
            return False
        for calendar, day in zip(found, days):
            if day is None:
                calendar.selection_clear()
            else:
                calendar.selection_set(day)
            if seen is not None:
                seen.append((calendar, calendar.get_date()))
        return True
    run.__doc__ = f"select {days}"
    return run


def click(caption):
    def run(root):
        found = button(root, caption)
        if found is None:
            return False
        found.invoke()
        return True
    run.__doc__ = f"click {caption!r}"
    return run


def close(title):
    """Asks the toplevel titled `title` to close as its window frame's close button does: the
    window manager's client (Tk's wrapper) gets WM_DELETE_WINDOW."""
    def run(root):
        found = [w for w in toplevels(root, title) if shown(w)]
        if not found:
            return False
        win32gui.PostMessage(int(found[0].wm_frame(), 0), win32con.WM_CLOSE, 0, 0)
        return True
    run.__doc__ = f"close {title!r}"
    return run


def look(fn):
    """Calls fn(root) once the picker's window shows; what it returns is kept in `values`."""
    def run(root):
        if not any(shown(w) for w in toplevels(root)):
            return False
        run.values.append(fn(root))
        return True
    run.values = []
    run.__doc__ = f"look {fn.__name__}"
    return run
