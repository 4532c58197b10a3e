import datetime
import re
import time
import tkinter

import pytest

from robokit import dialog
from support.tkdrive import alive, click, close, fill, read, toggle, wait


@pytest.fixture
def made(monkeypatch):
    """Every CustomDialog that show_custom_dialog makes (looked up in the module at call time)."""
    made = []

    class Recorded(dialog.CustomDialog):
        def __init__(self, root, settings):
            super().__init__(root, settings)
            made.append(self)

    monkeypatch.setattr(dialog, "CustomDialog", Recorded)
    return made


def form(*editors, **settings):
    return dict(settings, settings={"editors": list(editors)})


OPTIONS = [{"display": "北京", "value": "bj"}, {"display": "上海", "value": "sh"}, {"display": "又北京", "value": "bj"}]

INITIAL = [
    ({"type": "TextBox", "label": "t1", "value": 42, "nullText": "hint"}, "42"),
    ({"type": "TextBox", "label": "t2", "value": "", "nullText": "hint"}, "hint"),
    ({"type": "TextBox", "label": "t3"}, ""),
    ({"type": "Password", "label": "p", "value": "s3cret"}, "s3cret"),
    ({"type": "TextArea", "label": "a1", "value": "line 1\nline 2"}, "line 1\nline 2"),
    ({"type": "TextArea", "label": "a2", "nullText": "note"}, "note"),
    ({"type": "Number", "label": "n1", "value": 7, "nullText": "9"}, 7.0),
    ({"type": "Number", "label": "n2", "nullText": "9"}, None),
    ({"type": "CheckBox", "label": "c1", "value": "no"}, True),
    ({"type": "CheckBox", "label": "c2", "value": 0}, False),
    ({"type": "Select", "label": "s1", "value": "bj", "options": OPTIONS}, "又北京"),
    ({"type": "Select", "label": "s2", "value": "gz", "options": OPTIONS}, ""),
    ({"type": "Select", "label": "s3", "value": 0, "options": [{"display": "零", "value": 0}]}, ""),
    ({"type": "Date", "label": "d1", "value": "2024-02-30"}, "2024-02-30"),
    ({"type": "File", "label": "f1", "value": "/ignored", "nullText": "/tmp/in.txt"}, "/tmp/in.txt"),
    ({"type": "File", "label": "f2", "value": "/ignored"}, ""),
    ({"type": "Slider", "label": "u1"}, None),
    ({"label": "u2"}, None),
    ({"type": "TextBox", "label": "", "value": "empty label"}, "empty label"),
]


def test_zero_timeout_confirms_every_initial_value(tk_driver, made):
    editors = [e for e, _ in INITIAL] + [{"type": "Date", "label": "d2"}, {"type": "TextBox", "value": "no label"}]
    result = dialog.show_custom_dialog(form(*editors, timeout=0))
    box = made[0]
    assert box.timed_out is True
    expected = {e["label"]: v for e, v in INITIAL}
    expected["d2"] = datetime.date.today().strftime("%Y-%m-%d")
    (unlabelled,) = [k for k in result if k.startswith("field_")]
    assert re.fullmatch(r"field_\d+", unlabelled) and unlabelled == f"field_{id(box.controls[-1][1])}"
    assert result.pop(unlabelled) == "no label"
    assert result == expected and list(result) == list(expected)
    assert [pair[0] for pair in box.controls] == editors and box.result is result


def shown(root, path):
    """Captions and controls of the form, top to bottom."""
    top = root.nametowidget(path)
    frame = top.pack_slaves()[0]
    out = []
    for w in frame.pack_slaves():
        out.append((w.winfo_class(), w.cget("text") if "text" in w.keys() else None))
    out.append(("confirm", top.pack_slaves()[1].cget("text")))
    return out


