import pytest

from support.desktop_programs import FileDialog, TkWindow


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
