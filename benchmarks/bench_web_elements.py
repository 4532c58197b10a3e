"""find_element of an element 0 to 4 frames deep, and reads on it, through robokit and written
directly on Selenium by a user who knows the frame path, alternated in one run. Prints both times,
their ratio and the WebDriver commands each side sends.

The direct find starts from the top document (robokit's lookup starts there by switching to its
window), enters each frame on the path, by its element or by its index, and finds the element. The
direct read enters the path by index, reads and goes back to the top document, as robokit's element
does around every read.

Starts its own Xvfb, Chromium (on the fixed debugging port 9528) and page server; run it in a
private network namespace so that the port is its own (scripts/bench.sh does):

    .venv/bin/python benchmarks/bench_web_elements.py [--quick] [--rounds N]
"""
import os
import shutil
import tempfile

import sidebyside
from support.browser import Chromium, PageServer, attach_driver, stop_driver
from support.processes import XServer

DEPTHS = (0, 1, 2, 3, 4)

LEVEL = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>level {level}</title></head>
<body><h1>level {level}</h1><p class="filler">{filler}</p>{inner}</body></html>
"""


def write_pages(site):
    """For each depth d a chain of pages d-0.html ... d-d.html, each holding the next in one iframe;
    the last holds the element."""
    filler = " ".join(f"word{i}" for i in range(50))
    for depth in DEPTHS:
        for level in range(depth + 1):
            if level == depth:
                inner = '<p id="deep" class="target" title="found">deep text</p>'
            else:
                inner = f'<iframe src="{depth}-{level + 1}.html" width="600" height="400"></iframe>'
            with open(os.path.join(site, f"{depth}-{level}.html"), "w", encoding="utf-8") as f:
                f.write(LEVEL.format(level=level, filler=filler, inner=inner))


def direct_find(driver, depth, by_index):
    from selenium.webdriver.common.by import By
    driver.switch_to.default_content()
    for _ in range(depth):
        driver.switch_to.frame(0 if by_index else driver.find_element(By.TAG_NAME, "iframe"))
    return driver.find_element(By.ID, "deep")


def direct_read(driver, depth, read):
    for _ in range(depth):
        driver.switch_to.frame(0)
    try:
        return read()
    finally:
        if depth:
            driver.switch_to.default_content()


def main():
    args = sidebyside.arguments(__doc__, rounds=15, quick_rounds=1)
    number = 1 if args.quick else 10
    desktop = XServer()
    folder = tempfile.mkdtemp(prefix="bench-web-elements-")
    pages = browser = driver = None
    try:
        os.environ["DISPLAY"] = desktop.display
        sidebyside.keep_temp_in(folder)
        authority = os.path.join(folder, "Xauthority")
        open(authority, "w").close()
        os.environ.setdefault("XAUTHORITY", authority)
        site = os.path.join(folder, "site")
        os.mkdir(site)
        write_pages(site)
        pages = PageServer(site)
        profile = os.path.join(folder, "profile")
        os.mkdir(profile)
        browser = Chromium(desktop.env(), profile)
        driver = attach_driver()
        from robokit.web import WebBrowser

        commands = sidebyside.Counter("WebDriver commands")
        driver.command_executor.execute = commands.wrap(driver.command_executor.execute)
        table = sidebyside.Table("find_element and reads in nested frames, against Selenium", args.rounds)
        for depth in DEPTHS:
            driver.get(pages.url(f"{depth}-0.html"))
            window = WebBrowser(driver, driver.current_window_handle)
            size = f"depth {depth}"
            ours = window.find_element("id", "deep")
            theirs = direct_find(driver, depth, by_index=True)
            driver.switch_to.default_content()
            if ours.get_text() != direct_read(driver, depth, lambda: theirs.text) or ours.get_text() != "deep text":
                raise RuntimeError(f"depth {depth}: robokit and Selenium read different things")
            driver.switch_to.default_content()

            def robokit_find():
                return window.find_element("id", "deep")

            for by_index in (False, True):
                form = "index" if by_index else "element"
                table.compare(f"find_element (direct: frames by {form})", robokit_find,
                              lambda: direct_find(driver, depth, by_index), number=number, counter=commands,
                              size=size)
            driver.switch_to.default_content()
            reads = [
                ("get_text", ours.get_text, lambda: theirs.text),
                ("get_attribute", lambda: ours.get_attribute("title"), lambda: theirs.get_attribute("title")),
                ("is_displayed", ours.is_displayed, theirs.is_displayed),
            ]
            for name, robokit_read, selenium_read in reads:
                table.compare(name, robokit_read, lambda: direct_read(driver, depth, selenium_read), number=number,
                              counter=commands, size=size,
                              note="direct: into the frames by index, read, back to the top" if depth else "")
    finally:
        if driver is not None:
            stop_driver(driver)
        if browser is not None:
            browser.stop()
        if pages is not None:
            pages.stop()
        desktop.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
