"""Browsers that `Web.create` starts itself, through the launch script: the script's runner detaches
them, so they are found by their profile folder in /proc and stopped by pid. Each runs in a private
network namespace, where port 9528 and 127.0.0.1 belong to the test alone."""
import os
import pathlib
import shutil
import signal
import time
import types
import urllib.request

import pytest

from support.browser import CHROMEDRIVER, DEBUG_PORT, port_in_use
from support.netns import private_network
from support.processes import require

# Debian's browser itself, not its launcher script: the launcher adds flags of its own, and a test
# reads the browser's command line to see exactly what the launch script handed over.
CHROMIUM_BINARY = "/usr/lib/chromium/chromium"


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return [os.fsdecode(a) for a in f.read().split(b"\0")[:-1]]
    except OSError:
        return None


def _stat(pid):
    """(state, parent pid), or None once the process is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (OSError, IndexError):
        return None


def _alive(pid):
    stat = _stat(pid)
    return stat is not None and stat[0] not in ("Z", "X")


def _pids():
    return [int(p) for p in os.listdir("/proc") if p.isdigit()]


def browser_pids(profile):
    """The main process of every browser that runs with this profile folder (its helpers carry
    a --type= switch)."""
    flag = f"--user-data-dir={profile}"
    found = []
    for pid in _pids():
        argv = _cmdline(pid)
        if argv and flag in argv and not any(a.startswith("--type=") for a in argv) and _alive(pid):
            found.append(pid)
    return found


def browser_argv(profile, timeout=10):
    """The command line of the one browser of this profile, waited for."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        pids = browser_pids(profile)
        if len(pids) == 1:
            return _cmdline(pids[0])
        assert len(pids) < 2, f"more than one browser runs with {profile}: {pids}"
        time.sleep(0.05)
    raise AssertionError(f"no browser runs with the profile folder {profile}")


def _descendants(root):
    children = {}
    for pid in _pids():
        stat = _stat(pid)
        if stat:
            children.setdefault(stat[1], []).append(pid)
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _wait_gone(pids, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not any(_alive(p) for p in pids):
            return True
        time.sleep(0.05)
    return False


def _signal(pids, sig):
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def stop_browsers(profile):
    """Stops every browser of this profile and what it started, by pid."""
    for pid in browser_pids(profile):
        tree = [pid] + _descendants(pid)
        _signal([pid], signal.SIGTERM)
        if not _wait_gone([pid], 10):
            _signal([pid], signal.SIGKILL)
        if not _wait_gone(tree, 5):
            _signal([p for p in tree if _alive(p)], signal.SIGKILL)
            _wait_gone(tree, 5)


def our_chromedrivers():
    """The driver processes that are children of this process."""
    return [pid for pid in _pids()
            if (_stat(pid) or ("", 0))[1] == os.getpid() and _alive(pid)
            and os.path.basename((_cmdline(pid) or [""])[0]).startswith("chromedriver")]


def stop_our_chromedrivers(spare=()):
    """Drivers that a test's connections started and left running (a connection that was
    replaced, or one whose attach failed later): children of this process only, but those in
    `spare`."""
    ours = [pid for pid in our_chromedrivers() if pid not in spare]
    _signal(ours, signal.SIGTERM)
    if not _wait_gone(ours, 5):
        _signal(ours, signal.SIGKILL)
    for pid in ours:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


def cache_chromedriver(home):
    """Debian's chromedriver as the cached driver of the robot home: the machines have no network
    to download one."""
    require(CHROMEDRIVER)
    cached = pathlib.Path(home, ".rpa", "chromedriver.exe")
    cached.parent.mkdir(exist_ok=True)
    shutil.copy(os.path.realpath(CHROMEDRIVER), cached)
    return cached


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


def _network():
    network = private_network()
    try:
        network.__enter__()
    except OSError as e:
        if port_in_use(DEBUG_PORT):
            pytest.fail(f"cannot enter a private network namespace ({e}) and port {DEBUG_PORT} is "
                        "in use: run the tests as root or with the port free")
        yield
        return
    try:
        yield
    finally:
        network.__exit__(None, None, None)


@pytest.fixture
def own_network(desktop):
    """A private network namespace for the test (port 9528 of its own)."""
    yield from _network()


@pytest.fixture(scope="module")
def module_network(desktop):
    """A private network namespace for the tests of one module."""
    yield from _network()


def _debugging_port_answers():
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{DEBUG_PORT}/json/version", timeout=1):
            return True
    except OSError:
        return False


def patient_sleep(seconds):
    """time.sleep, except that the pause before the attach also waits (bounded) for the browser to
    listen: on a loaded machine a browser may take longer than the pause to start."""
    time.sleep(seconds)
    if seconds == 3:
        deadline = time.monotonic() + 30
        while not _debugging_port_answers() and time.monotonic() < deadline:
            time.sleep(0.05)


@pytest.fixture
def launched(own_network, robot_home, monkeypatch):
    """Keeps the `Web` objects and profile folders of a test; afterwards their connections are
    ended, and every browser of those profiles and every driver process left is stopped by pid,
    before the test leaves its network namespace."""
    import robokit.web
    monkeypatch.setattr(robokit.web, "time", types.SimpleNamespace(sleep=patient_sleep, time=time.time))
    class Launched:
        def __init__(self):
            self.webs = []
            self.profiles = []

        def web(self, cls, profile, **kwargs):
            web = cls(user_data_dir=profile, **kwargs)
            self.webs.append(web)
            self.profiles.append(profile)
            return web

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
    stop_our_chromedrivers()


@pytest.fixture
def logged():
    """(level, message) of every loguru record during the test."""
    from loguru import logger
    records = []
    sink = logger.add(lambda m: records.append((m.record["level"].name, m.record["message"])), level="DEBUG")
    yield records
    logger.remove(sink)
