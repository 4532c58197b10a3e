import inspect
import time

import pytest
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException

from robokit import web
from robokit.web import WebBrowser, WebElement

DEEP = ["(//iframe)[2]", "(//iframe)[1]", "(//iframe)[1]", "(//iframe)[1]"]


def message(error):
    """The text an error was raised with: selenium adds a pointer to its documentation to it."""
    return error.msg.split("; For documentation on this error")[0]


def at_top(driver):
    return driver.execute_script("return window === window.top")


class MyElement(WebElement):
    """A robot script's own element class."""

    entered = 0

    def shout(self):
        """大声读出"""
        return self.element.text.upper()

    def _quiet(self):
        return self.element.text

    def _switch_iframe(self):
        type(self).entered += 1
        super()._switch_iframe()

    @staticmethod
    def count(*args):
        return len(args)


# ---- the module and the class ----

def test_the_element_class_and_its_wrapped_methods():
    assert type(WebElement) is web.WebElementMeta and web.WebElementMeta.__bases__ == (type,)
    assert WebElement.__bases__ == (object,)
    names = list(vars(web))
    assert names.index("web_element_with_preprocess") < names.index("WebElementMeta") < names.index("WebElement") \
        < names.index("WebBrowser")
    public = [name for name, value in vars(WebElement).items() if not name.startswith("_") and callable(value)]
    assert public[:6] == ["parent", "children", "child_at", "previous_sibling", "next_sibling", "highlight_element"]
    for name in public:
        method = vars(WebElement)[name]
        assert method.__name__ == name and method.__qualname__ == "WebElement." + name
        assert method.__doc__ == method.__wrapped__.__doc__
    for name in ["__init__", "__str__", "__repr__", "_switch_iframe", "_switch_iframe_back"]:
        assert not hasattr(vars(WebElement)[name], "__wrapped__")
    assert WebElement.child_at.__doc__ == "\n        获取元素的第index个子元素\n        :param index:\n        :return:\n        "
    assert WebElement.highlight_element.__doc__ == "为元素添加红色边框"
    assert str(inspect.signature(WebElement.__init__)) == \
        "(self, browser, element, iframe_path: Optional[List[str]] = None)"

    lookups = [name for name in vars(WebBrowser) if name in (
        "scroll_to", "wait_appear", "wait_disappear", "find_all_elements", "is_element_displayed", "get_cookies",
        "remove_all_cookies", "find_element", "exists", "get_page_source")]
    assert lookups == ["scroll_to", "wait_appear", "wait_disappear", "find_all_elements", "is_element_displayed",
                       "get_cookies", "remove_all_cookies", "find_element", "exists", "get_page_source"]
    assert WebBrowser.find_element.__doc__ == (
        "\n        查找元素，支持 iframe 嵌套（最多 3 层），返回自定义 WebElement 包含 iframe xpath 路径。\n        ")
    assert str(inspect.signature(WebBrowser.exists)) == "(self, by, value, timeout=2)"


def test_construction_stores_both_names_and_makes_no_driver_call(commands):
    path = ["//iframe"]
    el = WebElement("driver", "ref", path)
    assert vars(el) == {"_WebElement__browser": "driver", "_WebElement__element": "ref",
                        "_WebElement__iframe_path": path, "browser": "driver", "element": "ref", "iframe_path": path}
    assert el.iframe_path is path
    assert str(el) == repr(el) == "WebElement(element=ref)"
    assert commands.take() == []


# ---- find_element ----

@pytest.mark.parametrize("by, value, path, text", [
    ("id", "top-text", [], "top document"),
    ("id", "both", [], "top both"),
    ("id", "a-only", ["(//iframe)[1]"], "only in a"),
    ("id", "l2", ["(//iframe)[2]", "(//iframe)[1]"], "level two"),
    ("id", "deep", DEEP, "deep text"),
    ("xpath", "//p[contains(., 'second')]", DEEP, "second deep"),
    ("css selector", "p#deep", DEEP, "deep text"),
    ("tag name", "table", ["(//iframe)[2]", "(//iframe)[1]"], "item price\ntea 3\nrice 12"),
    # Strategies the page cannot evaluate, and frames it cannot look into, go the driver's way.
    ("link text", "deep link", DEEP[:3], "deep link"),
    ("id", "far", ["(//iframe)[3]"], "cross origin"),
], ids=["top", "top-wins", "first-frame", "second-then-first", "four-deep", "xpath", "css", "tag", "link-text",
        "cross-origin"])
def test_find_element_searches_the_page_then_the_frames(driver, nest, by, value, path, text):
    el = nest.find_element(by, value)
    assert type(el) is WebElement and el.iframe_path == path and el.browser is driver
    assert at_top(driver)
    assert el.get_text() == text
    assert at_top(driver)


