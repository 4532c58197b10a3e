"""Launch and attach, apart: `Web().get_active()` attaching to a running browser against the driver
library's own attach (`webdriver.Chrome` through the debugger address), and `Web(...).create(url)`
against the same work written directly on the dependencies (start the browser with the same
arguments, wait the same pause, attach), counting only the work beyond the 3 s pause that both
sides wait. The sides alternate in one run; each launch gets a new profile folder, and each browser
is stopped by pid before the next one starts.

    python benchmarks/bench_web_launch.py [--quick] [--rounds N]

Needs Debian's chromium and chromedriver. Without DISPLAY it runs in a private network namespace
when it may (as root) and starts its own Xvfb and openbox there; otherwise port 9528 must be free.
"""
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import sidebyside
from support.browser import CHROMEDRIVER, DEBUG_PORT, PageServer, port_in_use
from support.browser_processes import CHROMIUM_BINARY, cache_chromedriver, quiet_profile, stop_browsers
from support.netns import private_network
from support.processes import XServer, stop, wait_for

PAGE = "<!DOCTYPE html><html><head><title>Bench</title></head><body>" + "<p>row</p>" * 200 + "</body></html>"
PAUSE = 3


class Paused:
    """The time module, with a sleep that records how long it slept, for the pause to be taken out
    of a launch."""

    def __init__(self):
        self.slept = 0.0

    def sleep(self, seconds):
        started = time.perf_counter()
        time.sleep(seconds)
        self.slept += time.perf_counter() - started

    def __getattr__(self, name):
        return getattr(time, name)


def browser_arguments(url, profile):
    return [CHROMIUM_BINARY] + (["--no-sandbox"] if os.geteuid() == 0 else []) + [
        url, f"--remote-debugging-port={DEBUG_PORT}", f"--user-data-dir={profile}",
        "--force-device-scale-factor=1.0", "--start-maximized", "--disable-download-prompt",
        "--allow-multiple-downloads"]


def direct_attach(cached_driver):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.debugger_address = f"127.0.0.1:{DEBUG_PORT}"
    return webdriver.Chrome(service=Service(executable_path=str(cached_driver)), options=options)


class Launches:
    """The two launches, each returning the seconds of its own work beyond the pause."""

    def __init__(self, web, url, work, cached):
        self.web, self.url, self.work, self.cached = web, url, work, cached
        self.n = 0

    def profile(self, side):
        self.n += 1
        profile = self.work / f"{side}{self.n}"
        quiet_profile(profile)
        return profile

    def robokit(self):
        profile = self.profile("r")
        w = self.web.Web(user_data_dir=profile, download_dir=self.work / "downloads")
        paused = Paused()
        real_time = self.web.time
        # create sleeps through the module's `time`: the stand-in counts the pause it waits.
        self.web.time = paused
        try:
            started = time.perf_counter()
            w.create(self.url)
            elapsed = time.perf_counter() - started
        finally:
            self.web.time = real_time
        w.quit()
        stop_browsers(profile)
        return elapsed - paused.slept

    def direct(self):
        profile = self.profile("d")
        paused = Paused()
        started = time.perf_counter()
        browser = subprocess.Popen(browser_arguments(self.url, profile), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        paused.sleep(PAUSE)
        driver = direct_attach(self.cached)
        driver.current_window_handle
        elapsed = time.perf_counter() - started
        driver.quit()
        stop(browser)
        stop_browsers(profile)
        return elapsed - paused.slept


def attaches(web, work, cached, url, rounds, table):
    """get_active against the driver library's attach, on one running browser."""
    profile = work / "running"
    quiet_profile(profile)
    browser = subprocess.Popen(browser_arguments(url, profile), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        wait_for(lambda: port_in_use(DEBUG_PORT), 30, f"Chromium to listen on port {DEBUG_PORT}")

        def robokit():
            w = web.Web(user_data_dir=profile, download_dir=work / "downloads")
            started = time.perf_counter()
            w.get_active()
            elapsed = time.perf_counter() - started
            w.quit()
            return elapsed

        def direct():
            started = time.perf_counter()
            driver = direct_attach(cached)
            driver.current_window_handle
            elapsed = time.perf_counter() - started
            driver.quit()
            return elapsed

        times = sidebyside.alternate(rounds, robokit, direct)
        if browser.poll() is not None or not port_in_use(DEBUG_PORT):
            raise RuntimeError("the running browser ended while the drivers attached and quit")
        table.row("get_active (attach to a running browser)", statistics.median(times[0]),
                  statistics.median(times[1]), note="against webdriver.Chrome with the debugger address")
    finally:
        stop(browser)
        stop_browsers(profile)


def run(rounds):
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-web-launch-"))
    try:
        sidebyside.keep_temp_in(str(work))
        home = work / "home"
        (home / ".rpa").mkdir(parents=True)
        os.environ["HOME"] = str(home)
        os.environ["ROBOKIT_CHROME"] = CHROMIUM_BINARY
        cached = cache_chromedriver(home)
        (work / "site").mkdir()
        (work / "site" / "page.html").write_text(PAGE)
        server = PageServer(str(work / "site"))
        # create and the attach log every step through loguru; the lines would drown the table.
        from loguru import logger
        logger.remove()
        from robokit import web

        url = server.url("page.html")
        table = sidebyside.Table("launch and attach", rounds)
        try:
            attaches(web, work, cached, url, rounds, table)
            launches = Launches(web, url, work, cached)
            times = sidebyside.alternate(rounds, launches.robokit, launches.direct)
            table.row(f"create(url) beyond the {PAUSE} s pause", statistics.median(times[0]),
                      statistics.median(times[1]), note="start, script, attach; both sides wait the same pause")
        finally:
            server.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    rounds = sidebyside.arguments(__doc__, rounds=5).rounds
    for program in (CHROMIUM_BINARY, CHROMEDRIVER):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is not installed: run scripts/setup.sh")

    # With a display of its own the run takes a private network namespace where it may (as root),
    # and starts the display inside it, where the browsers reach it through its abstract socket.
    network = None
    if not os.environ.get("DISPLAY"):
        try:
            network = private_network()
            network.__enter__()
        except OSError:
            network = None
    if network is None and port_in_use(DEBUG_PORT):
        sys.exit(f"port {DEBUG_PORT} is in use: stop what holds it, or run as root without DISPLAY")
    desktop = authority = None
    try:
        if not os.environ.get("DISPLAY"):
            desktop = XServer()
            desktop.start_window_manager()
            os.environ["DISPLAY"] = desktop.display
        if not os.path.exists(os.environ.get("XAUTHORITY", os.path.expanduser("~/.Xauthority"))):
            fd, authority = tempfile.mkstemp(prefix="bench-xauth-")
            os.close(fd)
            os.environ["XAUTHORITY"] = authority
        run(rounds)
    finally:
        if desktop is not None:
            desktop.stop()
        if authority:
            os.unlink(authority)
        if network is not None:
            network.__exit__(None, None, None)


if __name__ == "__main__":
    main()
