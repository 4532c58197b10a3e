"""Fixtures for browsers that `Web.create` starts itself, through the launch script. Each test runs
in a private network namespace, where port 9528 and 127.0.0.1 belong to it alone, and every browser
and driver it started is stopped by pid before it leaves."""
import os
import time
import types
import urllib.request

import pytest

from support.browser import DEBUG_PORT, port_in_use
from support.browser_processes import (CHROMIUM_BINARY, browser_argv, browser_pids,  # noqa: F401
                                       cache_chromedriver, our_chromedrivers, quiet_profile, stop_browsers,
                                       stop_our_chromedrivers)
from support.netns import private_network
from support.processes import XServer


@pytest.fixture
def robot_home(home, tmp_path, monkeypatch):
    """HOME with its robot home folder and the cached driver, the temporary folder (where the
    launch script goes) private to the test, and Debian's browser as the registered Chrome."""
    (home / ".rpa").mkdir()
    cache_chromedriver(home)
    temp = tmp_path / "temp"
    temp.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(temp))
    if not os.access(CHROMIUM_BINARY, os.X_OK):
        pytest.fail(f"Debian's chromium is not installed at {CHROMIUM_BINARY}: run scripts/setup.sh")
    monkeypatch.setenv("ROBOKIT_CHROME", CHROMIUM_BINARY)
    return home


def _network(desktop):
    """Enters a private network namespace and yields the X display for the browsers started there:
    an Xvfb with openbox of its own, started inside, so that its browsers reach it through the
    namespace's own abstract socket and never depend on the shared socket files in /tmp."""
    network = private_network()
    try:
        network.__enter__()
    except OSError as e:
        if port_in_use(DEBUG_PORT):
            pytest.fail(f"cannot enter a private network namespace ({e}) and port {DEBUG_PORT} is "
                        "in use: run the tests as root or with the port free")
        yield desktop.display
        return
    try:
        screen = XServer()
        try:
            screen.start_window_manager()
            yield screen.display
        finally:
            screen.stop()
    finally:
        network.__exit__(None, None, None)


@pytest.fixture
def own_network(desktop, monkeypatch):
    """A private network namespace for the test (port 9528 of its own), with its own display in
    DISPLAY."""
    for display in _network(desktop):
        monkeypatch.setenv("DISPLAY", display)
        yield display


@pytest.fixture(scope="module")
def module_network(desktop):
    """A private network namespace for the tests of one module, and its display."""
    yield from _network(desktop)


def _debugging_port_answers():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{DEBUG_PORT}/json/version", timeout=1):
            return True
    except OSError:
        return False


@pytest.fixture
def launched(own_network, robot_home, monkeypatch):
    """Keeps the `Web` objects and profile folders of a test; afterwards their connections are
    ended, and every browser of those profiles and every driver process left is stopped by pid,
    before the test leaves its network namespace."""
    import robokit.web

    class Launched:
        def __init__(self):
            self.webs = []
            self.profiles = []

        def web(self, cls, profile, **kwargs):
            quiet_profile(profile)
            web = cls(user_data_dir=profile, **kwargs)
            self.webs.append(web)
            self.profiles.append(profile)
            return web

    def patient_sleep(seconds):
        """time.sleep, except that the pause before the attach also waits (bounded) for the
        browser to listen: on a loaded machine a browser may take longer than the pause."""
        time.sleep(seconds)
        if seconds != 3:
            return
        deadline = time.monotonic() + 30
        while not _debugging_port_answers():
            if time.monotonic() > deadline:
                seen = {str(p): (browser_pids(p), sorted(os.listdir(p)) if os.path.isdir(p) else None)
                        for p in record.profiles}
                pytest.fail(f"the launched browser does not listen on port {DEBUG_PORT} after 33 s; "
                            f"browsers and profile contents: {seen}")
            time.sleep(0.05)

    monkeypatch.setattr(robokit.web, "time", types.SimpleNamespace(sleep=patient_sleep, time=time.time))
    # The session's own driver (started before) goes on serving the tests after this one.
    running_before = set(our_chromedrivers())
    record = Launched()
    yield record
    for web in record.webs:
        driver = web._Web__driver
        if driver is not None:
            try:
                driver.quit()
            except Exception:
                pass
    for profile in record.profiles:
        stop_browsers(profile)
    stop_our_chromedrivers(spare=running_before)

