import subprocess
import time

import pytest

from robokit import dialog
from support.pyrun import run_python
from support.tkdrive import click, close, read, wait, x_window, xprop, xwininfo

SETS = [
    ("ok", [("确定", "ok")]),
    ("okcancel", [("确定", "ok"), ("取消", "cancel")]),
    ("yesno", [("是", "yes"), ("否", "no")]),
    ("yesnocancel", [("是", "yes"), ("否", "no"), ("取消", "cancel")]),
]


def button_row(root, path):
    """Captions of the box's buttons, left to right."""
    frame = root.nametowidget(path).winfo_children()[0]
    row = frame.winfo_children()[1]
    return [b.cget("text") for b in row.pack_slaves()]


@pytest.mark.parametrize("button, choices", SETS)
def test_each_button_answers_its_value(tk_driver, button, choices):
    for caption, value in choices:
        captions = read(button_row)
        tk_driver.script(captions, click(caption))
        assert dialog.show_message_box("t", "m", button=button) == value
        assert captions.values == [[c for c, _ in choices]]


def test_issue_yesnocancel_no(tk_driver):
    tk_driver.script(click("否"))
    assert dialog.show_message_box("t", "m", button="yesnocancel") == "no"


def look(root, path):
    window = root.nametowidget(path)
    frame = window.winfo_children()[0]
    label, row = frame.winfo_children()
    wrapper = x_window(root, path)
    return {
        "title": window.title(), "size": (window.winfo_width(), window.winfo_height()),
        "x size": (xwininfo(wrapper)["Width"], xwininfo(wrapper)["Height"]),
        "hints": xprop(wrapper, "WM_NORMAL_HINTS"), "state": xprop(wrapper, "_NET_WM_STATE"),
        "resizable": window.resizable(), "backgrounds": {window.cget("bg"), frame.cget("bg"), label.cget("bg"),
                                                          row.cget("bg")},
        "text": label.cget("text"), "anchor": label.cget("anchor"), "justify": label.cget("justify"),
        "font": label.cget("font"), "label pad": label.pack_info()["pady"], "frame pad": (frame.cget("padx"),
                                                                                        frame.cget("pady")),
        "widths": [b.cget("width") for b in row.winfo_children()],
    }


def test_box_geometry_colours_and_layout(tk_driver):
    seen = read(look)
    tk_driver.script(seen, click("确定"))
    assert dialog.show_message_box("账单", "第一行\n第二行", button="okcancel") == "ok"
    box = seen.values[0]
    assert box["title"] == "账单"
    assert box["size"] == (400, 160) and box["x size"] == ("400", "160")
    assert "program specified minimum size: 300 by 120" in box["hints"]
    assert "_NET_WM_STATE_ABOVE" in box["state"]
    assert box["resizable"] == (True, True)
    assert box["backgrounds"] == {"#f8f8f8"}
    assert box["text"] == "第一行\n第二行" and box["anchor"] == "w" and box["justify"] == "left"
    assert box["font"] == "Arial 11"
    assert box["label pad"] in ((0, 10), "0 10") and box["frame pad"] == (20, 20)
    assert box["widths"] == [10, 10]


@pytest.mark.parametrize("default_button, expected", [(None, "cancel"), ("", "cancel"), ("ok", "ok"),
                                                      ("later", "later")])
def test_zero_timeout_shows_nothing(tk_driver, default_button, expected):
    assert dialog.show_message_box("t", "m", timeout=0, default_button=default_button) == expected
    # Its root was made and destroyed without its event loop ever running (nothing was shown).
    assert len(tk_driver.roots) == 1


@pytest.mark.parametrize("timeout", [1.5, 1])
def test_timeout_answers_the_default_button(tk_driver, timeout):
    started = time.monotonic()
    assert dialog.show_message_box("t", "m", button="ok", timeout=timeout, default_button="yes") == "yes"
    assert time.monotonic() - started >= timeout - 0.05


def test_timeout_without_default_button_waits_for_the_user(tk_driver):
    tk_driver.script(wait(0.6), click("是"))
    assert dialog.show_message_box("t", "m", button="yesno", timeout=0.2) == "yes"


