import locale

import pytest

from support.tkdrive import TkDriver


@pytest.fixture
def pickers(desktop, monkeypatch):
    """Drives the pickers of one test; fails the test when a script went wrong or a picker left a
    root window (or the default root) behind. The default root found at the start is put back."""
    driver = TkDriver(monkeypatch)
    yield driver
    driver.finish()


@pytest.fixture(autouse=True)
def process_locale():
    """The single-date picker switches the process to zh_CN.UTF-8 for good: the test process gets
    its own locale back afterwards. The locale must exist (scripts/setup.sh generates it)."""
    saved = locale.setlocale(locale.LC_ALL)
    try:
        locale.setlocale(locale.LC_ALL, "zh_CN.UTF-8")
    except locale.Error:
        pytest.fail("the zh_CN.UTF-8 locale is not installed: run scripts/setup.sh")
    finally:
        locale.setlocale(locale.LC_ALL, saved)
    yield
    locale.setlocale(locale.LC_ALL, saved)


