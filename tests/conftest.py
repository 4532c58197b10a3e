import os
import tempfile

import pytest

from support.desktop_programs import FileDialog, TkWindow
from support.processes import XServer

_desktop = None


def pytest_configure(config):
    """Xvfb with the openbox window manager, up before the tests are collected: modules that
    drive the pointer (through PyAutoGUI) connect to the display when they are imported."""
    global _desktop
    _desktop = XServer()
    try:
        _desktop.start_window_manager()
    except Exception:
        _desktop.stop()
        raise
    os.environ["DISPLAY"] = _desktop.display
    # python-xlib (under PyAutoGUI) refuses to connect without an authority file, even to a
    # server that asks for none.
    if not os.path.exists(os.environ.get("XAUTHORITY", os.path.expanduser("~/.Xauthority"))):
        fd, authority = tempfile.mkstemp(prefix="robokit-xauth-")
        os.close(fd)
        os.environ["XAUTHORITY"] = authority
        _desktop.authority = authority


def pytest_unconfigure(config):
    if _desktop is not None:
        _desktop.stop()
        if getattr(_desktop, "authority", None):
            os.unlink(_desktop.authority)


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private robot home: HOME points at a temporary folder for the test."""
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    return folder


@pytest.fixture(scope="session")
def desktop():
    """The test desktop (Xvfb + openbox); DISPLAY points at it for the whole session."""
    return _desktop


@pytest.fixture
def tk_window(desktop):
    """Starts Tk fixture windows on the test desktop; every one is stopped after the test."""
    started = []

    def start(**options):
        window = TkWindow(**options)
        started.append(window)
        return window

    yield start
    for window in started:
        window.stop()


@pytest.fixture
def file_dialog(desktop):
    started = []

    def start(controls, **options):
        dialog = FileDialog(controls, **options)
        started.append(dialog)
        return dialog

    yield start
    for dialog in started:
        dialog.stop()
