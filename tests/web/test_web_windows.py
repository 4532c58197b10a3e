"""Web's window lookup and lifetime and its driver attach, against a Chromium of this module that
listens on port 9528 in the module's own network namespace; the tabs are arranged by a second,
independent connection."""
import os
import pathlib
import shutil
import time

import pytest
from selenium.common.exceptions import TimeoutException

from robokit import web
from support.browser import CHROMEDRIVER, Chromium, PageServer, attach_driver, stop_driver
from support.launch import module_network, our_chromedrivers, robot_home, stop_our_chromedrivers  # noqa: F401

PAGES = pathlib.Path(__file__).parent / "pages"


@pytest.fixture(scope="module")
def site(module_network):
    server = PageServer(str(PAGES))
    yield server
    server.stop()


@pytest.fixture(scope="module")
def helper(module_network, desktop, tmp_path_factory):
    """The module's Chromium and the connection that arranges its tabs."""
    browser = Chromium(desktop.env(DISPLAY=module_network), tmp_path_factory.mktemp("windows-profile"))
    try:
        driver = attach_driver()
        yield driver
        stop_driver(driver)
    finally:
        browser.stop()
        stop_our_chromedrivers()


@pytest.fixture
def tabs(helper, site):
    """Makes the browser show exactly these pages, one tab each, in the driver's order."""
    def arrange(*pages):
        helper.switch_to.window(helper.window_handles[0])
        while len(helper.window_handles) < len(pages):
            helper.switch_to.new_window("tab")
        handles = helper.window_handles
        for extra in handles[len(pages):]:
            helper.switch_to.window(extra)
            helper.close()
        handles = handles[:len(pages)]
        for handle, page in zip(handles, pages):
            helper.switch_to.window(handle)
            if helper.current_url != site.url(page):
                helper.get(site.url(page))
        return handles
    return arrange


@pytest.fixture
def webs(robot_home, tmp_path):
    """Fresh `Web` objects (no connection yet); their connections end after the test."""
    made = []
    before = set(our_chromedrivers())

    def make(cls=web.Web, **kwargs):
        w = cls(tmp_path / "unused-profile", tmp_path / "downloads", **kwargs)
        made.append(w)
        return w
    yield make
    for w in made:
        if w._Web__driver is not None:
            try:
                w._Web__driver.quit()
            except Exception:
                pass
    stop_our_chromedrivers(spare=before)


def handle_of(page):
    return page._WebBrowser__handle


# ---- get ----

def test_get_attaches_on_demand_and_finds_a_window_by_url_or_title(webs, tabs, site):
    handles = tabs("lookup_first.html", "lookup_second.html", "lookup_third.html")
    w = webs()
    page = w.get(url=site.url("lookup_second.html"))
    assert w._Web__driver is not None and isinstance(page, web.WebBrowser)
    assert handle_of(page) == handles[1] and page.get_title() == "The Second tab"
    assert handle_of(w.get(title="Third, after the Second", timeout=5)) == handles[2]
    # Both given: only the URL is tried; an empty URL counts as none.
    assert handle_of(w.get(title="First tab", url=site.url("lookup_third.html"))) == handles[2]
    assert handle_of(w.get(title="First tab", url="")) == handles[0]
    # An exact match leaves the driver on it.
    assert w._Web__driver.current_window_handle == handles[0]


def test_a_wildcard_finds_the_last_window_that_contains_the_text(webs, tabs):
    handles = tabs("lookup_first.html", "lookup_second.html")
    w = webs()
    assert handle_of(w.get(title="Second", use_wildcard=True, timeout=5)) == handles[1]
    handles = tabs("lookup_first.html", "lookup_second.html", "lookup_third.html")
    # Two titles hold the text: the window later in this connection's own order wins.
    later = [h for h in w._Web__driver.window_handles if h in handles[1:]][-1]
    assert handle_of(w.get(title="Second", use_wildcard="yes")) == later
    assert handle_of(w.get(url="lookup_s", use_wildcard=1)) == handles[1]
    # The driver is left on the last window of its list, whichever matched.
    assert w._Web__driver.current_window_handle == w._Web__driver.window_handles[-1]


