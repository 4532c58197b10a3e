"""robokit.web's WebBrowser reads (URL, title, HTML, text, scripts) against the same reads through
selenium directly, alternated in one run, with the WebDriver commands each side sends, counted at
the driver's command executor.

Starts its own Xvfb, a headed Chromium on the debugging port 9528 and a local page server, through
the test support code: run it inside a private network namespace where other programs may hold
the port (scripts/bench.sh does).

    .venv/bin/python benchmarks/bench_browser_reads.py [--quick] [--rounds N]
"""
import os
import shutil
import tempfile

from sidebyside import Counter, Table, arguments, keep_temp_in
from support.browser import Chromium, PageServer, attach_driver, stop_driver
from support.processes import XServer

PAGE = """<!DOCTYPE html>
<html><head><title>Bench page</title></head>
<body><h1>Orders</h1><table>{rows}</table></body></html>
"""


def main():
    args = arguments(__doc__)
    folder = tempfile.mkdtemp(prefix="bench-browser-")
    server = XServer()
    browser = driver = pages = None
    try:
        os.environ["DISPLAY"] = server.display
        keep_temp_in(folder)
        # python-xlib (under PyAutoGUI, which robokit.web imports) wants an authority file.
        authority = os.path.join(folder, "Xauthority")
        open(authority, "w").close()
        os.environ.setdefault("XAUTHORITY", authority)
        site = os.path.join(folder, "site")
        os.mkdir(site)
        with open(os.path.join(site, "page.html"), "w") as f:
            f.write(PAGE.format(rows="".join(f"<tr><td>{i}</td><td>item {i}</td></tr>" for i in range(200))))
        pages = PageServer(site)
        profile = os.path.join(folder, "profile")
        os.mkdir(profile)
        browser = Chromium(server.env(), profile, url=pages.url("page.html"))
        driver = attach_driver()
        driver.get(pages.url("page.html"))

        from selenium.webdriver.common.by import By

        from robokit.web import WebBrowser
        window = WebBrowser(driver, driver.current_window_handle)
        commands = Counter("WebDriver commands")
        driver.command_executor.execute = commands.wrap(driver.command_executor.execute)

        number = 2 if args.quick else 20
        table = Table("WebBrowser reads against selenium", args.rounds)
        reads = [
            ("get_url", window.get_url, lambda: driver.current_url),
            ("get_title", window.get_title, lambda: driver.title),
            ("get_html", window.get_html, lambda: driver.page_source),
            ("get_text", window.get_text, lambda: driver.find_element(By.XPATH, "/html/body").text),
            ("is_load_complete", window.is_load_complete,
             lambda: driver.execute_script("return document.readyState") == "complete"),
            ("execute_javascript", lambda: window.execute_javascript("function () { return 6 * 7; }"),
             lambda: driver.execute_script("return (function () { return 6 * 7; })(null, null);")),
        ]
        for name, ours, theirs in reads:
            if ours() != theirs():
                raise RuntimeError(f"{name}: robokit and selenium read different things")
            table.compare(name, ours, theirs, number=number, counter=commands,
                          note="robokit switches to its window first")
    finally:
        if driver is not None:
            stop_driver(driver)
        if browser is not None:
            browser.stop()
        if pages is not None:
            pages.stop()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