def test_user_fills_and_confirms(tk_driver, made):
    editors = [
        {"type": "TextBox", "label": "姓名", "nullText": "请输入"},
        {"type": "Password", "label": "密码"},
        {"type": "TextArea", "label": "备注"},
        {"type": "CheckBox", "label": "同意"},
        {"type": "Select", "label": "城市", "options": OPTIONS},
        {"type": "Select", "label": "城市2", "options": OPTIONS},
        {"type": "Unknown", "label": "其他"},
        {"type": "File", "label": "文件"},
    ] + [{"type": "Number", "label": f"n{i}"} for i in range(4)]
    layout = read(shown, title="登记")
    tk_driver.script(layout, fill("姓名", "张三"), fill("密码", "p@ss"), fill("备注", "a\nb\n"),
                     toggle("同意"), fill("城市", "深圳"), fill("城市2", "上海"),
                     fill("n0", "abc"), fill("n1", ""), fill("n2", " 12 "), fill("n3", "1e3"), click("提交"))
    result = dialog.show_custom_dialog(form(*editors, dialog_title="登记", default_btn="提交", timeout=-1))
    assert result == {"姓名": "张三", "密码": "p@ss", "备注": "a\nb\n", "同意": True, "城市": "深圳", "城市2": "上海",
                      "其他": None, "文件": "", "n0": None, "n1": None, "n2": 12.0, "n3": 1000.0}
    assert made[0].timed_out is False
    assert layout.values[0] == [
        ("Label", "姓名"), ("Entry", None), ("Label", "密码"), ("Entry", None), ("Label", "备注"), ("Text", None),
        ("Label", "同意"), ("Checkbutton", "同意"), ("Label", "城市"), ("TCombobox", None), ("Label", "城市2"),
        ("TCombobox", None), ("Label", "其他"), ("Label", "未知控件类型: Unknown"), ("Label", "文件"),
        ("Entry", None), ("Button", "浏览"),
        *[x for i in range(4) for x in (("Label", f"n{i}"), ("Entry", None))],
        ("confirm", "提交")]


def grabbed(root, path):
    top = root.nametowidget(path)
    return str(top.grab_current()) == str(top), top.cget("bg"), top.attributes("-topmost")


@pytest.mark.parametrize("default_btn", [None, ""])
def test_confirm_caption_defaults(tk_driver, default_btn):
    state = read(grabbed, title="")
    tk_driver.script(state, click("确定"))
    assert dialog.show_custom_dialog({"default_btn": default_btn}) == {}
    assert state.values[0][0] is True and state.values[0][2] == 0


def test_window_manager_close_returns_empty(tk_driver, made):
    tk_driver.script(close("表单"))
    editors = [{"type": "TextBox", "label": "a", "value": "x"}]
    assert dialog.show_custom_dialog(form(*editors, dialog_title="表单", timeout=30)) == {}
    assert made[0].timed_out is False


def test_timeout_confirms_what_the_user_typed(tk_driver, made):
    tk_driver.script(fill("a", "typed"))
    started = time.monotonic()
    result = dialog.show_custom_dialog(form({"type": "TextBox", "label": "a"}, dialog_title="x", timeout=1.5))
    assert time.monotonic() - started >= 1.45
    assert result == {"a": "typed"} and made[0].timed_out is True


def test_no_timeout_waits_for_the_user(tk_driver, made):
    tk_driver.script(wait(0.5), click("确定"))
    assert dialog.show_custom_dialog(form({"type": "CheckBox", "label": "c"})) == {"c": False}
    assert made[0].timed_out is False


@pytest.fixture
def own_root(desktop):
    """A caller's own Tk root, the parent that CustomDialog can be given directly."""
    root = tkinter.Tk()
    root.withdraw()
    yield root
    root.destroy()


