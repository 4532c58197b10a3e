"""Win32Window and the window search against real windows of a foreign process (a Tk program
under openbox on Xvfb)."""
import os
import time

import psutil
import pytest


@pytest.fixture
def window(desktop):
    import robokit.window as window
    return window


TITLE = "测试窗口 Alpha"


def test_find_by_title_and_class(window, tk_window):
    tk = tk_window(title=TITLE, class_name="Robotest")
    w = window.win32.get(TITLE)
    assert isinstance(w, window.Win32Window) and w.handle == tk.handle
    assert window.win32.get("测试窗口 ALPHA", use_wildcard=True).handle == tk.handle   # contained, any case
    assert window.win32.get("测试窗口", use_wildcard=True).handle == tk.handle
    assert window.win32.get("测试窗口") is None                                        # exact by default
    assert window.win32.get("测试窗口 alpha") is None
    assert window.win32.get(TITLE, class_name="Robotest").handle == tk.handle
    assert window.win32.get(TITLE, class_name="robotest") is None
    assert window.Win32Operations.get(TITLE).handle == tk.handle


def test_the_last_match_in_enumeration_order_wins(window, tk_window):
    first = tk_window(title="twin", geometry="200x100+50+50")
    second = tk_window(title="twin", geometry="200x100+400+50")
    order = []
    window.win32gui.EnumWindows(lambda h, _: order.append(h) or True, None)
    expected = [h for h in order if h in (first.handle, second.handle)][-1]
    assert window.win32.get("twin").handle == expected


def test_a_kept_search_callback_still_works_after_get_returned(window, tk_window, monkeypatch):
    tk = tk_window(title=TITLE)
    kept = []
    monkeypatch.setattr(window, "win32gui", type("Gui", (), {
        "EnumWindows": staticmethod(lambda callback, extra: kept.append(callback)),
        "GetWindowText": staticmethod(window.win32gui.GetWindowText),
        "GetClassName": staticmethod(window.win32gui.GetClassName)}))
    assert window.win32.get(TITLE) is None
    import gc
    gc.collect()
    # The call's own frame is gone; what the callback reads must have gone with it only in C++.
    assert kept[0](tk.handle, None) is True and kept[0](tk.handle, None) is True


def test_details(window, tk_window):
    tk = tk_window(title=TITLE, class_name="Robotest", geometry="320x240+60+70")
    w = window.win32.get(TITLE)
    detail = w.get_detail()
    assert list(detail) == ["hwnd", "title", "class_name", "rectangle", "tid", "pid", "process_name",
                            "process_path"]
    assert detail["hwnd"] == tk.handle and detail["title"] == TITLE and detail["class_name"] == "Robotest"
    assert detail["pid"] == tk.pid and detail["tid"] == tk.pid
    assert detail["process_name"] == psutil.Process(tk.pid).name()
    assert detail["process_path"] == psutil.Process(tk.pid).exe()
    left, top, right, bottom = detail["rectangle"]
    assert right > left and bottom > top
    assert w.get_detail("pid") == tk.pid
    with pytest.raises(KeyError) as info:
        w.get_detail("size")
    assert info.value.args[0] == ("Unsupported operation: size.Support operation: hwnd, title, class_name, "
                                  "rectangle, tid, pid, process_name, process_path")
    with pytest.raises(KeyError) as info:
        w.get_detail("\udcff")     # a lone surrogate is quoted whole
    assert info.value.args[0].startswith("Unsupported operation: \udcff.Support operation: hwnd, ")
    assert w._get_process_name() == detail["process_name"]


def test_details_of_a_window_whose_process_is_gone(window, tk_window, monkeypatch):
    tk = tk_window(title=TITLE)
    w = window.Win32Window(tk.handle)

    def gone(pid):
        raise psutil.NoSuchProcess(pid)
    monkeypatch.setattr(window.psutil, "Process", gone)
    detail = w.get_detail()
    assert (detail["process_name"], detail["process_path"]) == (None, None)
    assert list(detail)[-2:] == ["process_name", "process_path"]
    assert w._get_process_name() == ""


def test_move_and_resize_read_back_at_once(window, tk_window):
    tk_window(title=TITLE, geometry="300x200+100+100")
    w = window.win32.get(TITLE)
    w.move(50, 60)
    assert w.get_detail("rectangle")[:2] == (50, 60)
    w.resize(400, 300)
    left, top, right, bottom = w.get_detail("rectangle")
    assert (left, top, right - left, bottom - top) == (50, 60, 400, 300)
    w.move()
    assert w.get_detail("rectangle")[:2] == (0, 0)


