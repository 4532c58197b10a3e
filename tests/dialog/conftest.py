import gc

import pytest

from support.tkdrive import TkDriver


@pytest.fixture(autouse=True)
def collect_on_this_thread():
    """Tk objects must die on the thread that made them: garbage that earlier tests left in
    reference cycles is collected here, on the test's own thread, not by a toast's thread."""
    gc.collect()
    yield
    gc.collect()


@pytest.fixture
def tk_driver(desktop, monkeypatch):
    """Drives the dialogs of one test; fails the test when a script went wrong or a dialog left a
    root window behind."""
    driver = TkDriver(monkeypatch)
    yield driver
    driver.finish()
