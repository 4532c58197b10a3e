import inspect
import time

import numpy
import pytest
from selenium.common.exceptions import JavascriptException, NoSuchWindowException, TimeoutException

from robokit import web
from robokit.web import WebBrowser
from support.processes import within


class MyBrowser(WebBrowser):
    """A robot script's own browser class."""

    switches = 0

    def title_upper(self):
        """标题大写"""
        return self.browser.title.upper()

    def _current_title(self):
        return self.browser.title

    def _switch_to_matched_window(self):
        type(self).switches += 1
        super()._switch_to_matched_window()

    @staticmethod
    def helper(*args):
        return len(args)

    @property
    def handle_text(self):
        return str(self)


def pair(driver, tabs):
    return WebBrowser(driver, tabs[0]), WebBrowser(driver, tabs[1])


# ---- the module and the class ----

def test_module_binds_its_names_in_order():
    expected = ["json", "os", "time", "pathlib", "tempfile", "wraps", "shutil", "List", "Dict", "Literal",
                "Optional", "Union", "Tuple", "selenium", "logger", "webdriver", "TimeoutException",
                "NoSuchElementException", "ChromeService", "By", "EC", "WebDriverWait", "ActionChains", "Keys",
                "UnexpectedTagNameException", "Select", "wrap_with_preprocess", "WebBrowserMeta", "WebBrowser"]
    assert [name for name in vars(web) if name in expected] == expected
    assert web.__doc__ is None
    from loguru import logger
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support import expected_conditions
    assert web.logger is logger and web.ChromeService is Service and web.EC is expected_conditions


def test_every_public_method_is_wrapped_and_keeps_its_identity():
    assert type(WebBrowser) is web.WebBrowserMeta and web.WebBrowserMeta.__bases__ == (type,)
    assert WebBrowser.__bases__ == (object,)
    public = [name for name, value in vars(WebBrowser).items() if not name.startswith("_") and callable(value)]
    assert public == ["get_url", "get_title", "get_text", "get_html", "navigate", "go_back", "go_forward", "reload",
                      "stop_reload", "is_load_complete", "wait_load_completed", "close", "execute_javascript",
                      "scroll_to", "wait_appear", "wait_disappear", "find_all_elements", "is_element_displayed",
                      "get_cookies", "set_cookie", "remove_cookie", "remove_all_cookies",
                      "find_element", "exists", "get_page_source"]
    for name in public:
        method = vars(WebBrowser)[name]
        assert method.__name__ == name and method.__qualname__ == "WebBrowser." + name
        assert method.__wrapped__.__name__ == name and method.__doc__ == method.__wrapped__.__doc__
    for name in ["__init__", "__str__", "__repr__", "_switch_to_matched_window"]:
        assert not hasattr(vars(WebBrowser)[name], "__wrapped__")

    navigate = WebBrowser.navigate
    assert navigate.__doc__ == ("\n        导航到指定的URL\n        :param url: 新网页地址\n"
                                "        :param load_timeout: 等待加载超时时间，默认超时时间30s\n        :return:\n        ")
    assert str(inspect.signature(navigate)) == "(self, url, load_timeout=30)"
    assert WebBrowser.scroll_to.__annotations__ == {
        "location": web.Literal["bottom", "top", "point"], "behavior": web.Literal["instant", "smooth"],
        "top": int, "left": int, "return": None}
    assert WebBrowser._switch_to_matched_window.__doc__ == "切换到匹配到的窗口"
    assert WebBrowser.close.__doc__ is None


def test_construction_makes_no_driver_call_and_shows_only_the_handle(recorder):
    b = WebBrowser(driver=recorder, handle="H-1")
    assert recorder.calls == []
    assert vars(b) == {"_WebBrowser__browser": recorder, "_WebBrowser__handle": "H-1", "browser": recorder}
    assert str(b) == repr(b) == "WebBrowser(handle=H-1)"


# ---- window switching ----

def test_two_windows_called_alternately_each_answer_for_their_own(driver, tabs):
    a, b = pair(driver, tabs)
    assert [a.get_title(), b.get_title(), a.get_title()] == ["Page One", "Page Two", "Page One"]
    assert "first page" in a.get_text() and "second page" in b.get_text()
    assert b.get_url().endswith("/two.html") and a.get_url().endswith("/one.html")
    assert "Page Two" in b.get_html() and "Page One" in a.get_page_source()