def run_loop(root, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        root.update()
        time.sleep(0.01)


def test_confirm_before_timeout_then_timer_time(own_root):
    box = dialog.CustomDialog(own_root, form({"type": "TextBox", "label": "a", "value": "v"}, timeout=0.3))
    assert (box.result, box.dialog, box.timeout, box.default_btn, box.timed_out) == ({}, None, 0.3, None, False)
    own_root.after(50, box._on_confirm)
    assert box.show() == {"a": "v"}
    box.result["a"] = "kept"
    run_loop(own_root, 0.6)
    assert box.timed_out is False and box.result == {"a": "kept"}


def test_show_again_updates_the_same_result(own_root):
    settings = form({"type": "TextBox", "label": "a", "value": "1"}, timeout=0)
    box = dialog.CustomDialog(own_root, settings)
    first = box.show()
    settings["settings"]["editors"] = [{"type": "TextBox", "label": "b", "value": "2"}]
    settings["timeout"] = -1  # read once, at construction
    assert box.show() is first and first == {"a": "1", "b": "2"}
    assert len(box.controls) == 1


@pytest.mark.parametrize("settings, error", [
    (form({"type": "Select", "label": "s", "options": [{"display": "a"}]}, timeout=0), KeyError),
    (form({"type": "Select", "label": "s", "options": [{"value": 1}]}, timeout=0), KeyError),
    (form({"type": "TextBox", "label": "a"}, timeout="soon"), TypeError),
    (form({"type": "TextBox", "label": "a"}, timeout=None), TypeError),
    (form("TextBox", timeout=0), AttributeError),
])
def test_failed_form_is_destroyed(own_root, settings, error):
    with pytest.raises(error):
        dialog.CustomDialog(own_root, settings).show()
    assert own_root.winfo_children() == [] and own_root.grab_current() is None


def test_failed_form_leaves_no_hidden_root(tk_driver):
    with pytest.raises(KeyError):
        dialog.show_custom_dialog(form({"type": "Select", "options": [{"display": "a"}]}))
    assert len(tk_driver.roots) == 1  # the fixture checks it is gone


# An editor whose label is a list: reading the controls into the result fails (a list is no key).
UNHASHABLE = {"type": "TextBox", "label": ["a"], "value": "v"}


@pytest.mark.parametrize("timeout, steps", [(0, []), (-1, [click("确定")])], ids=["time-out", "confirm button"])
def test_failing_confirmation_reaches_the_caller_and_the_form_goes(tk_driver, made, timeout, steps):
    # The last step, never done, bounds the test should the form stay up: the driver gives up on it
    # and destroys the root.
    tk_driver.script(*steps, wait(30))
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        dialog.show_custom_dialog(form(UNHASHABLE, dialog_title="x", timeout=timeout))
    assert not alive(made[0].dialog)  # the fixture checks the root is gone too


def test_failing_confirmation_on_the_callers_root(own_root):
    # Should the form stay up, it goes after 10 s and show returns.
    bound = own_root.after(10000, lambda: [w.destroy() for w in own_root.winfo_children()])
    try:
        with pytest.raises(TypeError, match="unhashable type: 'list'"):
            dialog.CustomDialog(own_root, form(UNHASHABLE, timeout=0)).show()
    finally:
        own_root.after_cancel(bound)
    assert own_root.winfo_children() == [] and own_root.grab_current() is None


class Chooser:
    """Stands in for tkinter.filedialog: records which chooser was opened, with what."""

    def __init__(self, answer):
        self.answer, self.calls = answer, []

    def __getattr__(self, name):
        def choose(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.answer
        return choose


@pytest.mark.parametrize("kind, chooser", [(None, "askopenfilename"), ("OpenFile", "askopenfilename"),
                                           ("SaveFile", "asksaveasfilename"), ("SelectFolder", "askdirectory"),
                                           ("openfile", None)])
def test_browse_opens_the_chooser_of_its_kind(tk_driver, monkeypatch, kind, chooser):
    fake = Chooser("/data/报表.xlsx")
    monkeypatch.setattr(dialog, "filedialog", fake)
    editor = {"type": "File", "label": "f", "nullText": "/old"}
    if kind:
        editor["kind"] = kind
    tk_driver.script(click("浏览"), click("确定"))
    result = dialog.show_custom_dialog(form(editor, dialog_title="x"))
    assert fake.calls == ([(chooser, (), {})] if chooser else [])
    assert result == {"f": "/data/报表.xlsx" if chooser else ""}


def test_cancelled_real_chooser_empties_the_entry(tk_driver):
    tk_driver.script(click("浏览"), click("Cancel"), click("确定"))
    result = dialog.show_custom_dialog(form({"type": "File", "label": "f", "nullText": "/old"}, dialog_title="x"))
    assert result == {"f": ""}
