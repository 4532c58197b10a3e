// Date pickers for robot scripts: one day, or a range of days, chosen in Tk calendar windows; and
// a range of days expanded into day texts. The module's parts:
//   the single-date picker   center_window, open_calendar, open_single_calendar
//   the range picker         DateRangePicker, open_double_calendar
//   day lists                get_date_range
#include "kit.hpp"
#include "watch.hpp"

namespace py = pybind11;
using kit::arg;
using namespace pybind11::literals;

namespace {

// The module, for a body that makes callbacks of its own: its kit function holds the module as
// its closure.
py::module_ module_of(kit::Call& c) { return py::reinterpret_borrow<py::module_>(c.closure()); }

// The calendar widget keeps its parts in reference cycles (each part names the calendar as its
// master, the calendar holds its parts), and through them its Tk interpreter. Left to the garbage
// collector, they would be freed on whichever thread collects next, and Tcl aborts the process
// when an interpreter goes on another thread than its own. So a picker collects them itself, on
// its own thread, once it has let go of the calendars.
template <class Work>
py::object collecting_calendars(kit::Call& c, Work&& work) {
    return kit::finally(std::forward<Work>(work), [&] { c.global("_gc").attr("collect")(); });
}

// Moves `window` to the middle of the screen, each half floored before the subtraction; only the
// position is set, so the window keeps the size its content asks for. The picker class reads the
// screen's size before the window's, the module function after it.
void centre(py::handle window, bool screen_first) {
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
    py::object x = kit::floor_div(screen_width, two) - kit::floor_div(width, two);
    py::object y = kit::floor_div(screen_height, two) - kit::floor_div(height, two);
    window.attr("geometry")(py::str("+") + py::str(x) + py::str("+") + py::str(y));
}

py::object parse_day(kit::Call& c, py::handle text) { return c.global("datetime").attr("strptime")(text, "%Y-%m-%d"); }

// The single-date calendar shows the locale's short form, year/month/day.
py::object parse_calendar_day(kit::Call& c, py::handle calendar) {
    // "2024/3/5" becomes "2024-3-5", which strptime accepts because %m and %d do not insist on a
    // leading zero.
    return parse_day(c, calendar.attr("get_date")().attr("replace")("/", "-"));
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

py::object pick_day(kit::Call& c) {
    py::module_ m = module_of(c);
    py::object parent = c["parent"];
    xserver::usable(c, parent);
    py::object top = c.global("tk").attr("Toplevel")(parent);
    top.attr("title")(c["title"]);
    py::object locale = c.global("locale");
    locale.attr("setlocale")(locale.attr("LC_ALL"), "zh_CN.UTF-8");

    py::object calendar = c.global("Calendar")(top, "locale"_a = "zh_CN");
    calendar.attr("pack")("pady"_a = 20, "padx"_a = 20);
    py::object command = kit::function(m, "open_calendar.<locals>.on_select", {}, on_select, nullptr, py::object(),
                                       py::make_tuple(calendar, top));
    c.global("ttk").attr("Button")(top, "text"_a = "选择", "command"_a = command).attr("pack")("pady"_a = 10);

    c.global("center_window")(top);
    top.attr("grab_set")();
    xserver::watched(m, c, top, false, [&] { parent.attr("wait_window")(top); });
    // However the window went (button or window frame), the calendar's selection is the answer.
    return parse_calendar_day(c, calendar);
}

py::object open_calendar(kit::Call& c) {
    return collecting_calendars(c, [&] { return pick_day(c); });
}

py::object open_single_calendar(kit::Call& c) {
    py::object root = xserver::new_root(c);
    // Unlike the range picker, no finally: this picker promises that its hidden root stays up when it fails.
    root.attr("withdraw")();
    py::object chosen = c.global("open_calendar")(root, c["title"]);
    py::object text = chosen.attr("strftime")("%Y-%m-%d");
    kit::print(py::str("最终选择的日期: ") + text);
    root.attr("destroy")();
    return text;
}

void init_single_picker(py::module_& m) {
    m.attr("center_window") = kit::function(m, "center_window", {arg("window")}, center_window, "将窗口居中显示");
    m.attr("open_calendar") = kit::function(m, "open_calendar", {arg("parent"), arg("title")}, open_calendar,
                                            "打开一个日期选择窗口", py::object(), m);
    m.attr("open_single_calendar") =
        kit::function(m, "open_single_calendar", {arg("title").def(py::str("选择日期"))}, open_single_calendar,
                      "弹出一个日期选择窗口", kit::builtin("object"));
}

// ---- the range picker ----

py::object picker_init(kit::Call& c) {
    py::object self = c.self();
    py::object master = c["master"];
    xserver::usable(c, master);
    py::object top = c.global("tk").attr("Toplevel")(master);
    self.attr("top") = top;
    top.attr("title")("选择日期范围");
    self.attr("_configure_window")();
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
    self.attr("start_cal") = range_calendar(c, main_frame);
    self.attr("start_cal")
        .attr("grid")(py::arg("row") = 1, py::arg("column") = 0, py::arg("padx") = 10, py::arg("pady") = 5);

    ttk.attr("Label")(main_frame, py::arg("text") = "结束日期：")
        .attr("grid")(py::arg("row") = 0, py::arg("column") = 1, py::arg("sticky") = "w");
    self.attr("end_cal") = range_calendar(c, main_frame);
    self.attr("end_cal").attr("grid")(py::arg("row") = 1, py::arg("column") = 1, py::arg("padx") = 10,
                                      py::arg("pady") = 5);

    py::object btn_frame = ttk.attr("Frame")(main_frame);
    btn_frame.attr("grid")(py::arg("row") = 2, py::arg("columnspan") = 2, py::arg("pady") = 15);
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

// Validation steps 1 to 4: both days read, put in order, stored.
py::object store_dates(kit::Call& c, py::handle self) {
    py::object start_cal = self.attr("start_cal"), end_cal = self.attr("end_cal");
    py::object start = parse_day(c, start_cal.attr("get_date")());
    py::object end = parse_day(c, end_cal.attr("get_date")());
    if (start > end) {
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
}

py::object validate_dates(kit::Call& c) {
    py::object self = c.self();
    return kit::except(
        PyExc_Exception, [&] { return store_dates(c, self); },
        [&](py::error_already_set& e) -> py::object {
            c.global("messagebox").attr("showerror")("错误", kit::text("无效日期格式: ", e.value()));
            return py::bool_(false);
        });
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

py::object pick_range(kit::Call& c) {
    py::module_ m = module_of(c);
    py::object root = xserver::new_root(c);
    // The picker belongs to this root, never to whatever root tkinter takes as its default (the
    // script's own, or one an earlier dialog left), and the root goes on every way out.
    return kit::finally(
        [&] {
            root.attr("withdraw")();
            py::object picker = c.global("DateRangePicker")(root);
            py::object top = picker.attr("top");
            xserver::watched(m, c, top, false, [&] { root.attr("wait_window")(top); });
            py::object date_range = picker.attr("get_range")();
            py::object start = date_range[py::int_(0)], end = date_range[py::int_(1)];
            if (kit::truthy(start) && kit::truthy(end)) {
                kit::print(kit::text("选择的日期范围: ", start, " 至 ", end));
            } else {
                kit::print(py::str("未选择日期范围"));
            }
            return date_range;
        },
        [&] { root.attr("destroy")(); });
}

py::object open_double_calendar(kit::Call& c) {
    return collecting_calendars(c, [&] { return pick_range(c); });
}

void init_range_picker(py::module_& m) {
    m.attr("DateRangePicker") = make_picker(m);
    m.attr("open_double_calendar") =
        kit::function(m, "open_double_calendar", {}, open_double_calendar, "弹出两个日期选择窗口", py::object(), m);
}

// ---- day lists ----

// Days between two looks at the rest of the process, as the interpreter's own loop would take
// them: a Ctrl-C (pending signal) ends the list, and the other threads get their turn. About 20 ms
// of work, well over the interpreter's switch interval (5 ms): a thread waiting for the lock asks
// for it only after a whole interval without any hand-over, and the lock let go after that request
// is handed to it. Let go more often, it would be taken back each time before that thread woke.
constexpr long kDaysPerLook = 10000;

void let_others_run() {
    kit::checked(PyErr_CheckSignals());
    kit::without_gil([] {});
}

py::object get_date_range(kit::Call& c) {
    py::object start = parse_day(c, c["start_date"]);
    py::object end = parse_day(c, c["end_date"]);
    py::object days_between = (end - start).attr("days");
    py::object count = days_between + py::int_(1);
    py::object timedelta = c.global("timedelta");
    py::list days;
    long done = 0;
    for (py::handle i : c.global("range")(count)) {
        days.append((start + timedelta("days"_a = i)).attr("strftime")("%Y%m%d"));
        if (++done % kDaysPerLook == 0) let_others_run();
    }
    return days;
}

void init_day_lists(py::module_& m) {
    py::object str = kit::builtin("str");
    m.attr("get_date_range") =
        kit::function(m, "get_date_range", {arg("start_date").ann(str), arg("end_date").ann(str)}, get_date_range,
                      nullptr, kit::builtin("list"));
}

}  // namespace

PYBIND11_MODULE(daypick, m) {
    kit::bind_imports(m, {{"tk", "tkinter"},
                          {"ttk", "tkinter.ttk"},
                          {"messagebox", "tkinter.messagebox"},
                          {"Calendar", "tkcalendar", "Calendar"},
                          {"locale", "locale"},
                          {"datetime", "datetime", "datetime"},
                          {"timedelta", "datetime", "timedelta"},
                          {"_gc", "gc"}});
    init_single_picker(m);
    init_range_picker(m);
    init_day_lists(m);
    m.attr("__all__") = kit::str_list({"open_single_calendar", "open_double_calendar", "get_date_range"});
}
