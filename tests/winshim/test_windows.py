"""Top-level windows through the win32gui / win32process stand-ins, against real Tk windows."""
import subprocess
import time

import pytest

from robokit.winshim import pywintypes, win32con, win32gui, win32process
from support.desktop_programs import client_size, frame_extents, map_state, xprop, xprop_root

TITLE = "测试窗口 Alpha"


def top_level_windows():
    found = []
    win32gui.EnumWindows(lambda hwnd, extra: extra.append(hwnd), found)
    return found


def test_enumeration_finds_the_fixture_with_its_details(tk_window):
    window = tk_window(title=TITLE, class_name="Alphafixture", geometry="300x200+100+120")
    assert window.handle in top_level_windows()
    assert win32gui.GetWindowText(window.handle) == TITLE
    assert win32gui.GetClassName(window.handle) == "Alphafixture"
    assert win32process.GetWindowThreadProcessId(window.handle) == (window.proc.pid, window.proc.pid)
    left, right, top, bottom = frame_extents(window.handle)
    assert win32gui.GetWindowRect(window.handle) == (100, 120, 100 + left + 300 + right, 120 + top + 200 + bottom)
    assert win32gui.IsWindow(window.handle) == 1
    assert win32gui.FindWindow(None, TITLE) == window.handle
    assert win32gui.FindWindow("alphafixture", "测试窗口 ALPHA") == window.handle  # no regard to letter case
    assert win32gui.FindWindow(None, "no such window") == 0
    assert win32gui.FindWindow("NoSuchClass", TITLE) == 0


def test_enumeration_lists_the_top_of_the_stack_first(tk_window):
    older = tk_window(title="older")
    newer = tk_window(title="newer")
    order = top_level_windows()
    assert order.index(newer.handle) < order.index(older.handle)
    win32gui.SetForegroundWindow(older.handle)
    order = top_level_windows()
    assert order.index(older.handle) < order.index(newer.handle)


def test_enumeration_callback_controls_the_walk(tk_window):
    tk_window()
    seen = []

    def stop_at_first(hwnd, extra):
        seen.append(hwnd)
        return False

    # pywin32 reports a callback that stops EnumWindows as the call failing with error 0.
    with pytest.raises(pywintypes.error) as failed:
        win32gui.EnumWindows(stop_at_first, None)
    assert failed.value.winerror == 0 and failed.value.funcname == "EnumWindows" and len(seen) == 1

    def broken(hwnd, extra):
        raise KeyError("from the callback")

    with pytest.raises(KeyError, match="from the callback"):
        win32gui.EnumWindows(broken, None)


def test_set_window_pos_takes_effect_before_it_returns(tk_window):
    window = tk_window(geometry="300x200+100+100")
    h = window.handle
    win32gui.SetWindowPos(h, win32con.HWND_TOP, 210, 130, 420, 330, win32con.SWP_NOZORDER)
    assert win32gui.GetWindowRect(h) == (210, 130, 630, 460)
    win32gui.SetWindowPos(h, win32con.HWND_TOP, 50, 40, 0, 0, win32con.SWP_NOSIZE | win32con.SWP_NOZORDER)
    assert win32gui.GetWindowRect(h) == (50, 40, 470, 370)
    win32gui.SetWindowPos(h, win32con.HWND_TOP, 0, 0, 250, 180, win32con.SWP_NOMOVE | win32con.SWP_NOZORDER)
    assert win32gui.GetWindowRect(h) == (50, 40, 300, 220)
    # The client inside the frame got what the decorations leave of the outer size.
    left, right, top, bottom = frame_extents(h)
    assert client_size(h) == (250 - left - right, 180 - top - bottom)


def test_set_window_pos_below_the_minimum_size_answers_with_what_the_window_got(tk_window):
    window = tk_window(geometry="300x200+100+100")
    started = time.monotonic()
    win32gui.SetWindowPos(window.handle, win32con.HWND_TOP, 0, 0, 1, 1, win32con.SWP_NOMOVE | win32con.SWP_NOZORDER)
    # The window manager keeps the frame at its minimum; the call does not wait out its bound for
    # a size that will never come.
    assert time.monotonic() - started < 1.5
    left, top, right, bottom = win32gui.GetWindowRect(window.handle)
    assert (left, top) == (100, 100) and 1 < right - left < 300 and 1 < bottom - top < 200


def wm_state(handle):
    out = xprop(handle, "WM_STATE", "_NET_WM_STATE")
    state = "Withdrawn"
    for name in ("Normal", "Iconic"):
        if f"window state: {name}" in out:
            state = name
    maximized = "_NET_WM_STATE_MAXIMIZED_VERT" in out and "_NET_WM_STATE_MAXIMIZED_HORZ" in out
    return state, maximized


