import os
import threading
import time
import tkinter

import pytest

from robokit import dialog
from support.pyrun import run_python
from support.tkdrive import x_window, xwininfo

SCREEN = (1280, 1024)  # the test desktop's screen (support.processes.XServer)
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def toast_look(root):
    frame = root.winfo_children()[0]
    label = frame.winfo_children()[0]
    return {
        "window": x_window(root), "geometry": root.geometry(), "size": (root.winfo_width(), root.winfo_height()),
        "override": bool(root.overrideredirect()),
        "root bg": root.cget("bg"), "frame": (frame.cget("bg"), frame.cget("padx"), frame.cget("pady")),
        "label": (label.cget("text"), label.cget("bg"), label.cget("fg"), label.cget("font")),
    }


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def expected_place(placement, w, h):
    sw, sh = SCREEN
    if placement == "top":
        return (sw - w) // 2, 40
    if placement == "bottom":
        return (sw - w) // 2, sh - h - 60
    return sw - w - 20, sh - h - 40


def toasts_done():
    # threading names a thread after its target: "Thread-7 (_show)".
    return not any(t.name.endswith("(_show)") and t.is_alive() for t in threading.enumerate())


def test_toast_returns_at_once_shows_in_place_and_goes(tk_driver):
    tk_driver.on_foreign_loop = toast_look
    started = time.monotonic()
    assert dialog.show_notification("hi", timeout=1) is None
    returned = time.monotonic() - started
    wait_until(lambda: tk_driver.foreign, 10, "the toast to show")
    shown = time.monotonic()
    look = tk_driver.foreign[0]
    assert returned < 0.5 and tk_driver.roots == []  # made on the worker, not on this thread
    w, h = look["size"]
    x, y = expected_place("rightbottom", w, h)
    assert look["geometry"] == f"{w}x{h}+{x}+{y}"
    info = xwininfo(look["window"])
    assert info["Map State"] == "IsViewable"
    assert (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])) == (x, y)
    assert (int(info["Width"]), int(info["Height"])) == (w, h)
    assert look["override"] and look["root bg"] == "white"
    assert look["frame"] == ("#0078D7", 15, 10) and look["label"] == ("hi", "#0078D7", "white", "Arial 11")

    wait_until(lambda: xwininfo(look["window"]) is None, 10, "the toast to go")
    assert time.monotonic() - shown > 0.8
    wait_until(toasts_done, 5, "the toast thread to end")


@pytest.mark.parametrize("placement, level, colours", [
    ("top", "warning", ("#FFAA00", "black")),
    ("bottom", "error", ("#D13438", "white")),
    ("rightbottom", "Warning", ("#0078D7", "white")),
    ("center", None, ("#0078D7", "white")),
])
def test_toast_placement_and_level(tk_driver, placement, level, colours):
    tk_driver.on_foreign_loop = toast_look
    dialog.show_notification("一条较长的通知消息", placement=placement, level=level, timeout=0)
    wait_until(lambda: tk_driver.foreign, 10, "the toast to show")
    look = tk_driver.foreign[0]
    w, h = look["size"]
    x, y = expected_place(placement, w, h)
    assert look["geometry"] == f"{w}x{h}+{x}+{y}"
    assert look["frame"][0] == colours[0] and look["label"][1:3] == colours
    wait_until(toasts_done, 5, "the toast to go")


def test_toast_root_is_never_the_default_root(tk_driver, monkeypatch):
    """tkinter makes a new root its default root while it loads Tk, and then releases the
    interpreter lock: an alert started on the main thread just then would call into the toast's
    interpreter from the wrong thread, and Tcl aborts the process. Looked at from the toast's own
    thread, right after tkinter has made its root, and again when its loop starts."""
    made = []
    readprofile = tkinter.Tk.readprofile

    def spy(root, *args):
        made.append(tkinter._default_root is root)
        return readprofile(root, *args)

    monkeypatch.setattr(tkinter.Tk, "readprofile", spy)
    tk_driver.on_foreign_loop = lambda root: tkinter._default_root is root
    dialog.show_notification("x", timeout=0)
    wait_until(lambda: tk_driver.foreign, 10, "the toast to show")
    wait_until(toasts_done, 5, "the toast to go")
    assert made == [False] and tk_driver.foreign == [False]


@pytest.mark.parametrize("timeout", [0.4, -3])
def test_fractional_or_negative_timeout(tk_driver, timeout):
    tk_driver.on_foreign_loop = toast_look
    dialog.show_notification("x", timeout=timeout)
    wait_until(lambda: tk_driver.foreign, 10, "the toast to show")
    wait_until(toasts_done, 5, "the toast to go")


def test_worker_failure_does_not_reach_the_caller(monkeypatch):
    class NoToolkit:
        TclError = RuntimeError

        def Tk(self, **options):
            raise RuntimeError("no display")

    caught = []
    monkeypatch.setattr(dialog, "tk", NoToolkit())
    monkeypatch.setattr(threading, "excepthook", caught.append)
    assert dialog.show_notification("x") is None
    wait_until(lambda: caught, 5, "the worker's error")
    assert str(caught[0].exc_value) == "no display"
    assert caught[0].thread.daemon


class RecordingThreads:
    """Stands in for the module's `threading`: records each thread asked for, and runs its target
    at once on this thread (or refuses to start it)."""
    Event = threading.Event

    def __init__(self, refuse=False):
        self.made, self.refuse = [], refuse

    def Thread(self, target, daemon):
        threads = self

        class Thread:
            def start(self):
                if threads.refuse:
                    raise RuntimeError("can't start new thread")
                threads.made.append((target, daemon, target()))
        return Thread()


def test_worker_is_a_nested_daemon_body(tk_driver, monkeypatch):
    threads = RecordingThreads()
    monkeypatch.setattr(dialog, "threading", threads)
    assert dialog.show_notification("x", timeout=0) is None
    ((target, daemon, returned),) = threads.made
    assert target.__qualname__ == "show_notification.<locals>._show" and daemon is True and returned is None
    assert len(tk_driver.roots) == 1  # ran here, so its root is checked as gone

    monkeypatch.setattr(dialog, "threading", RecordingThreads(refuse=True))
    with pytest.raises(RuntimeError, match="can't start new thread"):
        dialog.show_notification("x")


def test_toast_and_dialogs_in_one_process(desktop):
    """With a toast on screen, the main thread's standard boxes, message box and form work, and the
    process exits normally while the toast still shows."""
    proc = run_python(f"""
        import sys, threading, time, tkinter
        sys.path.insert(0, {TESTS!r})
        import pytest
        from robokit import dialog
        from support.tkdrive import TkDriver, click

        shown = threading.Event()
        with pytest.MonkeyPatch.context() as mp:
            driver = TkDriver(mp)
            driver.on_foreign_loop = lambda root: shown.set()
            dialog.show_notification("hi", timeout=120)
            assert shown.wait(10)
            driver.script(click("OK"))
            assert dialog.show_alert("a") is None
            driver.script(click("Cancel"))
            assert dialog.show_confirm("c") is False
            driver.script(click("否"))
            assert dialog.show_message_box("t", "m", button="yesno") == "no"
            assert dialog.show_message_box("t", "m", timeout=0.2, default_button="ok") == "ok"
            form = {{"timeout": 0, "settings": {{"editors": [{{"type": "CheckBox", "label": "c", "value": 1}}]}}}}
            assert dialog.show_custom_dialog(form) == {{"c": True}}
            driver.finish()
        assert [t for t in threading.enumerate() if t.daemon], "the toast ended early"
        print("done")
    """, timeout=30)
    assert proc.stdout.strip() == "done"
