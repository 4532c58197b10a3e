import os

import pytest

from support.processes import XServer


@pytest.fixture
def home(tmp_path, monkeypatch):
    """A private robot home: HOME points at a temporary folder for the test."""
    folder = tmp_path / "home"
    folder.mkdir()
    monkeypatch.setenv("HOME", str(folder))
    return folder


@pytest.fixture(scope="session")
def desktop():
    """Xvfb with the openbox window manager, DISPLAY set for the whole session."""
    server = XServer()
    try:
        server.start_window_manager()
    except Exception:
        server.stop()
        raise
    old = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = server.display
    yield server
    server.stop()
    if old is None:
        os.environ.pop("DISPLAY", None)
    else:
        os.environ["DISPLAY"] = old
