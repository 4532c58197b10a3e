// Date pickers for robot scripts: one day, or a range of days, chosen in Tk calendar windows; and
// a range of days expanded into day texts.
#include "kit.hpp"

namespace py = pybind11;
using kit::arg;

namespace {

// PyNumber_FloorDivide returns a new reference or null. Null becomes a C++ throw of the pending
// Python error, and `steal` takes over the reference without counting it again, so `borrow` here
// would leak one object per call.
py::object floor_div(py::handle a, py::handle b) {
    PyObject* q = PyNumber_FloorDivide(a.ptr(), b.ptr());
    if (!q) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(q);
}

// Moves `window` to the middle of the screen, each half floored before the subtraction; only the
// position is set, so the window keeps the size its content asks for. The picker class reads the
// screen's size before the window's, the module function after it.
void centre(py::handle window, bool screen_first) {
    // Tk computes a window's size in idle tasks. Without this flush, a window that was just filled
    // could still report the size it had before layout.
    window.attr("update_idletasks")();
    py::object width, height, screen_width, screen_height;
    auto read_window = [&] {
        width = window.attr("winfo_width")();
        height = window.attr("winfo_height")();
    };
    auto read_screen = [&] {
        screen_width = window.attr("winfo_screenwidth")();
        screen_height = window.attr("winfo_screenheight")();
    };
    if (screen_first) read_screen();
    read_window();
    if (!screen_first) read_screen();
    py::int_ two(2);
    // For a 950x450 window on a 1920x1080 screen, x = 960 - 475 = 485 and y = 540 - 225 = 315. Odd
    // sizes lose their half pixel before the subtraction: a width of 301 counts as 150.
    py::object x = floor_div(screen_width, two) - floor_div(width, two);
    py::object y = floor_div(screen_height, two) - floor_div(height, two);
    // The text has the form "+485+315", with no "WxH" part. A window wider than the screen gives a
    // negative x, as in "+-38", which Tk reads as a position beyond the left edge.
    window.attr("geometry")(py::str("+") + py::str(x) + py::str("+") + py::str(y));
}

// The result is a datetime at midnight, not a date, and text in another form raises ValueError.
// `datetime` is the class here, since the module init binds it that way.
py::object parse_day(kit::Call& c, py::handle text) {
    return c.global("datetime").attr("strptime")(text, "%Y-%m-%d");
}

// The single-date calendar shows the locale's short form, year/month/day.
py::object parse_calendar_day(kit::Call& c, py::handle calendar) {
    // "2024/3/5" becomes "2024-3-5", which strptime accepts because %m and %d do not insist on a
    // leading zero.
    return parse_day(c, calendar.attr("get_date")().attr("replace")("/", "-"));
}

// Runs `body` and then destroys `root`, also when `body` fails, as a try/finally would.
template <class Body>
py::object destroying_after(py::handle root, Body&& body) {
    // Filled only when `body` succeeds. If destroying `root` fails as well, on whichever path,
    // that newer error is the one the caller sees.
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& e) {
        kit::Handling handling(e);
        root.attr("destroy")();
        throw;
    } catch (...) {
        // C++ exceptions that are not Python errors come through here, so they cannot leave the
        // root behind either.
        root.attr("destroy")();
        throw;
    }
    root.attr("destroy")();
    return result;
}

// ---- the single-date picker ----

py::object center_window(kit::Call& c) {
    centre(c["window"], false);
    return py::none();
}

// The command of the "选择" button; it closes over (calendar, window).
py::object on_select(kit::Call& c) {
    // The order is fixed by the make_tuple call in open_calendar: the calendar first, then its
    // window.
    py::tuple closure = c.closure();
    py::object chosen = parse_calendar_day(c, closure[0]);
    // The parsed day is a datetime, so isoformat prints a time too, such as "2024-03-05T00:00:00".
    // The day is only printed here; open_calendar reads the calendar again for its own result.
    kit::print(py::str("选择的日期: ") + chosen.attr("isoformat")());
    closure[1].attr("destroy")();
    return py::none();
}