@pytest.mark.parametrize("button, timeout, default_button", [("ok", -1, None), ("OK", -1, None),
                                                             ("ok", 5, "ok")])
def test_window_manager_close_answers_none(tk_driver, button, timeout, default_button):
    buttons = read(lambda root, path: len(button_row(root, path)))
    tk_driver.script(buttons, close())
    assert dialog.show_message_box("t", "m", button=button, timeout=timeout, default_button=default_button) is None
    assert buttons.values == [0 if button == "OK" else 1]


def test_box_without_buttons_ends_by_its_timeout(tk_driver):
    assert dialog.show_message_box("t", "m", button="none", timeout=0.3, default_button="x") == "x"


def test_failing_box_leaves_no_window(tk_driver):
    with pytest.raises(TypeError):
        dialog.show_message_box("t", "m", timeout=None)
    assert len(tk_driver.roots) == 1  # and the fixture checks that it is gone


def standard_box(root, path):
    return root.tk.call("wm", "title", path), str(root.tk.call(path + ".msg", "cget", "-text"))


def test_alert_shows_title_and_message(tk_driver):
    seen = read(standard_box, title="注意")
    tk_driver.script(seen, click("OK"))
    assert dialog.show_alert("已完成", "注意") is None
    assert seen.values == [("注意", "已完成")]
    tk_driver.script(click("OK"))
    assert dialog.show_alert("已完成") is None


@pytest.mark.parametrize("steps, expected", [([click("OK")], True), ([click("Cancel")], False),
                                             ([close("请确认")], False)])
def test_confirm(tk_driver, steps, expected):
    seen = read(standard_box, title="请确认")
    tk_driver.script(seen, *steps)
    assert dialog.show_confirm("继续吗") is expected
    assert seen.values == [("请确认", "继续吗")]


def test_workbook_dialog_is_a_placeholder(tk_driver):
    assert dialog.show_workbook_dialog("t", "m") is None
    assert tk_driver.roots == []
    with pytest.raises(TypeError):
        dialog.show_workbook_dialog("t")


def test_module_surface():
    import tkinter, threading, datetime
    from tkinter import messagebox, filedialog, ttk
    assert dialog.__doc__ == "\n调取各类对话框，实现与Ornivo机器人的交互。如消息对话框、自定义对话框\n"
    assert dialog.__all__ == ["show_alert", "show_confirm", "show_custom_dialog", "show_message_box",
                              "show_workbook_dialog", "show_notification"]
    assert (dialog.tk, dialog.messagebox, dialog.filedialog, dialog.ttk, dialog.threading, dialog.datetime) == (
        tkinter, messagebox, filedialog, ttk, threading, datetime)
    assert "CustomDialog" not in dialog.__all__ and dialog.CustomDialog.__module__ == "robokit.dialog"
    import inspect
    assert str(inspect.signature(dialog.show_message_box)) == \
        "(title, message, button='ok', timeout=-1, default_button=None)"
    assert str(inspect.signature(dialog.show_alert)) == "(message, title='提示')"
    assert str(inspect.signature(dialog.show_confirm)) == "(message, title='请确认')"
    assert str(inspect.signature(dialog.show_notification)) == \
        "(message, placement='rightbottom', level='info', timeout=3)"
    assert dialog.show_notification.__doc__ == (
        "\n    打开消息通知框\n    :param message:消息通知框的通知内容\n"
        "    :param placement:通知消息在屏幕上的显示位置，可以在屏幕顶部（top）、屏幕底部（bottom）和屏幕右下角（rightbottom）显示。"
        "若不填，则默认在屏幕右下角显示\n"
        "    :param level:通知消息的消息级别，默认为信息级别（info），除 信息 外还可以设置 警告（warning）和 错误（error）\n"
        "    :param timeout:通知消息框显示时长。若不填，则默认显示3秒\n    :return:\n")
    for name in dialog.__all__:
        assert ":return:" in getattr(dialog, name).__doc__


def test_import_opens_nothing(desktop):
    run_python("""
        import threading, tkinter
        import robokit.dialog
        assert threading.active_count() == 1, threading.enumerate()
        assert tkinter._default_root is None
    """)
