"""robokit.upload against the fake file-open dialog, a second process on the test desktop that
reports every text and click it receives."""
import inspect
import types

import pytest

import robokit.upload as upload
from robokit.winshim import pywintypes, win32con, win32gui

STANDARD = [
    {"class": "Edit", "text": "旧的路径"},
    {"children": [  # an untagged panel: its controls are descendants, not children, of the dialog
        {"class": "Button", "text": "打开(&O)"},
        {"class": "Edit", "text": ""},
    ]},
    {"class": "Button", "text": "取消"},
]


def settle(dialog):
    """Everything the dialog reported until now: it reports its close last."""
    win32gui.PostMessage(dialog.handle, win32con.WM_CLOSE, 0, 0)
    dialog.wait_for("close")
    return dialog.events


def clicks(events):
    return [(e["control"], e["text"], e["edits"]) for e in events if e["event"] == "click"]


@pytest.fixture
def report_file(tmp_path):
    path = tmp_path / "报告 2024.xlsx"
    path.write_bytes(b"PK")
    return path


@pytest.mark.parametrize("as_text", [True, False], ids=["str", "Path"])
def test_the_path_lands_in_the_first_edit_and_the_open_button_is_clicked_once(file_dialog, report_file, as_text):
    dialog = file_dialog(STANDARD)
    first_edit, _, open_button, second_edit, cancel = dialog.controls
    assert upload.upload_file_dialog(str(report_file) if as_text else report_file) is None
    events = settle(dialog)
    texts = [(e["control"], e["text"]) for e in events if e["event"] == "text"]
    assert texts == [(first_edit, str(report_file))]
    # The click comes after the path is in place, and the other Edit keeps its text.
    assert clicks(events) == [(open_button, "打开(&O)", [str(report_file), ""])]
    assert cancel not in [e.get("control") for e in events if e["event"] == "click"]
    assert second_edit not in [e.get("control") for e in events if e["event"] == "text"]


@pytest.mark.parametrize("controls, clicked", [
    # every button whose caption holds 打开 is clicked, in enumeration order
    ([{"class": "Edit"}, {"class": "Button", "text": "打开(&O)"}, {"class": "Button", "text": "以只读方式打开"},
      {"class": "Button", "text": "取消"}], ["打开(&O)", "以只读方式打开"]),
    # no such button: the path is written and nothing is clicked
    ([{"class": "Edit"}, {"class": "Button", "text": "Open"}, {"class": "Button", "text": "取消"}], []),
    # class names match in any letter case; a Static holding 打开 is no button
    ([{"class": "EDIT"}, {"class": "Static", "text": "打开"}, {"class": "BUTTON", "text": "打开"}], ["打开"]),
], ids=["two-open-buttons", "no-open-button", "letter-case"])
def test_buttons_clicked(file_dialog, controls, clicked):
    dialog = file_dialog(controls)
    upload.upload_file_dialog("/tmp/a b.txt")
    events = settle(dialog)
    assert [text for _, text, _ in clicks(events)] == clicked
    assert [(e["control"], e["text"]) for e in events if e["event"] == "text"] == [(dialog.controls[0], "/tmp/a b.txt")]


def test_the_title_picks_the_dialog(file_dialog):
    dialog = file_dialog(STANDARD, title="选择要上传的文件")
    upload.upload_file_dialog("/tmp/x.txt", window_title="选择要上传的文件")
    assert [text for _, text, _ in clicks(settle(dialog))] == ["打开(&O)"]


def test_without_a_dialog_it_prints_and_returns(desktop, capsys):
    assert upload.upload_file_dialog("/tmp/x.txt", window_title="没有这个对话框") is None
    assert capsys.readouterr().out == "未找到窗口\n"


def test_a_dialog_without_an_edit_raises_index_error_and_clicks_nothing(file_dialog):
    dialog = file_dialog([{"children": [{"class": "Button", "text": "打开(&O)"}]}, {"class": "Button", "text": "取消"}])
    with pytest.raises(IndexError):
        upload.upload_file_dialog("/tmp/x.txt")
    assert [e for e in settle(dialog) if e["event"] in ("text", "click")] == []


