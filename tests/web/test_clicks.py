"""Clicks, hovering and typing, through the driver and with the real pointer and keyboard on the
test desktop, read back from the page's own log of every event (client coordinates, button,
modifier state, detail)."""
import time

import pyautogui
import pyperclip
import pytest

from robokit import web
from robokit.web import WebBrowser
from robokit.winshim import win32gui

DEEP = ["(//iframe)[1]", "(//iframe)[1]", "(//iframe)[1]"]


@pytest.fixture
def open_page(driver, tabs, pages):
    """Opens a fixture page in the first tab and gives its `WebBrowser`, the window in front at a
    known place and the page scrolled to the top, with the event log empty."""
    def open_(name, title):
        driver.switch_to.window(tabs[0])
        driver.get(pages.url(name))
        hwnd = web.find_windows_by_title_prefix(title)
        assert hwnd, "the Chromium window showing the page was not found"
        win32gui.SetWindowPos(hwnd, 0, 10, 10, 1200, 900, 0)
        win32gui.SetForegroundWindow(hwnd)
        return WebBrowser(driver, tabs[0])
    return open_


@pytest.fixture
def page(open_page):
    """A `WebBrowser` on clicks.html (title "Clicks")."""
    return open_page("clicks.html", "Clicks")


def events(driver, kind, count=1, timeout=5):
    """The logged events of one kind, once `count` of them have arrived (real input reaches the
    page on its own time)."""
    deadline = time.monotonic() + timeout
    while True:
        found = [e for e in driver.execute_script("return window.top.log") if e["type"] == kind]
        if len(found) >= count or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


def clear_log(driver):
    driver.execute_script("window.top.log.length = 0")


def rect_of(driver, el):
    """The element's box in its own frame's viewport, read by the page itself."""
    driver.switch_to.default_content()
    for xpath in el.iframe_path or []:
        driver.switch_to.frame(driver.find_element("xpath", xpath))
    r = driver.execute_script("var r = arguments[0].getBoundingClientRect(); return [r.left, r.top, r.width, r.height]",
                              el.element)
    driver.switch_to.default_content()
    return r


def assert_near(event, x, y):
    assert abs(event["x"] - x) <= 1 and abs(event["y"] - y) <= 1, (event, x, y)


# ---- the tables and the render window ----

def test_the_tables():
    assert list(web.ANCHOR_MAP.items()) == [
        ("topLeft", (0, 0)), ("topCenter", (0.5, 0)), ("topRight", (1, 0)), ("middleLeft", (0, 0.5)),
        ("middleCenter", (0.5, 0.5)), ("middleRight", (1, 0.5)), ("bottomLeft", (0, 1)), ("bottomCenter", (0.5, 1)),
        ("bottomRight", (1, 1))]
    assert type(web.ANCHOR_MAP["topLeft"][0]) is int and type(web.ANCHOR_MAP["topCenter"][0]) is float
    assert web.KEY_MAP == {"ctrl": web.Keys.CONTROL, "alt": web.Keys.ALT, "shift": web.Keys.SHIFT}
    names = list(vars(web))
    assert names.index("ANCHOR_MAP") < names.index("KEY_MAP") < names.index("find_windows_by_title_prefix") \
        < names.index("find_child_window") < names.index("get_render_window_position") < names.index("WebElement")


def test_the_chrome_window_and_its_render_window(driver, page, tk_window):
    hwnd = web.find_windows_by_title_prefix("Clicks")
    assert win32gui.GetClassName(hwnd) == "Chrome_WidgetWin_1" and win32gui.GetWindowText(hwnd) == "Clicks - Chromium"
    children = web.find_child_window(hwnd)
    assert len(children) == 1 and win32gui.GetClassName(children[0]) == "Chrome_RenderWidgetHostHWND"
    assert win32gui.IsWindow(children[0]) == 1
    rect = web.get_render_window_position("Clicks")
    assert rect == win32gui.GetWindowRect(children[0])
    left, top, right, bottom = rect
    width, height = driver.execute_script("return [innerWidth, innerHeight]")
    assert (right - left, bottom - top) == (width, height)
    assert win32gui.GetForegroundWindow() == hwnd
    # Only the prefix of the title counts, in its own letter case, and only Chrome's windows.
    imposter = tk_window(title="Clicks imposter")
    assert win32gui.GetWindowText(imposter.handle) == "Clicks imposter"
    assert web.find_windows_by_title_prefix("Clicks imposter") == 0
    assert web.find_windows_by_title_prefix("clicks") == 0 and web.find_windows_by_title_prefix("licks") == 0
    assert web.find_windows_by_title_prefix("") != 0