def test_of_two_equal_windows_an_exact_match_takes_the_earlier(webs, tabs, site):
    handles = tabs("lookup_second.html", "lookup_first.html", "lookup_second.html")
    w = webs()
    w.get_all()
    earlier = [h for h in w._Web__driver.window_handles if h in (handles[0], handles[2])][0]
    assert handle_of(w.get(url=site.url("lookup_second.html"))) == earlier


@pytest.mark.parametrize("lookup, text", [
    ({"title": "Nowhere", "use_wildcard": True}, "title=Nowhere, url=None, use_wildcard=True"),
    ({"title": "second", "use_wildcard": True}, "title=second, url=None, use_wildcard=True"),  # case counts
    ({"title": "First tab", "url": "abc"}, "title=First tab, url=abc, use_wildcard=False"),
    ({}, "title=None, url=None, use_wildcard=False"),
])
def test_a_window_that_never_appears_times_out_with_the_lookup_in_the_text(webs, tabs, lookup, text):
    tabs("lookup_first.html", "lookup_second.html")
    w = webs()
    w.get_all()  # attached before the clock starts
    started = time.monotonic()
    with pytest.raises(TimeoutError) as raised:
        w.get(timeout=1.5, **lookup)
    elapsed = time.monotonic() - started
    assert str(raised.value) == "未找到匹配的窗口，" + text
    assert 1.5 <= elapsed < 15, elapsed


def test_a_timeout_of_zero_examines_no_window(webs, tabs):
    tabs("lookup_first.html")
    w = webs()
    with pytest.raises(TimeoutError, match="title=First tab"):
        w.get(title="First tab", timeout=0)
    assert w._Web__driver is not None


# ---- the other window operations ----

def test_get_active_and_get_all_switch_no_window(webs, tabs):
    handles = tabs("lookup_first.html", "lookup_second.html", "lookup_third.html")
    w = webs()
    active = w.get_active()
    driver = w._Web__driver
    driver.switch_to.window(handles[1])
    windows = w.get_all()
    assert [handle_of(p) for p in windows] == driver.window_handles and sorted(driver.window_handles) == sorted(handles)
    assert all(p.browser is driver for p in windows)
    assert driver.current_window_handle == handles[1]
    assert handle_of(w.get_active()) == handles[1] and active.browser is driver


def test_quit_ends_the_connection_and_keeps_the_reference(webs, tabs):
    tabs("lookup_first.html")

    class Counting(web.Web):
        attaches = 0

        def _get_driver(self):
            type(self).attaches += 1
            return super()._get_driver()

    assert webs().quit() is None  # nothing attached: nothing to end
    w = webs(Counting)
    w.get_active()
    driver = w._Web__driver
    process = driver.service.process
    assert w.quit() is None and w._Web__driver is driver
    assert process.wait(5) is not None
    with pytest.raises(Exception):
        w.get_active()  # the ended connection, not a new one
    assert Counting.attaches == 1


def test_close_all_needs_a_connection(home, tmp_path):
    with pytest.raises(AttributeError):
        web.Web(tmp_path, tmp_path).close_all()


def test_open_new_page_opens_a_tab_and_waits_for_the_load(webs, tabs, site):
    tabs("lookup_first.html")
    w = webs()
    w.get_active()
    driver = w._Web__driver
    page_load = driver.timeouts.page_load
    assert w._open_new_page(site.url("lookup_second.html"), 10, True) is None
    assert len(driver.window_handles) == 2 and driver.current_window_handle == driver.window_handles[-1]
    assert driver.title == "The Second tab" and driver.timeouts.page_load == page_load