@pytest.mark.parametrize("call", [
    lambda w: w.get_url(),
    lambda w: w.is_load_complete(),
    lambda w: w.execute_javascript("function(){ return 1; }"),
    lambda w: w.scroll_to("top"),
    lambda w: w.get_cookies(),
    lambda w: w.remove_all_cookies(),
], ids=["get_url", "is_load_complete", "execute_javascript", "scroll_to", "get_cookies", "remove_all_cookies"])
def test_every_public_call_first_switches_to_its_window(driver, tabs, call):
    a, _ = pair(driver, tabs)
    driver.switch_to.window(tabs[1])
    call(a)
    assert driver.current_window_handle == tabs[0]


def test_the_switch_puts_the_driver_in_the_top_document(driver, tabs):
    a, _ = pair(driver, tabs)
    driver.switch_to.frame(0)
    assert driver.find_element("xpath", "/html/body").text == "inside frame"
    assert a.get_text().startswith("first page")


def test_a_closed_window_fails_at_the_switch(driver, tabs, pages):
    a, b = pair(driver, tabs)
    a.close()
    assert tabs[0] not in driver.window_handles
    with pytest.raises(NoSuchWindowException):
        a.navigate(pages.url("two.html"))
    assert b.get_title() == "Page Two"


# ---- navigation and load waits ----

def test_navigate_back_forward_and_reload(driver, tabs, pages):
    a, b = pair(driver, tabs)
    assert a.navigate(pages.url("long.html")) is None
    assert a.get_title() == "Long" and b.get_title() == "Page Two"
    a.go_back()
    assert a.get_title() == "Page One"
    a.go_forward()
    assert a.get_title() == "Long"
    a.execute_javascript("function(){ window.marker = 1; }")
    a.reload()
    assert a.execute_javascript("function(){ return typeof window.marker; }") == "undefined"


def test_navigate_leaves_its_page_load_timeout_on_the_shared_driver(driver, tabs, pages):
    a, b = pair(driver, tabs)
    a.navigate(pages.url("two.html"), 5)
    assert driver.timeouts.page_load == 5
    start = time.monotonic()
    with pytest.raises(TimeoutException):
        b.navigate(pages.url("slow?seconds=10"), load_timeout=1)
    assert time.monotonic() - start < 5
    assert driver.timeouts.page_load == 1


def test_a_page_that_never_completes_ends_the_load_wait(driver, tabs, pages):
    a, _ = pair(driver, tabs)
    start = time.monotonic()
    with pytest.raises(TimeoutException):
        a.navigate(pages.url("stuck.html"), load_timeout=1)
    assert a.get_title() == "Stuck" and time.monotonic() - start < 4
    assert a.is_load_complete() is False
    with pytest.raises(TimeoutException):
        a.wait_load_completed(timeout=0.5)


def test_load_complete_and_stop(driver, tabs, pages):
    a, _ = pair(driver, tabs)
    assert a.is_load_complete() is True
    assert a.wait_load_completed(1) is None
    # The page's image never arrives, so the load itself runs out; the page can still be stopped.
    with pytest.raises(TimeoutException):
        a.navigate(pages.url("hanging.html"), load_timeout=1)
    assert a.stop_reload() is None
    assert a.get_title() == "Hanging" and a.wait_load_completed(5) is None


def test_a_negative_load_timeout_ends_the_load_and_leaves_the_connection_as_it_was(driver, tabs, pages):
    a, b = pair(driver, tabs)
    with pytest.raises(TimeoutException):
        within(20, lambda: a.navigate(pages.url("hanging.html"), load_timeout=-1))
    a.stop_reload()
    assert driver.timeouts.page_load == 30
    # A negative time-out is no time at all, as for a new page; a later load through another
    # object has the connection's own time-out again.
    with pytest.raises(TimeoutException):
        within(20, lambda: b.navigate(pages.url("one.html"), load_timeout=-0.5))
    assert driver.timeouts.page_load == 30
    b.get_url()
    driver.get(pages.url("one.html"))
    assert b.get_title() == "Page One"


def test_a_nan_timeout_tests_the_page_once(driver, tabs, pages):
    a, _ = pair(driver, tabs)
    assert within(10, lambda: a.wait_load_completed(float("nan"))) is None
    with pytest.raises(TimeoutException):
        a.navigate(pages.url("stuck.html"), load_timeout=1)
    with pytest.raises(TimeoutException):
        within(10, lambda: a.wait_load_completed(numpy.float64("nan")))