def test_a_render_handle_of_another_window_names_no_window(tk_window):
    from robokit.winshim import pywintypes
    other = tk_window(title="not a browser")
    render = other.handle | 0x40000000
    assert win32gui.IsWindow(render) == 0 and web.find_child_window(other.handle) == []
    with pytest.raises(pywintypes.error) as caught:
        win32gui.GetClassName(render)
    assert caught.value.winerror == 1400
    with pytest.raises(pywintypes.error):
        win32gui.GetWindowRect(render)


def test_no_window_means_none_without_a_word(driver, page, capsys):
    foreground = win32gui.GetForegroundWindow()
    assert web.get_render_window_position("No such page") is None
    assert capsys.readouterr().out == "" and win32gui.GetForegroundWindow() == foreground


def test_a_chrome_window_without_a_render_window(driver, page, capsys, monkeypatch):
    monkeypatch.setattr(web, "find_child_window", lambda hwnd: [])
    assert web.get_render_window_position("Clicks") is None
    assert capsys.readouterr().out == "未找到类名为 Chrome_RenderWidgetHostHWND 的子窗口\n"
    el = page.find_element("id", "top-button")
    with pytest.raises(TypeError):
        el.click(simulative=True)


# ---- where clicks land ----

@pytest.mark.parametrize("simulative", [True, False], ids=["real-mouse", "driver"])
@pytest.mark.parametrize("element_id", ["top-button", "deep-button"])
def test_clicks_land_on_the_anchor_point(driver, page, simulative, element_id):
    el = page.find_element("id", element_id)
    assert el.iframe_path == ([] if element_id == "top-button" else DEEP)
    assert el.click(simulative=simulative, delay_after=0) is None
    left, top, width, height = rect_of(driver, el)
    (centre,) = events(driver, "click")
    assert centre["id"] == element_id and centre["detail"] == 1 and centre["button"] == 0
    assert_near(centre, left + width / 2, top + height / 2)
    clear_log(driver)
    # Offsets far enough apart that x and y swapped would miss.
    el.click(simulative=simulative, delay_after=0, anchor=("topLeft", 5, 12))
    (corner,) = events(driver, "click")
    assert corner["id"] == element_id
    assert_near(corner, left + 5, top + 12)


def test_a_real_click_after_scrolling_and_moving_the_window(driver, page):
    el = page.find_element("id", "deep-button")
    driver.execute_script("window.scrollTo(0, 60)")
    hwnd = web.find_windows_by_title_prefix("Clicks")
    win32gui.SetWindowPos(hwnd, 0, 37, 21, 1100, 850, 0)
    el.click(simulative=True, delay_after=0, anchor=("bottomRight", -3, -9))
    left, top, width, height = rect_of(driver, el)
    (click,) = events(driver, "click")
    assert click["id"] == "deep-button"
    assert_near(click, left + width - 3, top + height - 9)


@pytest.mark.parametrize("simulative", [True, False], ids=["real-mouse", "driver"])
def test_modifier_keys_reach_the_page_and_the_list_is_kept(driver, page, simulative):
    el = page.find_element("id", "deep-button")
    keys = ["ctrl", "shift"]
    el.click(simulative=simulative, keys=keys, delay_after=0)
    (click,) = events(driver, "click")
    assert click["ctrl"] and click["shift"] and not click["alt"]
    assert keys == ["ctrl", "shift"]
    # The keys go down in the list's order and come up in the opposite one.
    assert [e["key"] for e in events(driver, "keydown", 2)] == ["Control", "Shift"]
    assert [e["key"] for e in events(driver, "keyup", 2)] == ["Shift", "Control"]
    clear_log(driver)
    el.click(simulative=simulative, delay_after=0)
    (plain,) = events(driver, "click")
    assert not plain["ctrl"] and not plain["shift"]


@pytest.mark.parametrize("simulative", [True, False], ids=["real-mouse", "driver"])
def test_one_text_is_one_key_name(driver, page, simulative):
    el = page.find_element("id", "top-button")
    el.click(simulative=simulative, keys="ctrl", delay_after=0)
    (click,) = events(driver, "click")
    assert click["ctrl"] and not click["shift"] and not click["alt"]
    assert [e["key"] for e in events(driver, "keyup")] == ["Control"]


def test_no_key_stays_down_after_a_failed_real_click(driver, page, monkeypatch):
    el = page.find_element("id", "top-button")

    def broken(*args, **kwargs):
        raise RuntimeError("the pointer is gone")
    monkeypatch.setattr(pyautogui, "click", broken)
    with pytest.raises(RuntimeError):
        el.click(simulative=True, keys=["ctrl", "shift"], delay_after=0)
    monkeypatch.undo()
    el.click(simulative=True, delay_after=0)
    (click,) = events(driver, "click")
    assert not click["ctrl"] and not click["shift"]