def test_show_states_take_effect_before_the_call_returns(tk_window):
    window = tk_window(geometry="300x200+100+100")
    h = window.handle
    normal = win32gui.GetWindowRect(h)

    assert win32gui.ShowWindow(h, win32con.SW_MINIMIZE) == 1
    assert wm_state(h) == ("Iconic", False)
    assert win32gui.ShowWindow(h, win32con.SW_RESTORE) == 1
    assert wm_state(h) == ("Normal", False) and map_state(h) == "IsViewable"
    assert win32gui.GetWindowRect(h) == normal

    assert win32gui.ShowWindow(h, win32con.SW_MAXIMIZE) == 1
    assert wm_state(h) == ("Normal", True)
    assert win32gui.GetWindowRect(h) == (0, 0, 1280, 1024)
    win32gui.ShowWindow(h, win32con.SW_RESTORE)
    assert wm_state(h) == ("Normal", False)
    assert win32gui.GetWindowRect(h) == normal

    assert win32gui.ShowWindow(h, win32con.SW_HIDE) == 1
    assert map_state(h) == "IsUnMapped"
    # A hidden window is still a window, and still a top-level one.
    assert win32gui.IsWindow(h) == 1 and h in top_level_windows()
    assert win32gui.GetWindowText(h) == "fixture"
    assert win32gui.ShowWindow(h, win32con.SW_HIDE) == 0
    assert win32gui.ShowWindow(h, win32con.SW_SHOW) == 0
    assert map_state(h) == "IsViewable" and wm_state(h) == ("Normal", False)
    assert win32gui.GetWindowRect(h) == normal


def test_set_foreground_window_makes_it_the_foreground_one(tk_window):
    first = tk_window(title="first")
    second = tk_window(title="second")
    for window in (first, second, first):
        win32gui.SetForegroundWindow(window.handle)
        assert win32gui.GetForegroundWindow() == window.handle
        assert xprop_root("_NET_ACTIVE_WINDOW").split()[-1] == hex(window.handle)


@pytest.mark.parametrize("send", [
    lambda h: win32gui.PostMessage(h, win32con.WM_CLOSE, 0, 0),
    lambda h: win32gui.SendMessage(h, win32con.WM_CLOSE, 0, 0),
], ids=["PostMessage", "SendMessage"])
def test_wm_close_closes_a_window_that_accepts(tk_window, send):
    window = tk_window(close="accept")
    send(window.handle)
    window.wait_for("close", accepted=True)
    assert window.exited()
    assert win32gui.IsWindow(window.handle) == 0


def test_wm_close_leaves_a_window_that_refuses(tk_window):
    window = tk_window(close="refuse")
    win32gui.PostMessage(window.handle, win32con.WM_CLOSE, 0, 0)
    window.wait_for("close", accepted=False)
    assert win32gui.IsWindow(window.handle) == 1


@pytest.fixture
def stale_handle(tk_window):
    """The handle of a window that has been destroyed."""
    window = tk_window()
    win32gui.PostMessage(window.handle, win32con.WM_CLOSE, 0, 0)
    assert window.exited()
    return window.handle


@pytest.mark.parametrize("call, funcname", [
    (lambda h: win32gui.GetWindowRect(h), "GetWindowRect"),
    (lambda h: win32gui.GetClassName(h), "GetClassName"),
    (lambda h: win32gui.SetWindowPos(h, 0, 0, 0, 10, 10, win32con.SWP_NOZORDER), "SetWindowPos"),
    (lambda h: win32gui.SetForegroundWindow(h), "SetForegroundWindow"),
    (lambda h: win32gui.PostMessage(h, win32con.WM_CLOSE, 0, 0), "PostMessage"),
])
def test_a_stale_handle_raises_invalid_window_handle(stale_handle, call, funcname):
    with pytest.raises(pywintypes.error) as failed:
        call(stale_handle)
    assert failed.value.args == (1400, funcname, "Invalid window handle.")
    assert (failed.value.winerror, failed.value.funcname) == (1400, funcname)


@pytest.mark.parametrize("call, answer", [
    (lambda h: win32gui.IsWindow(h), 0),
    (lambda h: win32gui.GetWindowText(h), ""),
    (lambda h: win32gui.ShowWindow(h, win32con.SW_SHOW), 0),
    (lambda h: win32gui.SendMessage(h, win32con.WM_GETTEXTLENGTH), 0),
    (lambda h: win32process.GetWindowThreadProcessId(h), (0, 0)),
])
def test_a_stale_handle_answers_as_windows_does(stale_handle, call, answer):
    assert call(stale_handle) == answer


@pytest.mark.parametrize("handle", [0, None, 2**40, -5])
def test_handles_that_name_no_window(desktop, handle):
    assert win32gui.IsWindow(handle) == 0
    with pytest.raises(pywintypes.error):
        win32gui.GetWindowRect(handle)