@pytest.mark.parametrize("stop", [True, False])
def test_open_new_page_that_never_loads(webs, tabs, site, stop):
    tabs("lookup_first.html")
    w = webs()
    w.get_active()
    driver = w._Web__driver
    started = time.monotonic()
    if stop:
        with pytest.raises(TimeoutException) as raised:
            w._open_new_page(site.url("hanging.html"), 1, True)
        assert raised.value.msg == "New page loading timed out after 1 seconds"
    else:
        assert w._open_new_page(site.url("hanging.html"), 1, False) is None
    assert time.monotonic() - started < 20
    assert driver.current_window_handle == driver.window_handles[-1]


# ---- the driver attach ----

class Manager:
    """Stands in for webdriver-manager: hands out a copy of Debian's driver, as a download would."""

    installs = 0

    def __init__(self, folder):
        self.path = folder / "downloaded" / "chromedriver"
        self.path.parent.mkdir(exist_ok=True)
        shutil.copy(os.path.realpath(CHROMEDRIVER), self.path)

    def __call__(self):
        return self

    def install(self):
        type(self).installs += 1
        return str(self.path)


@pytest.mark.parametrize("cache", ["working", "broken", "absent"])
def test_the_cached_driver_is_used_and_a_download_replaces_it_when_needed(webs, tabs, robot_home, tmp_path,
                                                                          monkeypatch, cache):
    tabs("lookup_first.html")
    cached = robot_home / ".rpa" / "chromedriver.exe"
    if cache == "broken":
        cached.write_bytes(b"#!/bin/sh\nexit 1\n")
    elif cache == "absent":
        cached.unlink()
    manager = Manager(tmp_path)
    Manager.installs = 0
    monkeypatch.setattr(web, "ChromeDriverManager", manager)
    w = webs()
    driver = w._get_driver()
    try:
        assert w._Web__driver is None and driver.title == "First tab"
        if cache == "working":
            assert Manager.installs == 0 and driver.service.path == str(cached)
        else:
            assert Manager.installs == 1 and driver.service.path == str(manager.path)
            assert cached.read_bytes() == manager.path.read_bytes()
    finally:
        driver.quit()


@pytest.mark.parametrize("wait, seconds", [(0, 0), (2.5, 2.5), (-1, 0)])
def test_an_implicit_wait_is_given_to_every_new_connection(webs, tabs, wait, seconds):
    tabs("lookup_first.html")
    w = webs(implicitly_wait=wait)
    w.get_active()
    assert w._Web__driver.timeouts.implicit_wait == seconds


# ---- the cookie-domain tests ----

@pytest.mark.parametrize("cookie, url, domain, matches_url, matches_domain", [
    ({"domain": ".example.com"}, "https://www.example.com/x", "example.com", True, True),
    ({"domain": "example.com"}, "https://www.example.com/x", ".example.com", True, True),
    ({"domain": "..example.com"}, "https://example.com/", "example.com", False, False),
    ({"domain": "..example.com"}, "https://x.example.com/", "..example.com", True, True),
    ({"domain": "Example.com"}, "https://example.com/", "example.com", False, False),
    ({}, "https://anything/", "", True, True),
    ({}, "https://anything/", "a", True, False),
])
def test_cookie_domains(home, tmp_path, cookie, url, domain, matches_url, matches_domain):
    w = web.Web(tmp_path, tmp_path)
    assert w._is_cookie_match_url(cookie, url) is matches_url
    assert w._is_cookie_match_domain(cookie, domain) is matches_domain


def test_a_cookie_without_get_or_with_a_domain_that_is_no_text_fails(home, tmp_path):
    w = web.Web(tmp_path, tmp_path)
    with pytest.raises(AttributeError):
        w._is_cookie_match_url([("domain", "x")], "x")
    with pytest.raises(AttributeError):
        w._is_cookie_match_domain({"domain": 5}, "x")
