import locale

import pytest

from support.pickdrive import Pickers, alive


@pytest.fixture
def pickers(desktop, monkeypatch):
    """Drives the pickers of one test, and checks that they left no root behind."""
    driver = Pickers(monkeypatch)
    yield driver
    left = [root for root in driver.roots if alive(root)]
    for root in left:
        root.destroy()
    driver.check()
    assert not left, "a picker left its root window behind"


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