// Builds the window under `parent`, blocks until it is gone and returns the chosen day as a
// datetime. The module is passed in because the button's command is a Python function created anew
// on each call.
py::object open_calendar(py::module_ m, kit::Call& c) {
    py::object parent = c["parent"];
    py::object top = c.global("tk").attr("Toplevel")(parent);
    top.attr("title")(c["title"]);
    py::object locale = c.global("locale");
    // This sets the locale of the whole process, not of this window alone, and it stays set after
    // the picker closes.
    locale.attr("setlocale")(locale.attr("LC_ALL"), "zh_CN.UTF-8");

    py::object calendar = c.global("Calendar")(top, py::arg("locale") = "zh_CN");
    calendar.attr("pack")(py::arg("pady") = 20, py::arg("padx") = 20);
    py::object command = kit::function(m, "open_calendar.<locals>.on_select", {}, on_select, nullptr, py::object(),
                                       py::make_tuple(calendar, top));
    c.global("ttk").attr("Button")(top, py::arg("text") = "选择", py::arg("command") = command)
        .attr("pack")(py::arg("pady") = 10);

    // Called after the widgets are packed, so that the measured size includes them, and through
    // the module's globals, so that a replaced center_window is used.
    c.global("center_window")(top);
    // The grab sends the application's input to this window. wait_window then runs a nested event
    // loop, which handles the button's click, and returns once `top` is destroyed.
    top.attr("grab_set")();
    parent.attr("wait_window")(top);
    // However the window went (button or window frame), the calendar's selection is the answer.
    return parse_calendar_day(c, calendar);
}

// Tk needs a root window before it can have a Toplevel, so a hidden one is made just to carry the
// calendar. The returned text is zero-padded, as in "2024-03-05".
py::object open_single_calendar(kit::Call& c) {
    py::object root = c.global("tk").attr("Tk")();
    root.attr("withdraw")();
    py::object chosen = c.global("open_calendar")(root, c["title"]);
    py::object text = chosen.attr("strftime")("%Y-%m-%d");
    kit::print(py::str("最终选择的日期: ") + text);
    root.attr("destroy")();
    return text;
}

// ---- the range picker ----

py::object picker_init(kit::Call& c) {
    // `top` must be set first, because the three helper methods fetch it from `self`. Centring
    // comes last, when the size is set and the content is in place.
    py::object self = c.self();
    py::object top = c.global("tk").attr("Toplevel")(c["master"]);
    self.attr("top") = top;
    top.attr("title")("选择日期范围");
    self.attr("_configure_window")();
    // None stands for "nothing chosen". Closing the window by its frame runs neither button's
    // command, so these values are then what get_range returns.
    self.attr("start_date") = py::none();
    self.attr("end_date") = py::none();
    self.attr("_create_widgets")();
    self.attr("_center_window")();
    return py::none();
}

// The size is fixed at 950x450 and cannot be changed by the user. Centring later passes a position
// only, so it leaves this size alone.
py::object configure_window(kit::Call& c) {
    py::object top = c.self().attr("top");
    top.attr("geometry")("950x450");
    top.attr("resizable")(false, false);
    top.attr("configure")(py::arg("bg") = "#f0f0f0");
    return py::none();
}

// The pattern yields text such as "2024-03-05", which parse_day reads directly; the slash
// replacement of the single-date calendar is not needed here.
py::object range_calendar(kit::Call& c, py::handle parent) {
    return c.global("Calendar")(parent, py::arg("selectmode") = "day", py::arg("date_pattern") = "y-mm-dd",
                                py::arg("font") = "Arial 12", py::arg("locale") = "zh_CN");
}