def test_the_top_document_wins_over_a_named_frame(driver, nest):
    el = nest.find_element("id", "both", "//iframe[@id='first']")
    assert el.iframe_path == [] and el.get_text() == "top both"
    el = nest.find_element("id", "a-only", "//iframe[@id='first']")
    assert el.iframe_path == ["//iframe[@id='first']"] and el.get_text() == "only in a" and at_top(driver)


@pytest.mark.parametrize("frame", ["//iframe[@id='second']", "//iframe[@id='none']"], ids=["other-frame", "no-frame"])
def test_a_named_frame_without_the_element_is_not_searched_further(driver, nest, frame):
    with pytest.raises(NoSuchElementException) as caught:
        nest.find_element("id", "a-only", frame)
    assert message(caught.value) == "Element not found in specified iframe " + frame
    assert isinstance(caught.value.__context__, NoSuchElementException)
    assert at_top(driver)


def test_a_named_frame_that_is_no_frame_leaves_the_driver_at_the_top(driver, nest):
    with pytest.raises(Exception) as caught:
        nest.find_element("id", "a-only", "//p[@id='top-text']")
    assert not isinstance(caught.value, NoSuchElementException)
    assert at_top(driver)


def test_five_frames_deep_is_too_deep(driver, nest):
    with pytest.raises(NoSuchElementException) as caught:
        nest.find_element("id", "deeper")
    assert message(caught.value) == "Element not found with id='deeper' in page or iframes."
    assert at_top(driver)
    with pytest.raises(NoSuchElementException) as caught:
        nest.find_element("xpath", "//p[@id='nowhere']")
    assert message(caught.value) == "Element not found with xpath='//p[@id='nowhere']' in page or iframes."


def test_a_frame_removed_after_the_listing_is_skipped(driver, nest):
    class Removing:
        """Hands every call to the driver; the first frame goes right after the first listing."""

        def __init__(self):
            self.done = False

        def __getattr__(self, name):
            return getattr(driver, name)

        def find_elements(self, by, value):
            found = driver.find_elements(by, value)
            if not self.done and value == "iframe":
                self.done = True
                driver.execute_script("document.getElementById('first').remove()")
            return found

    b = WebBrowser(Removing(), nest._WebBrowser__handle)
    el = b.find_element("id", "l1")
    assert el.iframe_path == ["(//iframe)[2]"] and at_top(driver)


def test_find_element_command_counts(driver, nest, commands):
    """The page walks its own frames, so a hit four frames deep costs one switch per frame; the
    driver's own search goes down and back up frame by frame, instead of walking from the top
    again for every frame it visits."""
    nest.find_element("id", "deep")
    assert commands.take() == ["switchToWindow", "findElement", "w3cExecuteScript", "switchToFrame", "switchToFrame",
                               "switchToFrame", "switchToFrame", "findElement", "switchToFrame"]
    nest.find_element("link text", "deep link")
    names = commands.take()
    # The first frame of the top document is visited (and left) before the second one's chain.
    assert names.count("switchToParentFrame") == 1 and names.count("findElements") == 4
    assert names.count("switchToFrame") == 5  # four frames down, then the top document


@pytest.mark.parametrize("mode", ["tags", "frames"])
def test_the_page_decides_nothing_about_the_frame_path(driver, tabs, pages, commands, mode):
    """Both frames hold an element "twin"; the page's own scripts list its iframes in reverse
    ("tags") or replace window.frames ("frames"): the path still leads to the element found, the
    first in document order, at the cost of the walk that trusted the page."""
    driver.switch_to.window(tabs[0])
    driver.get(pages.url("hostile.html") + "?mode=" + mode)
    browser = WebBrowser(driver, tabs[0])
    commands.take()
    el = browser.find_element("id", "twin")
    assert el.iframe_path == ["(//iframe)[1]"]
    assert commands.take() == ["switchToWindow", "findElement", "w3cExecuteScript", "switchToFrame", "findElement",
                               "switchToFrame"]
    assert el.get_text() == "left" and at_top(driver)


def test_a_page_that_changes_under_the_walk_leaves_it_to_the_driver(driver, nest, monkeypatch):
    """The walk's answer is only a hint: the driver's own lookup in the frame confirms it."""
    real = driver.execute_script

    def walk_then_remove(script, *args):
        result = real(script, *args)
        if "walk(" in script:
            real("document.getElementById('second').contentDocument.getElementById('l1').remove()")
        return result
    monkeypatch.setattr(driver, "execute_script", walk_then_remove)
    with pytest.raises(NoSuchElementException):
        nest.find_element("id", "l1")
    assert at_top(driver)


# ---- waits and tests of the top document ----

