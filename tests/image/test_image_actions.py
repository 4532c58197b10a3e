"""The waits, hover, click and double click of robokit.image, call by call: captures are pictures
made in the test, the clock is a fake one, and the input library, the key events and the window
rectangle are recorders in the module's namespace."""
import numpy as np
import pytest

import robokit.image as image

VK_CONTROL, VK_MENU, VK_SHIFT, VK_LWIN, KEYUP = 0x11, 0x12, 0x10, 0x5B, 0x2


def textured(seed, width=40, height=40):
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)


def picture(*placed, size=(300, 200)):
    """A textured picture with each (pattern, (x, y)) pasted in."""
    haystack = textured(1000, *size)
    for pattern, (x, y) in placed:
        haystack[y:y + pattern.shape[0], x:x + pattern.shape[1]] = pattern
    return haystack


class Given:
    def __init__(self, needle):
        self.needle = needle

    def load_image(self):
        return self.needle


A, B, C = Given(textured(1)), Given(textured(2)), Given(textured(3))


class Clock:
    """Stands in for the module's `time`: sleeping advances it; each capture may cost time too."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def time(self):
        return self.now

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds


class Desktop:
    """Records, in one list, the pointer, button, key and window-rectangle calls the module makes."""

    def __init__(self, fail_on=None):
        self.calls = []
        self.fail_on = fail_on
        self.failure = RuntimeError("input failed")

    def recorder(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, *args) if not kwargs else (name, args, kwargs))
            if name == self.fail_on:
                raise self.failure
            if name == "GetWindowRect":
                return (100, 50, 500, 350)
        return call


class Namespace:
    def __init__(self, desktop, *names):
        for name in names:
            setattr(self, name, desktop.recorder(name))


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(image, "time", clock)
    return clock


@pytest.fixture
def desk(monkeypatch):
    desk = Desktop()
    monkeypatch.setattr(image, "pyautogui", Namespace(desk, "moveTo", "click", "rightClick", "doubleClick"))
    monkeypatch.setattr(image, "win32api", Namespace(desk, "keybd_event"))
    monkeypatch.setattr(image, "win32gui", Namespace(desk, "GetWindowRect"))
    return desk


class Screens:
    """Captures for an Image: each poll takes the next picture (the last one repeats), costing
    `cost` seconds of the clock."""

    def __init__(self, clock, pictures, cost=0.0):
        self.clock, self.pictures, self.cost = clock, list(pictures), cost
        self.taken = []

    def __call__(self, *hwnd):
        self.taken.append(hwnd)
        if self.clock is not None:
            self.clock.now += self.cost
        return self.pictures[min(len(self.taken), len(self.pictures)) - 1]


def robot(screens):
    img = image.Image()
    img._get_screen_image = screens
    img._get_window_image = screens
    return img


# ---- waits ----

@pytest.mark.parametrize("method", ["wait_appear", "wait_disappear"])
@pytest.mark.parametrize("timeout", [0, -1, 0.0])
def test_no_time_means_no_capture(clock, method, timeout):
    screens = Screens(clock, [picture((A.needle, (0, 0)))])
    assert getattr(robot(screens), method)(A, timeout=timeout) is False
    assert screens.taken == [] and clock.sleeps == []


def test_one_poll_then_the_pause_then_false(clock):
    screens = Screens(clock, [picture()])
    assert robot(screens).wait_appear(A, timeout=0.3) is False
    assert len(screens.taken) == 1 and clock.sleeps == [0.5]


def test_a_visible_image_is_seen_at_once(clock):
    screens = Screens(clock, [picture((A.needle, (10, 10)))])
    assert robot(screens).wait_appear(A) is True
    assert len(screens.taken) == 1 and clock.sleeps == []


def test_every_poll_captures_anew_until_the_image_shows(clock):
    screens = Screens(clock, [picture(), picture(), picture((A.needle, (50, 60)))])
    assert robot(screens).wait_appear([A], timeout=5) is True
    assert len(screens.taken) == 3 and clock.sleeps == [0.5, 0.5]


def test_a_poll_begun_before_the_time_out_still_counts(clock):
    screens = Screens(clock, [picture(), picture((A.needle, (0, 0)))], cost=0.4)
    assert robot(screens).wait_appear(A, timeout=0.95) is True   # second poll starts at 0.9, ends at 1.3
    assert clock.sleeps == [0.5]


def test_a_wait_that_runs_out_ends_at_the_first_test_beyond_it(clock):
    screens = Screens(clock, [picture()], cost=0.1)
    assert robot(screens).wait_appear(A, timeout=2) is False
    assert len(screens.taken) == 4 and clock.now - 1000.0 == pytest.approx(2.4)


# Two selectors, A on the screen and B not.
@pytest.mark.parametrize("method, wait_all, result, polls", [
    ("wait_appear", False, True, 1),
    ("wait_appear", True, False, 3),
    ("wait_disappear", False, False, 3),
    ("wait_disappear", True, True, 1),
])
def test_wait_all_with_one_selector_shown_and_one_absent(clock, method, wait_all, result, polls):
    screens = Screens(clock, [picture((A.needle, (20, 20)))])
    assert getattr(robot(screens), method)([A, B], wait_all, 1.2) is result
    assert len(screens.taken) == polls


def test_disappearing(clock):
    shown = picture((A.needle, (20, 20)))
    screens = Screens(clock, [shown, shown, picture()])
    assert robot(screens).wait_disappear(A, timeout=5) is True
    assert len(screens.taken) == 3


@pytest.mark.parametrize("method, appear", [("wait_appear_from_window", True), ("wait_disappear_from_window", False)])
def test_window_waits_capture_the_window_at_every_poll(clock, method, appear):
    screens = Screens(clock, [picture((A.needle, (5, 5))) if not appear else picture(),
                              picture((A.needle, (5, 5))) if appear else picture()])
    assert getattr(robot(screens), method)(0x2a0001, A, timeout=3) is True
    assert screens.taken == [(0x2a0001,), (0x2a0001,)]


def test_errors_end_a_wait(clock):
    screens = Screens(clock, [picture()])
    with pytest.raises(ValueError, match="^图像 'gone' 不在图像库中$"):
        robot(screens).wait_disappear("gone", timeout=5)
    assert clock.sleeps == []


def test_the_real_clock_and_pause(monkeypatch):
    """Without the fake clock: the module sleeps through time.sleep, 0.5 s a pause."""
    import time
    sleeps = []
    monkeypatch.setattr(time, "sleep", sleeps.append)
    assert robot(Screens(None, [picture()])).wait_appear(A, timeout=0.05) is False
    assert sleeps and set(sleeps) == {0.5}


# ---- hover ----

def test_hover_moves_to_the_first_match_in_list_order(desk):
    haystack = picture((B.needle, (10, 20)), (C.needle, (200, 100)))
    robot(Screens(None, [haystack])).hover([A, B, C])
    assert desk.calls == [("moveTo", 30, 40)]


def test_hover_with_an_anchor(desk):
    haystack = picture((A.needle, (10, 20)))
    robot(Screens(None, [haystack])).hover(A, ("bottomRight", -1, -1))
    assert desk.calls == [("moveTo", 49, 59)]


def test_hover_on_window_adds_the_window_origin_read_after_the_search(desk):
    screens = Screens(None, [picture((A.needle, (0, 0)))])
    robot(screens).hover_on_window(77, A, ("topLeft", 10, 20))
    assert screens.taken == [(77,)]
    assert desk.calls == [("GetWindowRect", 77), ("moveTo", 110, 70)]


@pytest.mark.parametrize("action, args", [
    ("hover", ()), ("hover_on_window", (5,)), ("click", ()), ("click_on_window", (5,)),
    ("dblclick", ()), ("dblclick_on_window", (5,))])
def test_nothing_found_moves_and_presses_nothing(desk, action, args):
    img = robot(Screens(None, [picture()]))
    with pytest.raises(Exception) as raised:
        getattr(img, action)(*args, [A, B])
    assert type(raised.value) is Exception and str(raised.value) == "未找到匹配的图像"
    assert desk.calls == []


# ---- clicks ----

@pytest.fixture
def shown():
    """An Image whose screen shows A with its top-left at (100, 60): its centre is (120, 80)."""
    return robot(Screens(None, [picture((A.needle, (100, 60)))]))


@pytest.mark.parametrize("keys, code", [
    ("ctrl", VK_CONTROL), ("CTRL", VK_CONTROL), ("Ctrl", VK_CONTROL),
    ("alt", VK_MENU), ("Shift", VK_SHIFT), ("WIN", VK_LWIN)])
def test_a_modifier_is_held_around_the_click(desk, shown, keys, code):
    assert shown.click(A, keys=keys) is None
    assert desk.calls == [("moveTo", 120, 80), ("keybd_event", code, 0, 0, 0), ("click",),
                          ("keybd_event", code, 0, KEYUP, 0)]


@pytest.mark.parametrize("keys", ["none", "", "control", "lwin", "NONE"])
def test_other_key_names_hold_nothing(desk, shown, keys):
    shown.click(A, keys=keys)
    assert desk.calls == [("moveTo", 120, 80), ("click",)]


@pytest.mark.parametrize("button, call", [("left", "click"), ("LEFT", "click"), ("right", "rightClick"),
                                          ("RIGHT", "rightClick"), ("Right", "rightClick")])
def test_buttons(desk, shown, button, call):
    shown.click(A, "topLeft", button)
    assert desk.calls == [("moveTo", 100, 60), (call,)]


@pytest.mark.parametrize("move_mouse", [True, False, None])
def test_move_mouse_changes_nothing(desk, shown, move_mouse):
    shown.click(A, move_mouse=move_mouse)
    shown.dblclick(A, move_mouse=move_mouse)
    assert desk.calls == [("moveTo", 120, 80), ("click",), ("moveTo", 120, 80), ("doubleClick",)]


@pytest.mark.parametrize("button", ["Middle", "mid\x00dle", "\udc80"])
def test_an_unsupported_button_releases_the_key_and_clicks_nothing(desk, shown, button):
    with pytest.raises(ValueError) as raised:
        shown.click(A, button=button, keys="ctrl")
    assert raised.value.args == ("不支持的按钮类型: " + button,)
    assert desk.calls == [("moveTo", 120, 80), ("keybd_event", VK_CONTROL, 0, 0, 0),
                          ("keybd_event", VK_CONTROL, 0, KEYUP, 0)]


def test_a_failing_click_releases_the_key_before_its_error_arrives(desk, shown):
    desk.fail_on = "rightClick"
    with pytest.raises(RuntimeError) as raised:
        shown.click(A, button="right", keys="shift")
    assert raised.value is desk.failure
    assert desk.calls[-2:] == [("rightClick",), ("keybd_event", VK_SHIFT, 0, KEYUP, 0)]


def test_keys_and_buttons_without_lower(desk, shown):
    with pytest.raises(AttributeError):
        shown.click(A, keys=None)
    assert desk.calls == [("moveTo", 120, 80)]  # after the move, before any key
    desk.calls.clear()
    with pytest.raises(AttributeError):
        shown.click(A, button=3, keys="alt")
    assert desk.calls == [("moveTo", 120, 80), ("keybd_event", VK_MENU, 0, 0, 0),
                          ("keybd_event", VK_MENU, 0, KEYUP, 0)]


def test_a_failing_release_reports_the_button_error_as_its_context(desk, shown, monkeypatch):
    def release(self, key_name):
        raise RuntimeError("release failed")
    monkeypatch.setattr(image.Image, "_release_key", release)
    with pytest.raises(RuntimeError, match="release failed") as raised:
        shown.click(A, button="middle", keys="ctrl")
    assert isinstance(raised.value.__context__, ValueError)
    assert str(raised.value.__context__) == "不支持的按钮类型: middle"


def test_click_on_window(desk):
    img = robot(Screens(None, [picture((A.needle, (0, 10)))]))
    img.click_on_window(9, A, keys="ctrl", button="Right")
    assert desk.calls == [("GetWindowRect", 9), ("moveTo", 120, 80), ("keybd_event", VK_CONTROL, 0, 0, 0),
                          ("rightClick",), ("keybd_event", VK_CONTROL, 0, KEYUP, 0)]


def test_dblclick_on_window(desk):
    img = robot(Screens(None, [picture((A.needle, (0, 10)))]))
    img.dblclick_on_window(9, A, "topLeft")
    assert desk.calls == [("GetWindowRect", 9), ("moveTo", 100, 60), ("doubleClick",)]
    with pytest.raises(TypeError):
        img.dblclick(A, keys="ctrl")


def test_clicks_go_through_the_objects_own_hover(desk):
    seen = []

    class Tracing(image.Image):
        def hover(self, image_selectors, anchor=None):
            seen.append(("hover", image_selectors, anchor))

        def hover_on_window(self, hWnd, image_selectors, anchor=None):
            seen.append(("hover_on_window", hWnd, image_selectors, anchor))

    robot_ = Tracing()
    robot_.click("x", "topLeft", keys="ctrl")
    robot_.dblclick_on_window(4, "y")
    assert seen == [("hover", "x", "topLeft"), ("hover_on_window", 4, "y", None)]
    assert desk.calls == [("keybd_event", VK_CONTROL, 0, 0, 0), ("click",), ("keybd_event", VK_CONTROL, 0, KEYUP, 0),
                          ("doubleClick",)]
