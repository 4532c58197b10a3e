"""Child controls (Edit, Button) of a foreign dialog through win32gui's messages."""
import ctypes

import pytest

from robokit.winshim import pywintypes, win32con, win32gui

CONTROLS = [
    {"class": "Edit", "text": "old text"},
    {"children": [  # an untagged panel holding two more controls
        {"class": "Button", "text": "打开(&O)"},
        {"class": "Edit", "text": ""},
    ]},
    {"class": "Button", "text": "取消"},
]


@pytest.fixture
def dialog(file_dialog):
    return file_dialog(CONTROLS)


def children(hwnd):
    found = []
    win32gui.EnumChildWindows(hwnd, lambda child, extra: found.append(child), None)
    return found


def read_text(hwnd):
    """WM_GETTEXTLENGTH, then WM_GETTEXT into a buffer of two bytes a character."""
    length = win32gui.SendMessage(hwnd, win32con.WM_GETTEXTLENGTH) + 1
    buffer = win32gui.PyMakeBuffer(length * 2)
    win32gui.SendMessage(hwnd, win32con.WM_GETTEXT, length, buffer)
    return buffer[:length * 2].tobytes().decode("utf-16", "ignore").strip("\x00")


def test_the_dialog_is_found_by_title_and_its_controls_depth_first(dialog):
    assert win32gui.FindWindow(None, "打开") == dialog.handle
    assert children(dialog.handle) == dialog.controls
    classes = [win32gui.GetClassName(c) for c in dialog.controls]
    assert classes == ["Edit", "", "Button", "Edit", "Button"]
    assert [win32gui.GetWindowText(c) for c in dialog.controls] == ["old text", "", "打开(&O)", "", "取消"]
    # As on Windows, a parent of 0 stands for EnumWindows: top-level windows, no controls.
    top_level = children(0)
    assert dialog.handle in top_level and not set(dialog.controls) & set(top_level)


def test_text_messages_read_and_replace_a_controls_text(dialog):
    edit = dialog.controls[0]
    assert win32gui.SendMessage(edit, win32con.WM_GETTEXTLENGTH) == len("old text")
    assert read_text(edit) == "old text"
    path = "C:\\Users\\机器人\\a b&c%d.txt"
    assert win32gui.SendMessage(edit, win32con.WM_SETTEXT, 0, path) == 1
    assert dialog.wait_for("text", control=edit)["text"] == path
    assert read_text(edit) == path
    assert read_text(dialog.controls[3]) == ""  # the other edit keeps its text


@pytest.mark.parametrize("target, before", [(lambda d: d.controls[0], "old text"), (lambda d: d.handle, "打开")],
                         ids=["control", "title"])
def test_wm_settext_that_the_server_refuses_fails_and_leaves_the_text(dialog, target, before):
    # Longer than an X request may be, so the server never sets it.
    hwnd = target(dialog)
    with pytest.raises(pywintypes.error) as refused:
        win32gui.SendMessage(hwnd, win32con.WM_SETTEXT, 0, "a" * (40 << 20))
    assert refused.value.winerror == 8 and refused.value.funcname == "SendMessage"
    assert read_text(hwnd) == before
    # The connection goes on serving.
    assert win32gui.SendMessage(hwnd, win32con.WM_SETTEXT, 0, "new") == 1 and read_text(hwnd) == "new"


@pytest.mark.parametrize("capacity, copied, text", [(100, 5, "ab😀c"), (4, 3, "ab\ud83d"), (1, 0, ""), (0, 0, "")])
def test_wm_gettext_copies_at_most_the_capacity_with_its_nul(dialog, capacity, copied, text):
    edit = dialog.controls[0]
    win32gui.SendMessage(edit, win32con.WM_SETTEXT, 0, "ab😀c")
    buffer = win32gui.PyMakeBuffer(200)
    assert win32gui.SendMessage(edit, win32con.WM_GETTEXT, capacity, buffer) == copied
    units = buffer.tobytes()
    assert units[:2 * copied].decode("utf-16-le", "surrogatepass") == text
    if capacity:
        assert units[2 * copied:2 * copied + 2] == b"\0\0"


def test_wm_gettext_fills_a_ctypes_unicode_buffer(dialog):
    edit = dialog.controls[0]
    length = win32gui.SendMessage(edit, win32con.WM_GETTEXTLENGTH)
    buffer = ctypes.create_unicode_buffer(length + 1)
    assert win32gui.SendMessage(edit, win32con.WM_GETTEXT, length + 1, buffer) == length
    assert buffer.value == "old text"


def test_bm_click_returns_once_the_program_has_handled_the_click(dialog):
    edit, button = dialog.controls[0], dialog.controls[2]
    win32gui.SendMessage(edit, win32con.WM_SETTEXT, 0, "/tmp/file.txt")
    assert win32gui.SendMessage(button, win32con.BM_CLICK, 0, 0) == 0
    # The program reports a click before acknowledging it: stopped right after the answer, it
    # can write nothing more, yet its report is in the pipe.
    dialog.proc.send_signal(19)  # SIGSTOP
    try:
        click = dialog.wait_for("click", timeout=3)
    finally:
        dialog.proc.send_signal(18)  # SIGCONT
    assert click == {"event": "click", "control": button, "text": "打开(&O)", "edits": ["/tmp/file.txt", ""]}


def test_bm_click_on_a_control_that_is_no_button_does_nothing(dialog):
    assert win32gui.SendMessage(dialog.controls[0], win32con.BM_CLICK, 0, 0) == 0
    assert all(e["event"] != "click" for e in dialog.reported())


def test_bm_click_that_nobody_answers_times_out(dialog):
    dialog.proc.send_signal(19)  # SIGSTOP: the program can no longer answer
    try:
        with pytest.raises(pywintypes.error) as failed:
            win32gui.SendMessage(dialog.controls[4], win32con.BM_CLICK, 0, 0)
        assert failed.value.args[:2] == (1460, "SendMessage")
    finally:
        dialog.proc.send_signal(18)  # SIGCONT


def test_wm_close_asks_the_dialog_to_close(dialog):
    win32gui.PostMessage(dialog.handle, win32con.WM_CLOSE, 0, 0)
    dialog.wait_for("close")
    assert dialog.exited()
    assert win32gui.IsWindow(dialog.handle) == 0
    assert win32gui.FindWindow(None, "打开") == 0


def test_messages_the_stand_in_does_not_carry_out_are_refused(dialog):
    with pytest.raises(NotImplementedError, match="message 274"):
        win32gui.SendMessage(dialog.handle, 0x0112, 0, 0)  # WM_SYSCOMMAND
    with pytest.raises(NotImplementedError, match="raw address"):
        win32gui.SendMessage(dialog.controls[0], win32con.WM_GETTEXT, 10, 12345678)