def test_wait_appear_in_frames(driver, nest):
    el = nest.wait_appear("id", "a-only", "//iframe[@id='first']", after_wait=0)
    assert el.iframe_path == ["//iframe[@id='first']"] and at_top(driver) and el.get_text() == "only in a"
    path = ["//iframe[@id='second']", "//iframe"]
    el = nest.wait_appear("id", "l2", path, timeout=1, after_wait=0)
    assert el.iframe_path is path and el.get_text() == "level two" and at_top(driver)
    el = nest.wait_appear("id", "top-text", after_wait=0)
    assert el.iframe_path is None and el.get_text() == "top document"


@pytest.mark.parametrize("frames", [iter, lambda path: (entry for entry in path)], ids=["iterator", "generator"])
def test_wait_appear_keeps_the_list_of_frames_it_entered(driver, nest, frames):
    el = nest.wait_appear("id", "l2", frames(["//iframe[@id='second']", "//iframe"]), timeout=1, after_wait=0)
    assert el.iframe_path == ["//iframe[@id='second']", "//iframe"] and at_top(driver)
    assert el.get_text() == "level two" and at_top(driver)


@pytest.mark.parametrize("frames, shown", [(None, "None"), ("//iframe[@id='first']", "[\"//iframe[@id='first']\"]")],
                         ids=["top", "framed"])
def test_wait_appear_runs_out_with_a_timeout_error(driver, nest, frames, shown):
    start = time.monotonic()
    with pytest.raises(TimeoutError) as caught:
        nest.wait_appear("id", "late", frames, timeout=0.5)
    assert str(caught.value) == "等待元素超时。('id', 'late')," + shown
    assert type(caught.value.__context__).__name__ == "TimeoutException"
    assert time.monotonic() - start < 3 and at_top(driver)


def test_wait_appear_with_a_missing_frame_fails_at_once(driver, nest):
    start = time.monotonic()
    with pytest.raises(NoSuchElementException):
        nest.wait_appear("id", "a-only", ["//iframe[@id='first']", "//iframe"], timeout=10)
    assert time.monotonic() - start < 3 and at_top(driver)


def test_wait_appear_sees_an_element_added_later(driver, nest):
    driver.execute_script("setTimeout(function(){ var p = document.createElement('p'); p.id = 'late';"
                          " document.body.appendChild(p); }, 300)")
    assert nest.wait_appear("id", "late", timeout=5, after_wait=0).get_attribute("id") == "late"


def test_a_nan_time_out_ends_the_waits_after_one_test(driver, nest, monkeypatch):
    """The driver library's wait ends once the clock passes a NaN end, which it never does: a NaN
    time-out is a wait of no time. A wait that pauses is one that polls on."""
    import selenium.webdriver.support.wait as wait_module
    pauses = []

    def pause(seconds):
        pauses.append(seconds)
        if len(pauses) > 20:
            raise RuntimeError("the wait polls on")
    monkeypatch.setattr(wait_module.time, "sleep", pause)
    nan = float("nan")
    assert nest.exists("id", "nothing", nan) is False
    assert nest.exists("id", "top-text", nan) is True
    assert nest.wait_disappear("id", "top-text", nan) is False
    assert nest.find_all_elements("id", "nothing", nan) == []
    with pytest.raises(TimeoutError):
        nest.wait_appear("id", "nothing", timeout=nan)
    with pytest.raises(TimeoutError):
        nest.wait_appear("id", "nothing", "//iframe[@id='first']", timeout=nan)
    assert pauses == [] and at_top(driver)


def test_the_top_document_tests(driver, forms):
    start = time.monotonic()
    assert forms.wait_disappear("id", "nothing", timeout=5) is True
    assert time.monotonic() - start < 2
    assert forms.wait_disappear("id", "plain", timeout=0.3) is False
    assert forms.exists("id", "plain") is True
    assert forms.exists("id", "nothing", timeout=0.3) is False
    assert forms.is_element_displayed("id", "hidden") is False
    assert forms.is_element_displayed("id", "nothing") is False
    assert forms.is_element_displayed("id", "plain") is True
    items = forms.find_all_elements("css selector", "#list li")
    assert [i.get_text() for i in items] == ["one", "two", "three"] and all(i.iframe_path is None for i in items)
    assert forms.find_all_elements("css selector", "#list ol", timeout=0.3) == []


# ---- the frame path and the wrapper ----

def test_an_element_in_the_top_document_switches_no_frame(driver, forms, commands):
    el = forms.find_element("id", "plain")
    commands.take()
    el.get_text()
    el.get_all_attributes()
    assert "switchToFrame" not in commands.take()


def test_a_framed_call_enters_its_frames_and_returns_to_the_top(driver, nest, commands):
    el = nest.find_element("id", "l2")
    commands.take()
    assert el.get_text() == "level two"
    assert commands.take() == ["findElement", "switchToFrame", "findElement", "switchToFrame", "getElementText",
                               "switchToFrame"]
    for noop in [lambda: el.select_multiple(["a"]), lambda: el.get_bounding(), lambda: el.drag_to(),
                 lambda: el.get_select_options(), lambda: el.select_multiple_by_index([1], True, 0)]:
        assert noop() is None
        assert commands.take() == ["findElement", "switchToFrame", "findElement", "switchToFrame", "switchToFrame"]


