"""find_element of an element four frames deep and get_text() on it, through robokit and written
directly on Selenium (a depth-first search walking the frames with switch_to.frame), alternated in
one run. Prints the time ratio and the WebDriver commands each side sends.

Starts its own Xvfb, Chromium (on the fixed debugging port 9528) and page server; run it in a
private network namespace so that the port is its own:

    unshare -n sh -c 'ip link set lo up && .venv/bin/python benchmarks/bench_web_elements.py --quick'
"""
import sidebyside
import os
import pathlib
import statistics
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
TESTS = HERE.parent / "tests"

from support.browser import Chromium, PageServer, attach_driver, stop_driver  # noqa: E402
from support.processes import XServer  # noqa: E402

PAGES = TESTS / "web" / "pages"


class Counter:
    """Counts the commands the driver sends: WebDriver.execute is where every one passes."""

    def __init__(self, driver):
        self.names = []
        execute = driver.execute

        def counting(command, params=None):
            self.names.append(command)
            return execute(command, params)
        driver.execute = counting

    def take(self):
        names, self.names = self.names, []
        return names


def direct_find_and_read(driver, by, value):
    """The same search and read written on Selenium: the page, then each iframe depth first, at
    most four levels, reading the text inside the frame and returning to the top."""
    from selenium.common.exceptions import NoSuchElementException

    def search(depth):
        try:
            return driver.find_element(by, value)
        except NoSuchElementException:
            pass
        if depth > 3:
            return None
        for frame in driver.find_elements("tag name", "iframe"):
            driver.switch_to.frame(frame)
            found = search(depth + 1)
            if found is not None:
                return found
            driver.switch_to.parent_frame()
        return None

    driver.switch_to.window(driver.current_window_handle)
    found = search(0)
    text = found.text
    driver.switch_to.default_content()
    return text


def main():
    rounds = sidebyside.arguments(__doc__, rounds=200, quick_rounds=3).rounds

    desktop = XServer()
    os.environ["DISPLAY"] = desktop.display
    if not os.path.exists(os.environ.get("XAUTHORITY", os.path.expanduser("~/.Xauthority"))):
        fd, authority = tempfile.mkstemp(prefix="robokit-xauth-")
        os.close(fd)
        os.environ["XAUTHORITY"] = authority
    pages = PageServer(str(PAGES))
    profile = tempfile.TemporaryDirectory(prefix="bench-chromium-")
    browser = driver = None
    try:
        browser = Chromium(desktop.env(), profile.name)
        driver = attach_driver()
        from robokit.web import WebBrowser

        driver.get(pages.url("nest.html"))
        window = WebBrowser(driver, driver.current_window_handle)
        counter = Counter(driver)

        def robokit():
            return window.find_element("id", "deep").get_text()

        def direct():
            return direct_find_and_read(driver, "id", "deep")

        assert robokit() == direct() == "deep text"
        counter.take()
        window.find_element("id", "deep")
        find_commands = counter.take()
        el = window.find_element("id", "deep")
        counter.take()
        el.get_text()
        read_commands = counter.take()
        direct()
        direct_commands = counter.take()

        times = {"robokit": [], "direct": []}
        for _ in range(rounds):
            for name, work in (("robokit", robokit), ("direct", direct)):
                start = time.perf_counter()
                work()
                times[name].append(time.perf_counter() - start)
        robokit_ms = statistics.median(times["robokit"]) * 1000
        direct_ms = statistics.median(times["direct"]) * 1000
        frames = 4
        print(f"rounds: {rounds}")
        print(f"robokit find_element + get_text: {robokit_ms:.2f} ms (median)")
        print(f"selenium directly:               {direct_ms:.2f} ms (median)")
        print(f"ratio robokit / direct: {robokit_ms / direct_ms:.2f}x")
        print(f"commands, robokit find_element: {len(find_commands)} "
              f"(two per frame visited plus one: {2 * frames + 1}) {find_commands}")
        print(f"commands, robokit get_text:     {len(read_commands)} {read_commands}")
        print(f"commands, selenium directly (search and read): {len(direct_commands)}")
    finally:
        if driver is not None:
            stop_driver(driver)
        if browser is not None:
            browser.stop()
        pages.stop()
        desktop.stop()
        profile.cleanup()


if __name__ == "__main__":
    main()