py::object create_widgets(kit::Call& c) {
    py::object self = c.self();
    py::object ttk = c.global("ttk");
    py::object main_frame = ttk.attr("Frame")(self.attr("top"));
    main_frame.attr("pack")(py::arg("pady") = 20, py::arg("padx") = 10, py::arg("fill") = "both",
                            py::arg("expand") = true);

    ttk.attr("Label")(main_frame, py::arg("text") = "开始日期：")
        .attr("grid")(py::arg("row") = 0, py::arg("column") = 0, py::arg("sticky") = "w");
    // Both calendars are kept on `self` because _validate_dates reads them when the user confirms.
    self.attr("start_cal") = range_calendar(c, main_frame);
    self.attr("start_cal").attr("grid")(py::arg("row") = 1, py::arg("column") = 0, py::arg("padx") = 10,
                                        py::arg("pady") = 5);

    ttk.attr("Label")(main_frame, py::arg("text") = "结束日期：")
        .attr("grid")(py::arg("row") = 0, py::arg("column") = 1, py::arg("sticky") = "w");
    self.attr("end_cal") = range_calendar(c, main_frame);
    self.attr("end_cal").attr("grid")(py::arg("row") = 1, py::arg("column") = 1, py::arg("padx") = 10,
                                      py::arg("pady") = 5);

    py::object btn_frame = ttk.attr("Frame")(main_frame);
    btn_frame.attr("grid")(py::arg("row") = 2, py::arg("columnspan") = 2, py::arg("pady") = 15);
    // The bound methods are looked up on `self` now, so a subclass's override is the one that gets
    // connected to the button.
    ttk.attr("Button")(btn_frame, py::arg("text") = "确认", py::arg("command") = self.attr("_on_confirm"))
        .attr("pack")(py::arg("side") = "left", py::arg("padx") = 10);
    ttk.attr("Button")(btn_frame, py::arg("text") = "取消", py::arg("command") = self.attr("_on_cancel"))
        .attr("pack")(py::arg("side") = "left");
    return py::none();
}

py::object picker_center_window(kit::Call& c) {
    centre(c.self().attr("top"), true);
    return py::none();
}

// Returns True once start_date and end_date hold an ordered pair, and False after showing an error
// box. Both days are parsed before either field is set, so unreadable text leaves the fields as
// they were.
py::object validate_dates(kit::Call& c) {
    py::object self = c.self();
    try {
        py::object start_cal = self.attr("start_cal"), end_cal = self.attr("end_cal");
        py::object start = parse_day(c, start_cal.attr("get_date")());
        py::object end = parse_day(c, end_cal.attr("get_date")());
        // Days picked in reverse are swapped rather than refused. With start 2024-05-10 and end
        // 2024-05-03, the calendars change places and start_date becomes "2024-05-03". Equal days
        // take the other branch and form a range of one day.
        if (start > end) {
            // Reducing to a date drops the midnight time, so isoformat gives "2024-05-10", the
            // same form that get_date returns in the other branch.
            py::object start_day = start.attr("date")(), end_day = end.attr("date")();
            start_cal.attr("selection_set")(end_day);
            end_cal.attr("selection_set")(start_day);
            self.attr("start_date") = end_day.attr("isoformat")();
            self.attr("end_date") = start_day.attr("isoformat")();
        } else {
            self.attr("start_date") = start_cal.attr("get_date")();
            self.attr("end_date") = end_cal.attr("get_date")();
        }
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through
        // instead of being shown as a bad date.
        if (!e.matches(PyExc_Exception)) throw;
        kit::Handling handling(e);
        c.global("messagebox").attr("showerror")("错误", py::str("无效日期格式: ") + py::str(e.value()));
        return py::bool_(false);
    }
}

py::object on_confirm(kit::Call& c) {
    py::object self = c.self();
    // A failed check leaves the window open for another try. Destroying it is what releases the
    // wait_window call in open_double_calendar.
    if (kit::truthy(self.attr("_validate_dates")())) self.attr("top").attr("destroy")();
    return py::none();
}

py::object on_cancel(kit::Call& c) {
    py::object self = c.self();
    self.attr("start_date") = py::none();
    self.attr("end_date") = py::none();
    self.attr("top").attr("destroy")();
    return py::none();
}

// Reads plain attributes and no widget, so it still works after the window has been destroyed,
// which is when open_double_calendar calls it.
py::object get_range(kit::Call& c) {
    py::object self = c.self();
    return py::make_tuple(self.attr("start_date"), self.attr("end_date"));
}