def test_a_failed_framed_call_still_returns_to_the_top(driver, nest):
    deep = nest.find_element("id", "deep")
    other = nest.find_element("id", "l2")
    with pytest.raises(NoSuchElementException):
        deep.child_at(5)
    assert at_top(driver)
    assert other.get_text() == "level two"
    # A failure while entering the frames too.
    deep.iframe_path = ["(//iframe)[2]", "(//iframe)[9]"]
    with pytest.raises(NoSuchElementException):
        deep.get_text()
    assert at_top(driver) and other.get_text() == "level two"


def test_the_wrapper_keeps_the_first_error_and_leaves_the_frames():
    events = []

    class Probe:
        def _switch_iframe(self):
            events.append("enter")

        def _switch_iframe_back(self):
            events.append("leave")
            raise RuntimeError("leaving failed too")

    def act(self, x, *, y):
        events.append(("act", x, y))
        raise KeyError("inner")

    wrapped = web.web_element_with_preprocess(act)
    assert wrapped.__wrapped__ is act and wrapped.__qualname__ == act.__qualname__
    with pytest.raises(KeyError, match="inner"):
        wrapped(Probe(), 1, y=2)
    assert events == ["enter", ("act", 1, 2), "leave"]


def test_reassigned_names_change_what_later_calls_use(driver, nest):
    el = nest.find_element("id", "l1")
    other = nest.find_element("id", "deep")
    el.iframe_path = other.iframe_path
    el.element = other.element
    assert el.next_sibling().get_text() == "second deep"
    # highlight_element keeps the private reference, which belongs to the first frame.
    with pytest.raises(Exception):
        el.highlight_element()
    assert at_top(driver)


# ---- navigation ----

def test_navigation_inside_frames(driver, nest):
    l1 = nest.find_element("id", "l1")
    body = l1.parent()
    assert body.iframe_path == ["(//iframe)[2]"] and body.get_attribute("tagName") == "BODY"
    kids = body.children()
    assert [k.get_attribute("tagName") for k in kids] == ["P", "LABEL", "SELECT", "IFRAME"]
    assert all(k.iframe_path == l1.iframe_path for k in kids)
    assert body.child_at(1).get_text() == "level one"
    assert body.child_at(2).next_sibling().get_attribute("id") == "pick"
    assert kids[2].previous_sibling().get_text() == "box"
    assert l1.children() == []
    assert at_top(driver)


@pytest.mark.parametrize("call", [
    lambda el: el.child_at(0),
    lambda el: el.child_at(99),
    lambda el: el.previous_sibling(),
], ids=["zero", "beyond", "first-has-no-previous"])
def test_navigation_to_nothing_raises_the_drivers_error(driver, nest, call):
    with pytest.raises(NoSuchElementException):
        call(nest.find_element("id", "l1"))
    assert at_top(driver)


@pytest.mark.parametrize("index", ["1", 1.0, True, None, "1] | //*[1"], ids=["text", "float", "bool", "none", "xpath"])
def test_child_at_takes_whole_numbers_only(driver, nest, commands, index):
    el = nest.find_element("id", "l1")
    commands.take()
    with pytest.raises(TypeError):
        el.child_at(index)
    assert "findChildElement" not in commands.take() and at_top(driver)


def test_highlight_and_the_stale_reference(driver, nest):
    el = nest.find_element("id", "l3")
    assert el.highlight_element() is None and el.highlight_element() is None
    assert el.get_attribute("style") == "border: 3px solid red;"
    driver.refresh()
    # Chromium reports a reference into a reloaded frame as unknown rather than stale.
    with pytest.raises((StaleElementReferenceException, NoSuchElementException)):
        el.get_text()
    assert at_top(driver)


# ---- a robot script's subclass ----

def test_a_subclass_gets_its_own_public_methods_wrapped(driver, nest):
    assert MyElement.shout.__wrapped__ is not None and MyElement.shout.__doc__ == "大声读出"
    assert not hasattr(MyElement._quiet, "__wrapped__")
    found = nest.find_element("id", "l2")
    mine = MyElement(found.browser, found.element, found.iframe_path)
    MyElement.entered = 0
    assert mine.shout() == "LEVEL TWO" and MyElement.entered == 1 and at_top(driver)
    assert mine.get_text() == "level two" and MyElement.entered == 2
    # A static method is wrapped like the rest: the object comes first.
    assert mine.count(1, 2) == 3 and MyElement.entered == 3
    # The private method runs where the driver stands: the top document, outside the frames.
    with pytest.raises(Exception):
        mine._quiet()
