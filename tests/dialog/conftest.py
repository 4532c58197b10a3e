import gc
import tkinter

import pytest

from support.tkdrive import TkDriver


@pytest.fixture(autouse=True)
def collect_on_this_thread():
    """Tk objects must die on the thread that made them. A test's patched classes and records
    hold the test's roots in reference cycles; collected later by a toast's thread, they would
    abort the process in Tcl. Collect them here, on the test's own thread, around every test."""
    gc.collect()
    yield
    gc.collect()


@pytest.fixture
def tk_driver(desktop, monkeypatch):
    """Drives the dialogs of one test; fails the test when a script went wrong, and checks that
    the test's dialogs left no Tk window (or default root) behind."""
    driver = TkDriver(monkeypatch)
    yield driver
    driver.check()
    left = [root for root in driver.roots if _alive(root)]
    for root in left:
        root.destroy()
    driver.roots.clear()
    assert not left, "a dialog left its root window behind"
    assert tkinter._default_root is None


def _alive(root):
    try:
        return bool(root.winfo_exists())
    except tkinter.TclError:
        return False
