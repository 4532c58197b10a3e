"""robokit.daypick: the single-date and range pickers driven in real Tk windows on the test
desktop, and the day lists."""
import datetime
import inspect
import locale
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import tkinter
import types

import pytest

from robokit import daypick
from tkcalendar import Calendar

from support.pyrun import run_python
from support.tkdrive import alive, call_twice_while_server_dies, click, close, read, step

D = datetime.date


# ---- the pickers' widgets ----

def walk(widget):
    for child in widget.winfo_children():
        yield child
        yield from walk(child)


def toplevels(root, title=None):
    return [w for w in walk(root) if isinstance(w, tkinter.Toplevel) and alive(w)
            and (title is None or w.title() == title)]


def calendars(root):
    return [w for w in walk(root) if isinstance(w, Calendar) and alive(w) and w.winfo_viewable()]


def select(*days, seen=None):
    """Selects days in the shown calendars, in creation order (None clears a selection); `seen`
    gets each calendar and its text after the selection."""
    @step(f"select {days}")
    def run(root):
        found = calendars(root)
        if len(found) < len(days):
            return False
        for calendar, day in zip(found, days):
            if day is None:
                calendar.selection_clear()
            else:
                calendar.selection_set(day)
            if seen is not None:
                seen.append((calendar, calendar.get_date()))
        return True
    return run


# ---- day lists ----

@pytest.mark.parametrize("start, end, days", [
    ("2024-02-27", "2024-03-01", ["20240227", "20240228", "20240229", "20240301"]),
    ("2024-03-01", "2024-03-01", ["20240301"]),
    ("2024-03-02", "2024-03-01", []),
    ("2024-3-1", "2024-03-02", ["20240301", "20240302"]),
    ("2023-12-31", "2024-01-01", ["20231231", "20240101"]),
])
def test_get_date_range(start, end, days):
    assert daypick.get_date_range(start, end) == days


@pytest.mark.parametrize("start, end", [("2024/03/01", "2024-03-02"), ("2024-03-01", "20240302"),
                                        ("2024-03-01", ""), (" 2024-03-01", "2024-03-02")])
def test_get_date_range_refuses_other_forms(start, end):
    with pytest.raises(ValueError):
        daypick.get_date_range(start, end)