def test_a_url_longer_than_the_browser_opens_is_refused(driver, tabs, pages):
    a, _ = pair(driver, tabs)
    limit = 2 * 1024 * 1024
    base = pages.url("one.html") + "#"
    # The longest URL the browser takes is loaded; one character more it would drop in silence.
    a.navigate(pages.url("two.html"))
    assert a.navigate(base + "x" * (limit - len(base))) is None
    assert a.get_title() == "Page One"
    a.navigate(pages.url("two.html"))
    with pytest.raises(ValueError, match=str(limit + 1)):
        a.navigate(base + "x" * (limit + 1 - len(base)), load_timeout=7)
    assert a.get_title() == "Page Two" and driver.timeouts.page_load == 30


# ---- scripts ----

@pytest.mark.parametrize("code, argument, expected", [
    ("function(a, b){ return b.x; }", '{"x": 5}', 5),
    ("  \n\t function(a, b){ return [a, b]; }", None, [None, None]),
    ("function(a, b){ return b; }", "[1, \"二\", null]", [1, "二", None]),
    ("function(a, b){ return typeof b === 'string' ? b : 'parsed'; }", 'not json: "q" \\ \' end', 'not json: "q" \\ \' end'),
    ("function(a, b){ return b; }", '"quoted"', "quoted"),
    # Texts the JSON reader turns down for other reasons than syntax still arrive as they are.
    ("function(a, b){ return typeof b === 'string' ? b : 'parsed'; }", "7" * 5000, "7" * 5000),
    ("function(a, b){ return typeof b === 'string' ? b : 'parsed'; }", "[" * 5000, "[" * 5000),
], ids=["json-object", "no-argument", "json-array", "text-unchanged", "json-string", "over-long-number",
        "too-deep"])
def test_execute_javascript_hands_the_argument_as_text(driver, tabs, recorder, code, argument, expected):
    b = WebBrowser(recorder, tabs[0])
    assert b.execute_javascript(code, argument) == expected
    (script, *args), = recorder.named("execute_script")
    if argument is None:
        assert (script, args) == ("return (" + code + ")(null, null);", [])
    else:
        assert args == [argument] and argument not in script


@pytest.mark.parametrize("code, argument, error, message", [
    ("() => 1", None, ValueError, "JS代码必须以function形式提供"),
    ("async function(){ window.ran = 1; }", None, ValueError, "JS代码必须以function形式提供"),
    ("Function(){ window.ran = 1; }", None, ValueError, "JS代码必须以function形式提供"),
    ("function(){ window.ran = 1; }", 5, TypeError, None),
    ("function(){ window.ran = 1; }", ["[]"], TypeError, None),
    (123, None, AttributeError, None),
], ids=["arrow", "async", "capitalised", "number-argument", "list-argument", "code-not-text"])
def test_execute_javascript_refuses_before_reaching_the_driver(driver, tabs, recorder, code, argument, error, message):
    b = WebBrowser(recorder, tabs[0])
    with pytest.raises(error) as caught:
        b.execute_javascript(code, argument)
    if message:
        assert str(caught.value) == message
    assert recorder.named("execute_script") == []


@pytest.mark.parametrize("code, argument", [
    ("function(){ throw new Error('boom'); }", None),
    ("function(a, b){ return b; }", "NaN"),
    ("function(a, b){ return b; }", "-Infinity"),
    ("function(a, b){ return b; ", None),
], ids=["throws", "nan", "infinity", "syntax-error"])
def test_execute_javascript_script_errors_become_runtime_errors(driver, tabs, code, argument):
    b = WebBrowser(driver, tabs[0])
    with pytest.raises(RuntimeError) as caught:
        b.execute_javascript(code, argument)
    assert isinstance(caught.value.__context__, JavascriptException)
    assert caught.value.__cause__ is None
    assert str(caught.value) == "JS执行失败: " + str(caught.value.__context__)


# ---- scrolling ----

def scroll_script(first, second, behavior):
    lines = ["", " " * 16 + "window.scrollTo({", " " * 20 + first, " " * 20 + second,
             " " * 20 + f"behavior: '{behavior}'", " " * 16 + "});", " " * 12]
    return "\n".join(lines)


@pytest.mark.parametrize("kwargs, lines", [
    ({}, ("top: document.body.scrollHeight,", "left: 0,", "instant")),
    ({"location": "top", "behavior": "smooth", "top": 50}, ("top: 0,", "left: 0,", "smooth")),
    ({"location": "point", "behavior": "smooth", "top": 300, "left": 0}, ("top: 300,", "left: 0,", "smooth")),
    ({"location": "point", "behavior": "auto", "top": 12.5, "left": 7}, ("top: 12.5,", "left: 7,", "auto")),
    ({"location": "point", "top": numpy.int64(300), "left": numpy.float64(0.5)}, ("top: 300,", "left: 0.5,", "instant")),
], ids=["bottom", "top", "point", "point-float", "point-numpy"])
def test_scroll_to_runs_the_scroll_script(driver, tabs, recorder, kwargs, lines):
    b = WebBrowser(recorder, tabs[0])
    assert b.scroll_to(**kwargs) is None
    assert recorder.named("execute_script") == [(scroll_script(*lines),)]


