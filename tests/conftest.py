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
def desktop(tmp_path_factory):
    """Xvfb with the openbox window manager, DISPLAY set for the whole session."""
    server = XServer()
    try:
        server.start_window_manager()
    except Exception:
        server.stop()
        raise
    old = os.environ.get("DISPLAY")
    os.environ["DISPLAY"] = server.display
    # python-xlib (under PyAutoGUI) refuses to connect without an authority file, even to a
    # server that asks for none.
    if not os.path.exists(os.environ.get("XAUTHORITY", os.path.expanduser("~/.Xauthority"))):
        authority = tmp_path_factory.mktemp("xauth") / "Xauthority"
        authority.touch()
        os.environ["XAUTHORITY"] = str(authority)
    yield server
    server.stop()
    if old is None:
        os.environ.pop("DISPLAY", None)
    else:
        os.environ["DISPLAY"] = old