def test_no_key_stays_down_after_a_failed_driver_click(driver, page):
    el = page.find_element("id", "top-button")
    # The pointer cannot go this far outside the page: the sequence fails after Ctrl went down.
    with pytest.raises(Exception) as caught:
        el.click(keys=["ctrl"], delay_after=0, anchor=("topLeft", -5000, 0))
    assert "out of bounds" in str(caught.value)
    el.click(delay_after=0)
    (click,) = events(driver, "click")
    assert not click["ctrl"]


def test_driver_keys_are_folded_and_unknown_names_skipped(driver, page):
    el = page.find_element("id", "top-button")
    keys = ["CTRL", "Shift", "hyper"]
    el.click(keys=keys, delay_after=0)
    (click,) = events(driver, "click")
    assert click["ctrl"] and click["shift"] and keys == ["CTRL", "Shift", "hyper"]


# ---- buttons, double clicks, operations and hovering ----

@pytest.mark.parametrize("simulative", [True, False], ids=["real-mouse", "driver"])
def test_double_click_and_right_click(driver, page, simulative):
    el = page.find_element("id", "deep-button")
    # A click of an earlier test at the same place must not count as the first of this pair: the
    # pointer leaves, and the desktop's double-click interval runs out. The window is in front
    # before the pair, so the window manager's activation does not fall between its clicks.
    pyautogui.moveTo(1250, 1000)
    web.get_render_window_position("Clicks")
    time.sleep(0.6)
    assert el.dblclick(simulative=simulative, delay_after=0) is None
    found = events(driver, "dblclick")
    assert len(found) == 1, driver.execute_script("return window.top.log")
    (double,) = found
    assert double["id"] == "deep-button" and double["detail"] == 2
    clear_log(driver)
    # The driver makes a right click a context click whatever the operation; the real mouse
    # takes the operation as it is.
    operation = "click" if simulative else "doubleClick"
    el.click(button="right", simulative=simulative, operation=operation, delay_after=0)
    (menu,) = events(driver, "contextmenu")
    assert menu["id"] == "deep-button" and menu["button"] == 2
    assert events(driver, "dblclick", timeout=0.3) == []


@pytest.mark.parametrize("simulative", [True, False], ids=["real-mouse", "driver"])
def test_another_operation_clicks_nothing_but_pauses(driver, page, simulative, monkeypatch):
    sleeps = []
    monkeypatch.setattr(web.time, "sleep", sleeps.append)
    page.find_element("id", "top-button").click(simulative=simulative, operation="tap", keys=["shift"], delay_after=0.25)
    assert sleeps[-1] == 0.25
    monkeypatch.undo()
    assert events(driver, "mousedown", timeout=0.3) == []


def test_hover_on_both_paths(driver, page):
    el = page.find_element("id", "deep-button")
    pyautogui.moveTo(700, 850)
    clear_log(driver)
    assert el.hover(delay_after=0) is None
    assert [e["id"] for e in events(driver, "mouseover")][-1] == "deep-button"
    top = page.find_element("id", "top-button")
    clear_log(driver)
    assert top.hover(simulative=False, delay_after=0) is None
    assert [e["id"] for e in events(driver, "mouseover")][-1] == "top-button"


# ---- anchors the paths refuse ----

@pytest.mark.parametrize("simulative, anchor, error, message", [
    (True, ["topLeft", 0, 0], ValueError, "anchor 必须是 ('anchor_name', offset_x, offset_y)"),
    (True, ("topLeft", 0), ValueError, "anchor 必须是 ('anchor_name', offset_x, offset_y)"),
    (True, ("centre", 0, 0), ValueError, "不支持的 anchor 名称: centre"),
    (False, ("random", 0, 0), ValueError, "无效的锚点名: random"),
    (False, (), ValueError, "not enough values to unpack (expected 3, got 0)"),
    (False, 5, TypeError, "cannot unpack non-iterable int object"),
], ids=["real-list", "real-two", "real-unknown", "driver-random", "driver-empty", "driver-number"])
def test_refused_anchors_click_nothing(driver, page, simulative, anchor, error, message):
    el = page.find_element("id", "top-button")
    with pytest.raises(error) as caught:
        el.click(simulative=simulative, anchor=anchor, keys=["shift"], delay_after=0)
    assert str(caught.value) == message
    assert events(driver, "mousedown", timeout=0.3) == [] and events(driver, "keydown", timeout=0) == []


