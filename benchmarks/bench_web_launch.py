"""Launch and attach: `Web(...).create(url)` until the page has loaded, against the same work written
directly on the dependencies (start the browser with the same arguments, wait the same pause,
attach `webdriver.Chrome` through its debugger address, wait for the load). The two alternate in
one run; each launch gets a new profile folder, and each browser is stopped by pid before the
next one starts. Prints the median of each and their ratio.

    python benchmarks/bench_web_launch.py [--quick] [--rounds N]

Needs Debian's chromium and chromedriver. Without DISPLAY it runs in a private network namespace
when it may (as root) and starts its own Xvfb and openbox there; otherwise port 9528 must be free.
"""
import sidebyside
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from support.browser import CHROMEDRIVER, DEBUG_PORT, PageServer, port_in_use  # noqa: E402
from support.browser_processes import CHROMIUM_BINARY, cache_chromedriver, quiet_profile, stop_browsers  # noqa: E402
from support.netns import private_network  # noqa: E402
from support.processes import XServer, stop  # noqa: E402

PAGE = "<!DOCTYPE html><html><head><title>Bench</title></head><body>" + "<p>row</p>" * 200 + "</body></html>"


def robokit_launch(web, url, profile, downloads):
    quiet_profile(profile)
    w = web.Web(user_data_dir=profile, download_dir=downloads)
    started = time.perf_counter()
    page = w.create(url)
    page.wait_load_completed()
    elapsed = time.perf_counter() - started
    w.quit()
    stop_browsers(profile)
    return elapsed


def direct_launch(url, profile, cached_driver):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait

    args = [CHROMIUM_BINARY] + (["--no-sandbox"] if os.geteuid() == 0 else []) + [
        url, f"--remote-debugging-port={DEBUG_PORT}", f"--user-data-dir={profile}",
        "--force-device-scale-factor=1.0", "--start-maximized", "--disable-download-prompt",
        "--allow-multiple-downloads"]
    quiet_profile(profile)
    started = time.perf_counter()
    browser = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    time.sleep(3)
    options = webdriver.ChromeOptions()
    options.debugger_address = f"127.0.0.1:{DEBUG_PORT}"
    driver = webdriver.Chrome(service=Service(executable_path=str(cached_driver)), options=options)
    WebDriverWait(driver, 30).until(lambda d: d.execute_script("return document.readyState") == "complete")
    elapsed = time.perf_counter() - started
    driver.quit()
    stop(browser)
    stop_browsers(profile)
    return elapsed


def run(rounds):
    work = pathlib.Path(tempfile.mkdtemp(prefix="bench-web-launch-"))
    try:
        home = work / "home"
        (home / ".rpa").mkdir(parents=True)
        os.environ["HOME"] = str(home)
        os.environ["ROBOKIT_CHROME"] = CHROMIUM_BINARY
        cached = cache_chromedriver(home)
        (work / "site").mkdir()
        (work / "site" / "page.html").write_text(PAGE)
        server = PageServer(str(work / "site"))
        from robokit import web

        url = server.url("page.html")
        timings = {"robokit": [], "direct": []}
        try:
            for n in range(rounds):
                timings["robokit"].append(robokit_launch(web, url, work / f"r{n}", work / "downloads"))
                timings["direct"].append(direct_launch(url, work / f"d{n}", cached))
        finally:
            server.stop()
        ours, theirs = statistics.median(timings["robokit"]), statistics.median(timings["direct"])
        print(f"launch and attach, {rounds} round(s) each, median seconds: "
              f"robokit {ours:.3f}, direct {theirs:.3f}, ratio {ours / theirs:.3f}")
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