def test_show_states(window, tk_window):
    from support.desktop_programs import map_state
    tk = tk_window(title=TITLE, geometry="300x200+100+100")
    w = window.Win32Window(tk.handle)
    normal = w.get_detail("rectangle")
    w.set_state("hide")
    assert map_state(tk.handle) == "IsUnMapped"
    w.set_state("show")
    assert map_state(tk.handle) == "IsViewable"
    w.set_state("maximize")
    maxed = w.get_detail("rectangle")
    assert maxed[2] - maxed[0] > normal[2] - normal[0]
    w.set_state("restore")
    assert w.get_detail("rectangle") == normal
    w.set_state("minimize")
    assert map_state(tk.handle) == "IsUnMapped"
    w.activate()
    assert map_state(tk.handle) == "IsViewable" and w.is_active()
    with pytest.raises(ValueError) as info:
        w.set_state("Hide")
    assert str(info.value) == "Unsupported flag: Hide.Support flag: hide, show, minimize, maximize, restore"
    with pytest.raises(ValueError) as info:
        w.set_state("\udcff")
    assert info.value.args == ("Unsupported flag: \udcff.Support flag: hide, show, minimize, maximize, restore",)


def test_activation_and_focus(window, tk_window):
    a = window.Win32Window(tk_window(title="first", geometry="200x150+50+50").handle)
    b = window.Win32Window(tk_window(title="second", geometry="200x150+400+50").handle)
    a.activate()
    assert a.is_active() is True and b.is_active() is False
    assert a.wait_active(2) is True and a.wait_focus(2) is True
    assert window.win32.get_by_handle().handle == a.handle
    b.activate()
    assert a.wait_focusout(2) is True
    assert b.wait_focusout(0.3) is False
    with pytest.raises(window.UIAError) as info:
        a.wait_active(0.3)
    assert info.value.args == ("等待窗口激活超时",) and str(info.value) == "等待窗口激活超时"
    with pytest.raises(window.UIAError):
        b.wait_active(0)           # a time-out of zero tests nothing
    assert b.wait_focusout(0) is False


def test_close_and_wait_close(window, tk_window):
    tk = tk_window(title=TITLE, close="later")
    w = window.win32.get(TITLE)
    started = time.monotonic()
    assert w.close() is None
    assert window.win32.exists(w)              # close only asks
    assert w.wait_close(3) is True
    assert time.monotonic() - started < 3
    assert not window.win32.exists(w) and w.is_active() is False
    with pytest.raises(ValueError, match="^Invalid window handle$"):
        window.Win32Window(w.handle)
    with pytest.raises(window.UIAError, match="等待窗口存在超时"):
        w.wait_exists(0.3)
    assert tk.exited()


def test_a_refused_close_times_out(window, tk_window):
    w = window.Win32Window(tk_window(title=TITLE, close="refuse").handle)
    w.close()
    with pytest.raises(window.UIAError, match="^等待窗口关闭超时$"):
        w.wait_close(0.5)
    assert w.wait_exists(1) is True


def test_element_placeholders_and_wait_timing(window, tk_window):
    w = window.Win32Window(tk_window(title=TITLE).handle)
    assert w.find("x") is None and w.find_all("x") == [] and w.find_all("x") is not w.find_all("x")
    assert w.contains_element("x") is False
    assert w.wait_disappear("x", 5) is True
    started = time.monotonic()
    with pytest.raises(window.UIAError, match="^等待元素出现超时$"):
        w.wait_appear("x", 0.5)
    assert 0.5 <= time.monotonic() - started < 1.5
    with pytest.raises(window.UIAError, match="^等待元素消失超时$"):
        w.wait_disappear("x", 0)


def test_waits_go_through_the_object(window, tk_window):
    handle = tk_window(title=TITLE).handle

    class Always(window.Win32Window):
        def _check_element_exists(self, selector):
            return True

        def is_active(self):
            return True
    w = Always(handle)
    assert w.wait_appear("x", 1) is True and w.contains_element("x") is True
    assert w.wait_active(1) is True and w.wait_focus(1) is True
    assert w.wait_focusout(0.3) is False