def test_a_long_day_list_lets_other_threads_run():
    """500,000 days take about a second: a thread ticking every 10 ms meanwhile is never held up
    for long, as it would not be beside the same loop written in Python."""
    gaps, done = [], threading.Event()

    def tick():
        last = time.monotonic()
        while not done.is_set():
            time.sleep(0.01)
            now = time.monotonic()
            gaps.append(now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        days = daypick.get_date_range("1000-01-01", "2368-12-14")
    finally:
        done.set()
        ticker.join()
    assert (len(days), days[0], days[-1]) == (500_000, "10000101", "23681214")
    assert max(gaps) < 0.5


def test_ctrl_c_interrupts_a_long_day_list():
    """SIGINT while the list of all 3.6 million days is being made raises KeyboardInterrupt from
    inside get_date_range, not once it has returned."""
    code = textwrap.dedent("""
        import traceback
        from robokit import daypick
        print("go", flush=True)
        try:
            daypick.get_date_range("0001-01-01", "9999-12-31")
            print("finished")
        except KeyboardInterrupt as e:
            print("interrupted in", traceback.extract_tb(e.__traceback__)[-1].name)
        print("later")
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "go\n"
        time.sleep(1)  # well inside the call, which takes seconds
        os.kill(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out) == (0, "interrupted in get_date_range\nlater\n"), err


# ---- centring ----

class FakeWindow:
    def __init__(self, size, screen):
        (self.width, self.height), (self.screen_width, self.screen_height) = size, screen
        self.calls = []

    def update_idletasks(self):
        self.calls.append("update_idletasks")

    def winfo_width(self):
        return self.width

    def winfo_height(self):
        return self.height

    def winfo_screenwidth(self):
        return self.screen_width

    def winfo_screenheight(self):
        return self.screen_height

    def geometry(self, text):
        self.calls.append(text)


@pytest.mark.parametrize("size, screen, position", [
    ((301, 200), (800, 600), "+250+200"),  # each half is floored before the subtraction
    ((300, 201), (801, 601), "+250+200"),
    ((1000, 700), (800, 600), "+-100+-50"),
])
def test_center_window_sets_the_position_only(size, screen, position):
    window = FakeWindow(size, screen)
    assert daypick.center_window(window) is None
    assert window.calls == ["update_idletasks", position]


# ---- the single-date picker ----

def test_single_picker_choose_a_day(pickers, capsys):
    seen = []
    state = read(lambda root, path: (root.nametowidget(path).title(), root.nametowidget(path).grab_status()))
    pickers.script(state, select(D(2024, 1, 5), seen=seen), click("选择"))
    assert daypick.open_single_calendar() == "2024-01-05"
    assert capsys.readouterr().out == "选择的日期: 2024-01-05T00:00:00\n最终选择的日期: 2024-01-05\n"
    assert seen[0][1] == "2024/1/5"  # the zh_CN short form that the picker reads
    assert state.values == [("选择日期", "local")]
    assert locale.setlocale(locale.LC_ALL) == "zh_CN.UTF-8"  # set, and left so
    assert not alive(pickers.roots[0])


def test_single_picker_closed_by_its_frame_answers_the_selected_day(pickers, capsys):
    pickers.script(select(D(2024, 2, 29)), close("请选择"))
    assert daypick.open_single_calendar("请选择") == "2024-02-29"
    assert capsys.readouterr().out == "最终选择的日期: 2024-02-29\n"


def test_single_picker_choose_without_a_day_keeps_the_window_open(pickers, capsys):
    still_open = read(lambda root, path: len(toplevels(root, "选择日期")))
    pickers.script(select(None), click("选择"), still_open, select(D(2025, 12, 31)), click("选择"))
    assert daypick.open_single_calendar() == "2025-12-31"
    captured = capsys.readouterr()
    assert still_open.values == [1]
    assert "ValueError" in captured.err  # the toolkit reports the failed command
    assert captured.out == "选择的日期: 2025-12-31T00:00:00\n最终选择的日期: 2025-12-31\n"


def test_single_picker_when_the_locale_is_refused(pickers, monkeypatch):
    def refuse(category, name):
        raise locale.Error("unsupported locale setting")

    monkeypatch.setattr(daypick, "locale", types.SimpleNamespace(LC_ALL=locale.LC_ALL, setlocale=refuse))
    with pytest.raises(locale.Error):
        daypick.open_single_calendar()
    # The titled window stays behind with its hidden root; the test cleans them up.
    assert [w.title() for w in toplevels(pickers.roots[0])] == ["选择日期"]
    pickers.roots[0].destroy()


# ---- the range picker ----

def test_range_picker_confirmed_in_reverse_order_exchanges_the_days(pickers, capsys):
    seen = []
    pickers.script(select(D(2024, 3, 10), D(2024, 3, 1), seen=seen), click("确认"))
    assert daypick.open_double_calendar() == ("2024-03-01", "2024-03-10")
    assert capsys.readouterr().out == "选择的日期范围: 2024-03-01 至 2024-03-10\n"
    (start_cal, start_text), (end_cal, end_text) = seen
    assert (start_text, end_text) == ("2024-03-10", "2024-03-01")
    assert (start_cal.selection_get(), end_cal.selection_get()) == (D(2024, 3, 1), D(2024, 3, 10))


@pytest.mark.parametrize("start, end", [(D(2024, 3, 1), D(2024, 3, 1)), (D(2023, 12, 31), D(2024, 1, 2))])
def test_range_picker_in_order(pickers, capsys, start, end):
    pickers.script(select(start, end), click("确认"))
    assert daypick.open_double_calendar() == (start.isoformat(), end.isoformat())
    assert capsys.readouterr().out == f"选择的日期范围: {start.isoformat()} 至 {end.isoformat()}\n"


@pytest.mark.parametrize("way_out", [click("取消"), close("选择日期范围")], ids=["cancel", "window-frame"])
def test_range_picker_left_without_a_choice(pickers, capsys, way_out):
    pickers.script(select(D(2024, 3, 10), D(2024, 3, 1)), way_out)
    assert daypick.open_double_calendar() == (None, None)
    assert capsys.readouterr().out == "未选择日期范围\n"


def test_range_picker_cancel_after_a_failed_confirmation(pickers, capsys, monkeypatch):
    shown = []
    monkeypatch.setattr(daypick, "messagebox", types.SimpleNamespace(showerror=lambda *a: shown.append(a)))
    still_open = read(lambda root, path: len(toplevels(root, "选择日期范围")))
    pickers.script(select(None, D(2024, 3, 1)), click("确认"), still_open, click("取消"))
    assert daypick.open_double_calendar() == (None, None)
    assert shown == [("错误", "无效日期格式: time data '' does not match format '%Y-%m-%d'")]
    assert still_open.values == [1]
    assert capsys.readouterr().out == "未选择日期范围\n"


def test_validation_failure_leaves_the_stored_days(desktop):
    root = tkinter.Tk()
    try:
        picker = daypick.DateRangePicker(root)
        picker.start_cal.selection_set(D(2024, 5, 1))
        picker.end_cal.selection_set(D(2024, 5, 2))
        assert picker._validate_dates() is True
        picker.end_cal.selection_clear()
        errors = []
        daypick.messagebox, saved = types.SimpleNamespace(showerror=lambda *a: errors.append(a)), daypick.messagebox
        try:
            assert picker._validate_dates() is False
        finally:
            daypick.messagebox = saved
        assert picker.get_range() == ("2024-05-01", "2024-05-02") and len(errors) == 1
    finally:
        root.destroy()


def layout(root, path):
    top = root.nametowidget(path)
    main_frame, = top.winfo_children()
    labels = [w for w in main_frame.winfo_children() if w.winfo_class() == "TLabel"]
    cals = calendars(root)
    btn_frame = [w for w in main_frame.winfo_children() if w.winfo_class() == "TFrame"][0]
    grid = lambda w: {k: str(v) for k, v in w.grid_info().items() if k in ("row", "column", "columnspan", "sticky",
                                                                             "padx", "pady")}
    return {
        "size": (top.winfo_width(), top.winfo_height()), "resizable": top.resizable(), "bg": top.cget("bg"),
        "frame": {k: str(v) for k, v in main_frame.pack_info().items() if k in ("fill", "expand", "padx", "pady")},
        "labels": [(w.cget("text"), grid(w)) for w in labels],
        "calendars": [({k: str(c.cget(k)) for k in ("selectmode", "date_pattern", "font", "locale")}, grid(c))
                      for c in cals],
        "buttons": [(b.cget("text"), b.pack_info()["side"], str(b.pack_info()["padx"]))
                    for b in btn_frame.winfo_children()],
        "button frame": grid(btn_frame),
        "position": top.geometry().split("+", 1)[1],
    }


def test_range_picker_window_and_layout(pickers):
    seen = read(layout, title="选择日期范围")
    pickers.script(seen, click("取消"))
    daypick.open_double_calendar()
    found = seen.values[0]
    # The widget keeps "y-mm-dd" in the form of its date library, with months as "MM".
    options = {"selectmode": "day", "date_pattern": "y-MM-dd", "font": "Arial 12", "locale": "zh_CN"}
    assert found["size"] == (950, 450) and found["resizable"] == (False, False) and found["bg"] == "#f0f0f0"
    assert found["frame"] == {"fill": "both", "expand": "1", "padx": "10", "pady": "20"}
    assert found["labels"] == [("开始日期：", {"row": "0", "column": "0", "columnspan": "1", "sticky": "w",
                                            "padx": "0", "pady": "0"}),
                               ("结束日期：", {"row": "0", "column": "1", "columnspan": "1", "sticky": "w",
                                            "padx": "0", "pady": "0"})]
    assert found["calendars"] == [
        (options, {"row": "1", "column": "0", "columnspan": "1", "sticky": "", "padx": "10", "pady": "5"}),
        (options, {"row": "1", "column": "1", "columnspan": "1", "sticky": "", "padx": "10", "pady": "5"})]
    assert found["buttons"] == [("确认", "left", "10"), ("取消", "left", "0")]
    assert found["button frame"] == {"row": "2", "column": "0", "columnspan": "2", "sticky": "", "padx": "0",
                                     "pady": "15"}
    # Centred on the 1280 x 1024 test screen: 640 - 475, 512 - 225.
    assert found["position"] == "165+287"


@pytest.mark.parametrize("other", ["live", "stale"])
def test_range_picker_beside_another_root(pickers, capsys, other):
    """A script's own root (or one whose Tcl side has gone) is tkinter's default root: the picker
    still belongs to its own hidden root, and that root goes when the picker returns."""
    script_root = pickers.own(tkinter.Tk())
    if other == "stale":
        script_root.tk.call("destroy", ".")
    pickers.script(select(D(2024, 3, 1), D(2024, 3, 2)), click("确认"))
    assert daypick.open_double_calendar() == ("2024-03-01", "2024-03-02")
    assert capsys.readouterr().out == "选择的日期范围: 2024-03-01 至 2024-03-02\n"
    assert not alive(pickers.roots[0])
    assert tkinter._default_root is script_root
    if other == "live":
        assert alive(script_root) and script_root.winfo_children() == []
        script_root.destroy()


def test_range_picker_root_goes_when_the_picker_fails(pickers, monkeypatch):
    class Broken(Exception):
        pass

    def broken(master=None):
        raise Broken(master)

    monkeypatch.setattr(daypick, "DateRangePicker", broken)
    with pytest.raises(Broken) as failed:
        daypick.open_double_calendar()
    assert isinstance(failed.value.args[0], tkinter.Tk)  # handed its own root
    assert not alive(pickers.roots[0])


def test_a_subclass_override_is_used(desktop):
    class Picker(daypick.DateRangePicker):
        def _configure_window(self):
            self.top.geometry("300x200")

    root = tkinter.Tk()
    try:
        picker = Picker(root)
        picker.top.update_idletasks()
        assert picker.top.geometry().startswith("300x200") and picker.get_range() == (None, None)
    finally:
        root.destroy()


# ---- the module ----

def test_the_module_surface():
    assert daypick.__doc__ is None
    assert daypick.__all__ == ["open_single_calendar", "open_double_calendar", "get_date_range"]
    docs = {"center_window": "将窗口居中显示", "open_calendar": "打开一个日期选择窗口",
            "open_single_calendar": "弹出一个日期选择窗口", "open_double_calendar": "弹出两个日期选择窗口",
            "get_date_range": None}
    assert {name: getattr(daypick, name).__doc__ for name in docs} == docs
    assert str(inspect.signature(daypick.open_single_calendar)) == "(title='选择日期') -> object"
    assert str(inspect.signature(daypick.get_date_range)) == "(start_date: str, end_date: str) -> list"
    assert str(inspect.signature(daypick.DateRangePicker)) == "(master=None)"
    assert daypick.DateRangePicker.__bases__ == (object,) and type(daypick.DateRangePicker) is type
    methods = {"_configure_window": "窗口基本配置", "_create_widgets": "创建界面组件", "_center_window": "窗口居中",
               "_validate_dates": "日期校验逻辑", "_on_confirm": "确认选择", "_on_cancel": "取消选择",
               "get_range": "返回标准的日期范围元组 (%Y-%m-%d)", "__init__": None}
    assert {name: getattr(daypick.DateRangePicker, name).__doc__ for name in methods} == methods


def test_import_opens_no_window_and_leaves_the_locale(desktop):
    out = run_python("""
        import locale, tkinter
        before = locale.setlocale(locale.LC_ALL)
        import robokit.daypick
        print(locale.setlocale(locale.LC_ALL) == before, tkinter._default_root)
    """).stdout
    assert out == "True None\n"


# ---- threads and a dying X server ----

DRIVE_AND_COLLECT = """
import gc, threading, tkinter
from robokit import daypick
made = tkinter.Tk.__init__


def closing_soon(self, *args, **kwargs):
    made(self, *args, **kwargs)
    # The picker's window goes by its window frame, as a user may close it.
    self.after(300, lambda: [w.destroy() for w in self.winfo_children()])


tkinter.Tk.__init__ = closing_soon
gc.disable()  # nothing collected by chance on the worker: only what the picker leaves behind
worker = threading.Thread(target=lambda: print({call}))
worker.start()
worker.join()
gc.enable()
gc.collect()
print("collected")
"""


@pytest.mark.parametrize("call, answer", [
    ("daypick.open_double_calendar()", "未选择日期范围\n(None, None)"),
    ("daypick.open_single_calendar()", f"最终选择的日期: {D.today()}\n{D.today()}"),
], ids=["range", "single"])
def test_picker_on_a_worker_thread_leaves_nothing_of_tk_to_the_main_thread(desktop, call, answer):
    """Tcl aborts the process when an interpreter is freed on another thread than its own: the
    calendars' reference cycles must not carry the picker's interpreter over to the main thread's
    garbage collection."""
    proc = run_python(DRIVE_AND_COLLECT.format(call=call), check=False)
    assert (proc.returncode, proc.stdout) == (0, f"{answer}\ncollected\n"), proc.stderr


@pytest.mark.parametrize("call", ["daypick.open_single_calendar()", "daypick.open_double_calendar()"],
                         ids=["single", "range"])
def test_picker_ends_with_an_error_when_the_x_server_goes(call):
    """The picker's wait ends with TclError and the process goes on; a picker opened again on the
    same thread is refused the same way, not built on the dead connection (where Tk crashes)."""
    call_twice_while_server_dies("from robokit import daypick\n", call)
