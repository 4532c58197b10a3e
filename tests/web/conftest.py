import pytest

from support.browser import Chromium, PageServer, attach_driver, stop_driver

PAGES = __import__("pathlib").Path(__file__).parent / "pages"


@pytest.fixture(scope="session")
def chromium(desktop, tmp_path_factory):
    """One headed Chromium for the whole session, with its own profile folder."""
    browser = Chromium(desktop.env(), tmp_path_factory.mktemp("chromium-profile"))
    yield browser
    browser.stop()


@pytest.fixture(scope="session")
def driver(chromium):
    driver = attach_driver()
    yield driver
    stop_driver(driver)


@pytest.fixture(scope="session")
def pages():
    server = PageServer(str(PAGES))
    yield server
    server.stop()


@pytest.fixture
def tabs(driver, pages):
    """The handles of two tabs, the first showing one.html and the second two.html, no cookies
    set, the default page-load time-out, the driver on the first tab's top document."""
    handles = driver.window_handles
    driver.switch_to.window(handles[0])
    while len(driver.window_handles) < 2:
        driver.switch_to.new_window("tab")
    handles = driver.window_handles
    for extra in handles[2:]:
        driver.switch_to.window(extra)
        driver.close()
    handles = handles[:2]
    driver.set_page_load_timeout(30)
    for handle, page in zip(reversed(handles), ["two.html", "one.html"]):
        driver.switch_to.window(handle)
        # A test that changes what these pages show leaves them for another page first, so a tab
        # still on its page needs no new load.
        if driver.current_url != pages.url(page):
            driver.get(pages.url(page))
    # Both pages are on one host, so they share one cookie jar.
    driver.delete_all_cookies()
    return handles


class Recorder:
    """Stands in for the driver and hands every call to it, keeping a list of the calls of the
    methods named in `watch` as (name, args, kwargs), in order."""

    def __init__(self, driver, watch=("execute_script", "add_cookie", "get_cookies")):
        self._driver = driver
        self._watch = set(watch)
        self.calls = []
        self.results = []

    def __getattr__(self, name):
        attr = getattr(self._driver, name)
        if name not in self._watch:
            return attr

        def record(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            result = attr(*args, **kwargs)
            self.results.append(result)
            return result
        return record

    def named(self, name):
        return [args for call, args, _ in self.calls if call == name]


@pytest.fixture
def logged():
    """(level, message) of every loguru record during the test."""
    from loguru import logger
    records = []
    sink = logger.add(lambda m: records.append((m.record["level"].name, m.record["message"])), level="DEBUG")
    yield records
    logger.remove(sink)


@pytest.fixture
def recorder(driver):
    return Recorder(driver)


@pytest.fixture(scope="session")
def far_pages():
    """The same fixture pages from a second port: another origin, for cross-origin frames."""
    server = PageServer(str(PAGES))
    yield server
    server.stop()


@pytest.fixture
def nest(driver, tabs, pages, far_pages):
    """A `WebBrowser` on the first tab showing nest.html: frames nested five deep, a sibling
    frame and a frame from the second origin; the driver in its top document."""
    from robokit.web import WebBrowser
    driver.switch_to.window(tabs[0])
    driver.get(pages.url("nest.html") + "?cross=" + far_pages.url("cross.html"))
    return WebBrowser(driver, tabs[0])


@pytest.fixture
def forms(driver, tabs, pages):
    """A `WebBrowser` on the first tab showing forms.html."""
    from robokit.web import WebBrowser
    driver.switch_to.window(tabs[0])
    driver.get(pages.url("forms.html"))
    return WebBrowser(driver, tabs[0])


class Commands:
    """The name of every command the driver sends, in order: WebDriver.execute is where each one
    passes, whether the driver, its switch_to or one of its elements sends it."""

    def __init__(self, driver, monkeypatch):
        self.names = []
        execute = driver.execute

        def counting(command, params=None):
            self.names.append(command)
            return execute(command, params)
        monkeypatch.setattr(driver, "execute", counting, raising=False)

    def take(self):
        names, self.names = self.names, []
        return names


@pytest.fixture
def commands(driver, monkeypatch):
    return Commands(driver, monkeypatch)