def test_lookups(window, tk_window):
    assert window.Win32Window.__doc__ is None and window.UIAError.__doc__ == "自定义UI自动化异常"
    assert window.__doc__ == "\n对win32窗口进行各类操作，如激活、最大/最小化、显示/隐藏\n"
    with pytest.raises(ValueError, match="^Invalid window handle$"):
        window.Win32Window(0)
    assert window.win32.get_by_handle(0) is None
    desktop = window.win32.get_desktop()
    assert desktop.handle == window.win32gui.GetDesktopWindow()
    assert window.win32.get_by_selector("anything") is None
    assert window.win32.exists(None) is False
    w = window.Win32Window(tk_window(title=TITLE).handle)
    assert window.win32.exists(w) == window.win32gui.IsWindow(w.handle)
    w.handle = 255
    assert repr(w) == "<Win32Window(handle=0xff)>"


# ---- the real pointer and keyboard ----

@pytest.fixture
def focused(window, tk_window):
    tk = tk_window(title=TITLE, geometry="400x300+200+150")
    w = window.Win32Window(tk.handle)
    w.activate()
    assert w.wait_active(3)
    return tk, w


def test_click_with_a_held_key_reaches_the_window(window, focused):
    tk, w = focused
    left, top, right, bottom = w.get_detail("rectangle")
    x, y = (left + right) // 2, (top + bottom) // 2
    window.win32.mouse_move(x, y, delay_after=0)
    assert window.win32.get_mouse_position() == (x, y)
    assert window.win32.get_mouse_position("currentactivatedwindow") == (x - left, y - top)
    assert window.win32.get_mouse_position("currentActivatedWindow") == (x, y)
    window.win32.mouse_click(keys="ctrl", delay_after=0)
    event = tk.wait_for("button")
    assert (event["button"], event["x_root"], event["y_root"], event["control"]) == (1, x, y, True)
    window.win32.mouse_click(delay_after=0)
    assert tk.wait_for("button")["control"] is False      # the key was released
    window.win32.mouse_wheel("up", 2, delay_after=0)
    assert [tk.wait_for("wheel")["direction"] for _ in range(2)] == ["up", "up"]


def test_move_relative_to_the_active_window(window, focused):
    _, w = focused
    left, top, _, _ = w.get_detail("rectangle")
    window.win32.mouse_move(10, 20, relative_to="currentActivatedWindow", delay_after=0)
    assert window.win32.get_mouse_position() == (left + 10, top + 20)
    window.win32.mouse_move(10, 20, relative_to="currentactivatedwindow", delay_after=0)
    assert window.win32.get_mouse_position() == (10, 20)


def test_jittered_move_ends_on_the_target(window, focused, monkeypatch):
    monkeypatch.setattr(window.Win32Operations, "_manual_motion", False)
    window.win32.manual_motion_on()
    try:
        window.win32.mouse_move(640, 500, delay_after=0)
    finally:
        window.win32.manual_motion_off()
    assert window.win32.get_mouse_position() == (640, 500)


@pytest.mark.parametrize("hardware", [False, True])
def test_typing_into_the_window(window, focused, hardware):
    from support.desktop_programs import frame_extents
    tk, w = focused
    left, top, right, _ = w.get_detail("rectangle")
    client_top = top + frame_extents(tk.handle)[2]
    window.win32.mouse_move((left + right) // 2, client_top + 8, delay_after=0)   # into the entry
    window.win32.mouse_click(delay_after=0)
    window.win32.send_keys("Hi, robot 42!", send_key_delay=5, hardware_driver_input=hardware, delay_after=0)
    tk.wait_for("text", text="Hi, robot 42!")


@pytest.mark.parametrize("text, error, message", [
    ("aé", ValueError, "cannot type 'é' with key events"),
    # a lone surrogate (from an undecodable file name) is no character at all
    ("a\udcff", UnicodeEncodeError, "can't encode character '\\udcff' in position 1: surrogates not allowed"),
])
def test_key_event_typing_refuses_what_no_key_types(window, focused, text, error, message):
    tk, _ = focused
    with pytest.raises(error) as refused:
        window.win32.send_keys(text, hardware_driver_input=True, delay_after=0)
    assert message in str(refused.value)
    if error is UnicodeEncodeError:
        assert refused.value.object == text
    assert not [e for e in tk.reported() if e["event"] in ("key", "text")]


def test_minimize_all_shows_the_desktop(window, focused):
    from support.desktop_programs import map_state
    tk, _ = focused
    window.win32.minimize_all()
    deadline = time.monotonic() + 3
    while map_state(tk.handle) != "IsUnMapped" and time.monotonic() < deadline:
        time.sleep(0.05)
    assert map_state(tk.handle) == "IsUnMapped"
