"""Finding and stopping browsers by pid: the launch script's runner detaches the browsers it starts,
so they are found by their profile folder in /proc; and the cached driver of a robot home."""
import json
import os
import pathlib
import shutil
import signal
import time

from support.browser import CHROMEDRIVER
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


def quiet_profile(profile):
    """A new profile folder whose browser draws without the GPU process, as the session's own
    Chromium does (--disable-gpu there): on Xvfb the GPU process now and then loses its X
    connection and takes the browser with it. The setting lives in the profile, so the browser's
    command line stays exactly what the launch script hands over."""
    profile = pathlib.Path(profile)
    profile.mkdir(parents=True, exist_ok=True)
    (profile / "Local State").write_text(json.dumps({"hardware_acceleration_mode": {"enabled": False}}))