class Recorder:
    """win32gui as the module sees it, recording every call on the way to the real one."""

    def __init__(self, real):
        self.real, self.calls = real, []

    def __getattr__(self, name):
        def call(*args):
            self.calls.append((name, *args))
            return getattr(self.real, name)(*args)
        return call


def test_the_calls_and_messages_it_sends(file_dialog, monkeypatch, report_file):
    dialog = file_dialog(STANDARD)
    recorder = Recorder(win32gui)
    monkeypatch.setattr(upload, "win32gui", recorder)
    upload.upload_file_dialog(report_file)
    first_edit, _, open_button, _, cancel = dialog.controls
    sent = [call for call in recorder.calls if call[0] != "GetClassName"]
    assert sent[0] == ("FindWindow", None, "打开")
    assert sent[1][:2] == ("EnumChildWindows", dialog.handle) and sent[1][3] is None
    assert sent[2:] == [
        ("SendMessage", first_edit, win32con.WM_SETTEXT, 0, str(report_file)),
        ("GetWindowText", open_button), ("SendMessage", open_button, win32con.BM_CLICK, 0, 0),
        ("GetWindowText", cancel),
    ]
    # Every descendant's class was read once.
    assert [call[1] for call in recorder.calls if call[0] == "GetClassName"] == dialog.controls


def test_a_platform_error_propagates_unchanged(monkeypatch):
    class Refused(Exception):
        pass

    def find_window(class_name, title):
        raise Refused(class_name, title)

    monkeypatch.setattr(upload, "win32gui", types.SimpleNamespace(FindWindow=find_window))
    with pytest.raises(Refused) as failed:
        upload.upload_file_dialog("/tmp/x.txt")
    assert failed.value.args == (None, "打开")


@pytest.mark.parametrize("keys, expected", [
    (["edit"], lambda c: {"edit": [c[0], c[3]]}),
    (["edit", "button"], lambda c: {"edit": [c[0], c[3]], "button": [c[2], c[4]]}),
    # a key with a capital letter never matches the lower-cased class name
    (["Edit", "button"], lambda c: {"Edit": [], "button": [c[2], c[4]]}),
], ids=["edit-only", "both", "capital-key"])
def test_enum_child_windows_fills_the_table_by_lower_case_class(file_dialog, keys, expected):
    dialog = file_dialog(STANDARD)
    table = {key: [] for key in keys}
    assert upload.enum_child_windows(dialog.handle, table) is None
    assert table == expected(dialog.controls)


@pytest.mark.parametrize("text", ["", "/home/机器人/报告 2024.xlsx", "ab😀c"])
def test_get_edit_text(file_dialog, text):
    dialog = file_dialog([{"class": "Edit", "text": text}])
    assert upload.get_edit_text(dialog.controls[0]) == text


def test_find_window_by_title_gives_the_lookup_unchanged(file_dialog):
    dialog = file_dialog(STANDARD)
    assert upload.find_window_by_title("打开") == dialog.handle
    assert upload.find_window_by_title("没有这个对话框") == 0


def test_the_module_surface():
    assert upload.__doc__ == "\n处理上传文件对话框\n"
    names = ["find_window_by_title", "enum_child_windows", "get_edit_text", "upload_file_dialog"]
    assert all(getattr(upload, name).__doc__ is None for name in names)
    # The two platform modules are all it imports.
    assert {n for n in vars(upload) if not n.startswith("__")} == {*names, "win32gui", "win32con"}
    assert (upload.win32gui, upload.win32con) == (win32gui, win32con)
    assert str(inspect.signature(upload.upload_file_dialog)) == "(filepath, window_title='打开')"


def test_a_path_the_server_refuses_raises_and_clicks_nothing(file_dialog):
    # Longer than an X request may be: the server refuses the property, the edit keeps its text.
    dialog = file_dialog(STANDARD)
    with pytest.raises(pywintypes.error) as refused:
        upload.upload_file_dialog("/tmp/" + "a" * (40 << 20))
    assert refused.value.args == (8, "SendMessage", "Not enough memory resources are available to process this command.")
    assert upload.get_edit_text(dialog.controls[0]) == "旧的路径"
    assert [e for e in settle(dialog) if e["event"] in ("text", "click")] == []
