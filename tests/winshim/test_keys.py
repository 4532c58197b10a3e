"""Synthetic key events through the win32api stand-in, received by a real Tk window."""
import pytest

from programs import xlib
from robokit.winshim import win32api, win32con, win32gui
from support.desktop_programs import map_state, xprop_root
from support.processes import wait_for

KEYUP = win32con.KEYEVENTF_KEYUP


@pytest.fixture
def focused(tk_window):
    window = tk_window(geometry="300x200+200+200")
    win32gui.SetForegroundWindow(window.handle)
    return window


@pytest.mark.parametrize("modifier, state", [
    (win32con.VK_CONTROL, "control"),
    (win32con.VK_SHIFT, "shift"),
    (win32con.VK_MENU, "alt"),
])
def test_a_key_with_a_modifier_held_arrives_with_that_state(focused, modifier, state):
    win32api.keybd_event(modifier, 0, 0, 0)
    win32api.keybd_event(ord("S"), 0, 0, 0)
    win32api.keybd_event(ord("S"), 0, KEYUP, 0)
    win32api.keybd_event(modifier, 0, KEYUP, 0)
    event = focused.wait_for("key", keysym="s" if state != "shift" else "S")
    assert event[state] is True
    assert [name for name in ("control", "shift", "alt") if event[name]] == [state]
    # After the release, the next key comes without it.
    win32api.keybd_event(ord("D"), 0, 0, 0)
    win32api.keybd_event(ord("D"), 0, KEYUP, 0)
    assert not focused.wait_for("key", keysym="d")[state]


def test_typed_letters_and_digits_reach_the_focused_window(focused):
    for vk in (ord("A"), ord("B"), ord("7")):
        win32api.keybd_event(vk, 0, 0, 0)
        win32api.keybd_event(vk, 0, KEYUP, 0)
    focused.wait_for("text", text="ab7")


def test_a_key_held_through_the_stand_in_is_down_for_a_click_sent_afterwards(focused):
    # The click comes over another X connection, as an input library's does.
    pointer = xlib.Display()
    left, top, right, bottom = win32gui.GetWindowRect(focused.handle)
    try:
        win32api.keybd_event(win32con.VK_CONTROL, 0, 0, 0)
        pointer.click(left + 150, bottom - 40)
        win32api.keybd_event(win32con.VK_CONTROL, 0, KEYUP, 0)
        pointer.click(left + 150, bottom - 40)
    finally:
        pointer.close()
    assert focused.wait_for("button", button=1)["control"] is True
    assert focused.wait_for("button", button=1)["control"] is False


def test_the_fixture_reports_button_coordinates_and_wheel_turns(focused):
    pointer = xlib.Display()
    left, top, right, bottom = win32gui.GetWindowRect(focused.handle)
    try:
        pointer.click(left + 100, bottom - 30, button=3)
        pointer.click(left + 100, bottom - 30, button=4)
        pointer.click(left + 100, bottom - 30, button=5)
    finally:
        pointer.close()
    assert focused.wait_for("button", button=3)["x_root"] == left + 100
    assert focused.events[-1]["y_root"] == bottom - 30
    focused.wait_for("wheel", direction="up")
    focused.wait_for("wheel", direction="down")


def test_a_virtual_key_without_an_x_key_is_refused(desktop):
    with pytest.raises(NotImplementedError, match="virtual key 124"):
        win32api.keybd_event(124, 0, 0, 0)  # F13


def show_desktop_shortcut():
    for vk, flags in [(91, 0), (68, 0), (68, KEYUP), (91, KEYUP)]:  # Win down, D down, D up, Win up
        win32api.keybd_event(vk, 0, flags, 0)


def test_the_test_desktop_answers_the_show_desktop_shortcut(focused):
    # The window manager reacts to the keys on its own time: wait for it (bounded).
    def showing(value):
        return lambda: xprop_root("_NET_SHOWING_DESKTOP").split()[-1] == value

    show_desktop_shortcut()
    try:
        wait_for(showing("1"), 2, "the desktop to show")
        assert map_state(focused.handle) != "IsViewable"
    finally:
        show_desktop_shortcut()
        wait_for(showing("0"), 2, "the windows to come back")