def test_a_list_anchor_serves_the_driver_and_an_empty_one_the_real_mouse(driver, page):
    el = page.find_element("id", "top-button")
    el.click(anchor=["topLeft", 2, 9], delay_after=0)
    left, top, width, height = rect_of(driver, el)
    (first,) = events(driver, "click")
    assert_near(first, left + 2, top + 9)
    clear_log(driver)
    # The real-mouse path scrolls the element into view first.
    el.click(simulative=True, anchor=(), delay_after=0)
    left, top, width, height = rect_of(driver, el)
    (second,) = events(driver, "click")
    assert_near(second, left + width / 2, top + height / 2)


# ---- typing ----

def field_value(driver, el):
    return el.get_value()


@pytest.mark.parametrize("path", ["top", "deep"])
def test_input_text_replaces_or_appends_the_exact_text(driver, page, path):
    el = page.find_element("id", "field" if path == "top" else "deep-field")
    assert el.input_text("héllo wörld", append=True) is el
    assert el.get_value() == ("start: héllo wörld" if path == "top" else "héllo wörld")
    assert el.input_text("new — text ✓") is el and el.get_value() == "new — text ✓"


def test_clipboard_input(driver, page):
    el = page.find_element("id", "field")
    assert el.clipboard_input("ünïcode «text»", append=True, delay_after=0) is el
    assert el.get_value() == "start: ünïcode «text»"
    # The copy went through the desktop's clipboard, where another program reads it.
    assert pyperclip.paste() == "start: ünïcode «text»"
    deep = page.find_element("id", "deep-field")
    assert deep.clipboard_input("it's \"quoted\"\\", delay_after=0) is deep
    assert deep.get_value() == "it's \"quoted\"\\"


# ---- elements out of view, edges between pixels ----

def scroll_offsets(driver, el):
    """The scroll offsets of the top document and of each frame on the element's path."""
    driver.switch_to.default_content()
    offsets = [driver.execute_script("return [scrollX, scrollY]")]
    for xpath in el.iframe_path:
        driver.switch_to.frame(driver.find_element("xpath", xpath))
        offsets.append(driver.execute_script("return [scrollX, scrollY]"))
    driver.switch_to.default_content()
    return offsets


@pytest.mark.parametrize("page_name", ["scroll.html", "scroll.html?low=1"], ids=["frames-in-view", "frames-below"])
def test_a_driver_click_brings_the_element_into_view_in_every_frame(driver, open_page, page_name):
    """The box lies below the fold of a frame taller than the view of the frame around it (and, for
    "frames-below", that frame below the page's fold): the driver's own scrolling leaves a frame's
    corner out of view, and its point lands on the top document, or outside the page."""
    el = open_page(page_name, "Scroll").find_element("id", "deep-box")
    assert el.iframe_path == ["(//iframe)[1]", "(//iframe)[1]"]
    assert el.click(delay_after=0) is None
    assert el.is_checked() is True
    assert driver.execute_script("return window.log") == []


def test_a_driver_click_on_an_element_in_view_scrolls_nothing(driver, open_page):
    el = open_page("scroll.html", "Scroll").find_element("id", "deep-box")
    # Each frame scrolled part of the way: the inner frame's corner and the box in view.
    for offset in (400, 200):
        driver.switch_to.frame(driver.find_element("xpath", "(//iframe)[1]"))
        driver.execute_script("scrollTo(0, arguments[0])", offset)
    driver.switch_to.default_content()
    assert el.click(delay_after=0) is None
    assert el.is_checked() is True
    assert scroll_offsets(driver, el) == [[0, 0], [0, 400], [0, 200]]


@pytest.mark.parametrize("anchor", [("topCenter", 0, 0), ("middleLeft", 0, 0), ("topLeft", 0, 0)])
def test_a_real_click_on_an_edge_between_pixels_aims_inside_the_element(driver, open_page, monkeypatch, anchor):
    """The frame's corner and the button's lie at fractional pixels, and the driver's location
    rounds the button's: a point on the button's top or left edge is taken on the button's side,
    never on the pixel before it (the browser's own hit test forgives that pixel at a ratio of 1,
    so the point is checked against the box the page reports)."""
    el = open_page("edge.html", "Edge").find_element("id", "edge-button")
    frame_left, frame_top = driver.execute_script(
        "var r = document.getElementById('frame').getBoundingClientRect(); return [r.left, r.top]")
    left, top, width, height = rect_of(driver, el)
    moves = []
    monkeypatch.setattr(pyautogui, "moveTo", lambda x, y, **kwargs: moves.append((x, y)))
    monkeypatch.setattr(pyautogui, "click", lambda **kwargs: None)
    el.click(simulative=True, anchor=anchor, delay_after=0)
    page_left, page_top, _, _ = web.get_render_window_position("Edge")
    ((x, y),) = moves
    box_left, box_top = page_left + frame_left + left, page_top + frame_top + top
    assert box_left <= x < box_left + width and box_top <= y < box_top + height, (x, y, box_left, box_top)