def test_the_desktop_window_is_the_screen(desktop):
    desktop_window = win32gui.GetDesktopWindow()
    assert win32gui.IsWindow(desktop_window) == 1
    assert win32gui.GetWindowRect(desktop_window) == (0, 0, 1280, 1024)
    assert desktop_window not in top_level_windows()


def test_the_connection_follows_display_and_survives_a_server_that_went(desktop, tk_window, monkeypatch):
    from support.processes import XServer

    window = tk_window(title="on the test desktop")
    other = XServer(size="640x480x24")
    try:
        monkeypatch.setenv("DISPLAY", other.display)
        assert win32gui.GetWindowRect(win32gui.GetDesktopWindow()) == (0, 0, 640, 480)
        assert win32gui.FindWindow(None, "on the test desktop") == 0
    finally:
        other.stop()
    monkeypatch.setenv("DISPLAY", desktop.display)
    assert win32gui.FindWindow(None, "on the test desktop") == window.handle
    assert win32gui.GetWindowRect(win32gui.GetDesktopWindow()) == (0, 0, 1280, 1024)


# ---- a careless or hostile caller ----

def frame_of(handle):
    """The window manager's frame around a client, as xwininfo reads the tree: the client's
    ancestor right below the root."""
    def parent(window):
        out = subprocess.run(["xwininfo", "-children", "-id", str(window)], capture_output=True, text=True,
                             check=True).stdout
        line = next(l for l in out.splitlines() if "Parent window id:" in l)
        return int(line.split(":", 1)[1].split()[0], 16), "(the root window)" in line

    window = handle
    while True:
        up, is_root = parent(window)
        if is_root:
            return window
        window = up


@pytest.mark.parametrize("send", [
    lambda h: win32gui.PostMessage(h, win32con.WM_CLOSE, 0, 0),
    lambda h: win32gui.SendMessage(h, win32con.WM_CLOSE, 0, 0),
], ids=["PostMessage", "SendMessage"])
@pytest.mark.parametrize("target", ["frame", "window manager", "desktop"])
def test_wm_close_refuses_windows_of_no_program(tk_window, send, target):
    window = tk_window(close="accept")
    frame = frame_of(window.handle)
    check = int(xprop_root("_NET_SUPPORTING_WM_CHECK").split()[-1], 16)
    handle = {"frame": frame, "window manager": check,
              "desktop": win32gui.GetDesktopWindow()}[target]
    assert handle != window.handle
    with pytest.raises(pywintypes.error) as failed:
        send(handle)
    assert failed.value.winerror == 1400
    # Nothing was destroyed: the program lives in its frame, and the window manager still runs.
    assert not window.exited(timeout=0.5) and win32gui.IsWindow(window.handle) == 1
    assert frame != window.handle and frame_of(window.handle) == frame
    assert win32gui.IsWindow(check) == 1


@pytest.mark.parametrize("x, y, cx, cy", [(2**32 + 300, 0, 10, 10), (0, -2**31 - 1, 10, 10),
                                          (0, 0, 2**31, 10), (0, 0, 10, 2**64)])
def test_positions_outside_the_c_int_range_overflow(tk_window, x, y, cx, cy):
    window = tk_window()
    before = win32gui.GetWindowRect(window.handle)
    with pytest.raises(OverflowError):
        win32gui.SetWindowPos(window.handle, win32con.HWND_TOP, x, y, cx, cy, win32con.SWP_NOZORDER)
    with pytest.raises(OverflowError):
        win32gui.ShowWindow(window.handle, 2**32 + win32con.SW_HIDE)
    assert win32gui.GetWindowRect(window.handle) == before and map_state(window.handle) == "IsViewable"


def test_a_refused_maximize_answers_as_windows_does(tk_window):
    dialog = tk_window(geometry="300x200+100+100", fixed=True)
    before = win32gui.GetWindowRect(dialog.handle)
    started = time.monotonic()
    assert win32gui.ShowWindow(dialog.handle, win32con.SW_MAXIMIZE) == 1
    assert time.monotonic() - started < 1.5
    assert wm_state(dialog.handle) == ("Normal", False) and win32gui.GetWindowRect(dialog.handle) == before


def test_other_threads_run_while_a_call_waits_for_the_window_manager(desktop):
    import threading

    # The window manager activates none of its own windows: the call waits out its bound.
    refused = int(xprop_root("_NET_SUPPORTING_WM_CHECK").split()[-1], 16)
    ticks, stop = [], threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    try:
        started = time.monotonic()
        with pytest.raises(pywintypes.error) as failed:
            win32gui.SetForegroundWindow(refused)
        ended = time.monotonic()
    finally:
        stop.set()
        counter.join()
    assert failed.value.winerror == 0 and ended - started > 1
    during = [t for t in ticks if started < t < ended]
    assert len(during) > (ended - started) * 100 / 4