def test_scroll_to_moves_the_page(driver, tabs, pages):
    a, _ = pair(driver, tabs)
    a.navigate(pages.url("long.html"))
    position = "function(){ return [window.scrollX, window.scrollY]; }"
    a.scroll_to("bottom")
    bottom = a.execute_javascript(
        "function(){ var d = document.documentElement; return d.scrollHeight - d.clientHeight; }")
    assert a.execute_javascript(position) == [0, bottom]
    a.scroll_to("point", top=300, left=40)
    assert a.execute_javascript(position) == [40, 300]
    a.scroll_to("top", "smooth")
    deadline = time.monotonic() + 5
    while a.execute_javascript(position) != [0, 0] and time.monotonic() < deadline:
        time.sleep(0.05)
    assert a.execute_javascript(position) == [0, 0]


@pytest.mark.parametrize("kwargs, message", [
    ({"location": "Bottom"}, "无效的location参数: Bottom. 可选值: 'top', 'bottom', 'point'"),
    ({"location": None}, "无效的location参数: None. 可选值: 'top', 'bottom', 'point'"),
    ({"behavior": "fast"}, "无效的behavior参数: fast. 可选值: 'auto', 'instant', 'smooth'"),
    ({"behavior": "instant'}); window.hacked = 1; ({'"},
     "无效的behavior参数: instant'}); window.hacked = 1; ({'. 可选值: 'auto', 'instant', 'smooth'"),
    ({"location": "point", "top": "0}); window.hacked = 1; ({top: 0"},
     "无效的top参数: 0}); window.hacked = 1; ({top: 0. 必须是数字"),
    ({"location": "point", "top": True}, "无效的top参数: True. 必须是数字"),
    ({"location": "point", "left": float("nan")}, "无效的left参数: nan. 必须是数字"),
    ({"location": "point", "left": None}, "无效的left参数: None. 必须是数字"),
], ids=["location-case", "location-none", "behavior-unknown", "behavior-script", "top-script", "top-bool",
        "left-nan", "left-none"])
def test_scroll_to_refuses_bad_options_before_any_script(driver, tabs, recorder, kwargs, message):
    b = WebBrowser(recorder, tabs[0])
    with pytest.raises(ValueError) as caught:
        b.scroll_to(**kwargs)
    assert str(caught.value) == message
    assert recorder.named("execute_script") == []


# ---- a robot script's subclass ----

def test_a_subclass_gets_its_own_public_methods_wrapped(driver, tabs):
    method = MyBrowser.title_upper
    assert method.__wrapped__ is not None and method.__qualname__ == "MyBrowser.title_upper"
    assert method.__name__ == "title_upper" and method.__doc__ == "标题大写"
    assert not hasattr(MyBrowser._current_title, "__wrapped__")
    assert isinstance(vars(MyBrowser)["handle_text"], property)
    assert hasattr(vars(MyBrowser)["helper"], "__wrapped__")

    mine = MyBrowser(driver, tabs[0])
    driver.switch_to.window(tabs[1])
    MyBrowser.switches = 0
    assert mine._current_title() == "Page Two" and MyBrowser.switches == 0
    assert mine.title_upper() == "PAGE ONE" and MyBrowser.switches == 1
    # The inherited methods use the subclass's own switch too.
    driver.switch_to.window(tabs[1])
    assert mine.get_title() == "Page One" and MyBrowser.switches == 2
    # A static method is wrapped like the rest: the object comes first.
    assert mine.helper(1, 2) == 3 and MyBrowser.switches == 3
    assert mine.handle_text == f"WebBrowser(handle={tabs[0]})"


def test_the_wrapper_runs_the_switch_first_and_nothing_after():
    events = []

    class Probe:
        def _switch_to_matched_window(self):
            events.append("switch")

    def act(self, x, *, y):
        events.append(("act", x, y))
        raise KeyError("inner")

    wrapped = web.wrap_with_preprocess(act)
    assert wrapped.__wrapped__ is act and wrapped.__qualname__ == act.__qualname__
    with pytest.raises(KeyError, match="inner"):
        wrapped(Probe(), 1, y=2)
    assert events == ["switch", ("act", 1, 2)]