py::object make_picker(py::module_& m) {
    kit::ClassBuilder cls(m, "DateRangePicker");
    // With `master` left at None, tkinter attaches the Toplevel to its default root. The method
    // names below must match the strings that the methods use to call each other through `self`.
    cls.def("__init__", {arg("self"), arg("master").def(py::none())}, picker_init);
    cls.def("_configure_window", {arg("self")}, configure_window, "窗口基本配置");
    cls.def("_create_widgets", {arg("self")}, create_widgets, "创建界面组件");
    cls.def("_center_window", {arg("self")}, picker_center_window, "窗口居中");
    cls.def("_validate_dates", {arg("self")}, validate_dates, "日期校验逻辑");
    cls.def("_on_confirm", {arg("self")}, on_confirm, "确认选择");
    cls.def("_on_cancel", {arg("self")}, on_cancel, "取消选择");
    cls.def("get_range", {arg("self")}, get_range, "返回标准的日期范围元组 (%Y-%m-%d)");
    return cls.build();
}

py::object open_double_calendar(kit::Call& c) {
    py::object root = c.global("tk").attr("Tk")();
    // The picker belongs to this root, never to whatever root tkinter takes as its default (the
    // script's own, or one an earlier dialog left), and the root goes on every way out.
    return destroying_after(root, [&] {
        root.attr("withdraw")();
        py::object picker = c.global("DateRangePicker")(root);
        root.attr("wait_window")(picker.attr("top"));
        py::object date_range = picker.attr("get_range")();
        py::object start = date_range[py::int_(0)], end = date_range[py::int_(1)];
        // Cancelling or closing the window gives (None, None), which is only reported differently:
        // the tuple is returned in both cases.
        if (kit::truthy(start) && kit::truthy(end)) {
            kit::print(py::str("选择的日期范围: ") + py::str(start) + py::str(" 至 ") + py::str(end));
        } else {
            kit::print(py::str("未选择日期范围"));
        }
        return date_range;
    });
}

// ---- day lists ----

py::object get_date_range(kit::Call& c) {
    py::object start = parse_day(c, c["start_date"]);
    py::object end = parse_day(c, c["end_date"]);
    // Both ends belong to the list, hence the one added below. From "2024-02-28" to "2024-03-01"
    // is 2 days, so the count is 3: "20240228", "20240229", "20240301". A start after the end
    // gives a count of 0 or less, and so an empty list.
    py::object days_between = (end - start).attr("days");
    py::object count = days_between + py::int_(1);
    py::object timedelta = c.global("timedelta");
    py::list days;
    for (py::handle i : kit::builtin("range")(count))
        days.append((start + timedelta(py::arg("days") = i)).attr("strftime")("%Y%m%d"));
    return days;
}

}  // namespace

PYBIND11_MODULE(daypick, m) {
    // An entry with two names binds a module, one with three binds an attribute of it. So
    // `datetime` is the class, and `datetime.strptime` in parse_day depends on that.
    kit::bind_imports(m, {{"tk", "tkinter"},
                          {"ttk", "tkinter.ttk"},
                          {"messagebox", "tkinter.messagebox"},
                          {"Calendar", "tkcalendar", "Calendar"},
                          {"locale", "locale"},
                          {"datetime", "datetime", "datetime"},
                          {"timedelta", "datetime", "timedelta"}});

    py::object str = kit::builtin("str");
    m.attr("center_window") = kit::function(m, "center_window", {arg("window")}, center_window, "将窗口居中显示");
    m.attr("open_calendar") = kit::function(m, "open_calendar", {arg("parent"), arg("title")},
                                            [m](kit::Call& c) { return open_calendar(m, c); }, "打开一个日期选择窗口");
    m.attr("open_single_calendar") =
        kit::function(m, "open_single_calendar", {arg("title").def(py::str("选择日期"))}, open_single_calendar,
                      "弹出一个日期选择窗口", kit::builtin("object"));
    m.attr("DateRangePicker") = make_picker(m);
    m.attr("open_double_calendar") = kit::function(m, "open_double_calendar", {}, open_double_calendar,
                                                   "弹出两个日期选择窗口");
    m.attr("get_date_range") = kit::function(m, "get_date_range", {arg("start_date").ann(str), arg("end_date").ann(str)},
                                             get_date_range, nullptr, kit::builtin("list"));
    // Limits what a star import brings in; center_window, open_calendar and DateRangePicker can
    // still be reached by name.
    m.attr("__all__") = kit::str_list({"open_single_calendar", "open_double_calendar", "get_date_range"});
}
