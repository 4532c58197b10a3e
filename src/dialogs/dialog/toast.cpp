// The toast: a borderless, always-on-top window on a daemon thread of its own, destroyed by its
// own timer. Its Tk root is made, used and destroyed on that thread only.
#include "dialog.hpp"
#include "watch.hpp"

namespace dialog {

namespace {

using kit::arg;
using namespace pybind11::literals;

constexpr const char* kShowNotificationDoc =
    "\n    打开消息通知框\n"
    "    :param message:消息通知框的通知内容\n"
    "    :param placement:通知消息在屏幕上的显示位置，可以在屏幕顶部（top）、屏幕底部（bottom）和屏幕右下角（rightbottom）显示。"
    "若不填，则默认在屏幕右下角显示\n"
    "    :param level:通知消息的消息级别，默认为信息级别（info），除 信息 外还可以设置 警告（warning）和 错误（error）\n"
    "    :param timeout:通知消息框显示时长。若不填，则默认显示3秒\n"
    "    :return:\n";

struct Colors {
    const char* background;
    const char* text;
};

Colors colors_of(py::handle level) {
    py::object l = py::reinterpret_borrow<py::object>(level);
    if (l.equal(py::str("warning"))) return {"#FFAA00", "black"};
    if (l.equal(py::str("error"))) return {"#D13438", "white"};
    return {"#0078D7", "white"};
}

// Toasts still showing, each one's stop event to its thread. A daemon thread that is still in Tk's
// event loop when the interpreter finalizes brings the process down (a crash at exit), so at exit
// every toast is asked to close itself, on its own thread, and is waited for briefly.
py::dict& running() {
    static py::dict* toasts = new py::dict();  // never freed: it must outlive every toast
    return *toasts;
}

constexpr double kExitWait = 3.0;  // seconds, for all toasts together
constexpr int kStopPollMs = 100;

py::object close_toasts(kit::Call& c) {
    py::dict toasts = running().attr("copy")();
    for (auto item : toasts) item.first.attr("set")();
    py::object clock = c.global("_time").attr("monotonic");
    double deadline = clock().cast<double>() + kExitWait;
    for (auto item : toasts) {
        double left = deadline - clock().cast<double>();
        if (left <= 0) break;
        item.second.attr("join")(left);
    }
    return py::none();
}

void close_toasts_at_exit(py::module_& m, kit::Call& c) {
    static bool registered = false;
    if (registered) return;
    c.global("_atexit").attr("register")(
        kit::function(m, "show_notification.<locals>._close_toasts", {}, close_toasts));
    registered = true;
}

// Polls the toast's stop event from its own event loop.
py::object make_stop_poll(py::module_& m, py::handle stop, py::handle win) {
    return kit::function(
        m, "show_notification.<locals>._show.<locals>.poll", {},
        [](kit::Call& c) -> py::object {
            py::tuple state = c.closure();
            py::object win = state[1];
            if (kit::truthy(state[0].attr("is_set")()))
                win.attr("destroy")();
            else
                win.attr("after")(kStopPollMs, c.function());
            return py::none();
        },
        nullptr, py::object(), py::make_tuple(stop, win));
}

// A root of this thread that never becomes tkinter's default root, not even for a moment. tkinter
// makes a new root the default one (used by boxes and windows made without a parent) while it loads
// Tk, and then talks to Tcl with the interpreter lock released: an alert started on the main thread
// just then would call into this thread's interpreter, and Tcl aborts the process. So the root is
// made without Tk, and Tk is loaded into it directly, doing what tkinter does then but for that.
py::object new_root(kit::Call& c) {
    py::object tk = c.global("tk");
    py::object win = tk.attr("Tk")("useTk"_a = false);
    win.attr("tk").attr("loadtk")();
    win.attr("_tkloaded") = true;
    xserver::usable(c, win);
    // Tcl's own exit would end the process; tkinter's raises SystemExit in the caller instead.
    win.attr("tk").attr("createcommand")("exit", tk.attr("_exit"));
    win.attr("protocol")("WM_DELETE_WINDOW", win.attr("destroy"));
    return win;
}

// The toast's geometry: its own size, placed by `placement` on the screen.
py::str placed(py::handle win, py::handle placement) {
    py::int_ w = win.attr("winfo_width")(), h = win.attr("winfo_height")();
    py::int_ sw = win.attr("winfo_screenwidth")(), sh = win.attr("winfo_screenheight")();
    py::object x = sw - w - py::int_(20), y = sh - h - py::int_(40);
    py::object p = py::reinterpret_borrow<py::object>(placement);
    if (p.equal(py::str("top"))) {
        x = kit::floor_div(sw - w, py::int_(2));
        y = py::int_(40);
    } else if (p.equal(py::str("bottom"))) {
        x = kit::floor_div(sw - w, py::int_(2));
        y = sh - h - py::int_(60);
    }
    return py::str("{}x{}+{}+{}").format(w, h, x, y);
}

py::object show_toast(py::module_& m, kit::Call& c, py::tuple args) {
    py::object message = args[1], placement = args[2], level = args[3], timeout = args[4], stop = args[5];
    py::object tk = c.global("tk");
    py::object win = new_root(c);
    return destroying_on_error(c, win, [&]() -> py::object {
        win.attr("overrideredirect")(true);
        win.attr("attributes")("-topmost", true);
        win.attr("configure")("background"_a = "white");
        Colors colors = colors_of(level);
        py::object frame = tk.attr("Frame")(win, "bg"_a = colors.background, "padx"_a = 15, "pady"_a = 10);
        frame.attr("pack")();
        py::object label = tk.attr("Label")(frame, "text"_a = message, "bg"_a = colors.background, "fg"_a = colors.text,
                                            "font"_a = py::make_tuple("Arial", 11));
        label.attr("pack")();
        win.attr("update_idletasks")();
        win.attr("geometry")(placed(win, placement));
        win.attr("after")(timer_ms(c, timeout), win.attr("destroy"));
        win.attr("after")(kStopPollMs, make_stop_poll(m, stop, win));
        xserver::watched(m, c, win, true, [&] { win.attr("mainloop")(); });
        destroy_quietly(c, win);
        return py::none();
    });
}

// The worker's body; its closure is (module, message, placement, level, timeout, stop).
py::object show(kit::Call& c) {
    py::tuple args = c.closure();
    py::module_ m = py::reinterpret_borrow<py::module_>(args[0]);
    py::object stop = args[5];
    kit::finally([&] { show_toast(m, c, args); }, [&] { running().attr("pop")(stop, py::none()); });
    return py::none();
}

py::object show_notification(kit::Call& c) {
    py::module_ m = module_of(c);
    py::object threading = c.global("threading");
    py::object stop = threading.attr("Event")();
    py::object worker = kit::function(m, "show_notification.<locals>._show", {}, show, nullptr, py::object(),
                                      py::make_tuple(m, c["message"], c["placement"], c["level"], c["timeout"], stop));
    py::object thread = threading.attr("Thread")("target"_a = worker, "daemon"_a = true);
    close_toasts_at_exit(m, c);
    running()[stop] = thread;
    kit::on_error([&] { thread.attr("start")(); }, [&] { running().attr("pop")(stop, py::none()); });
    return py::none();
}

}  // namespace

void init_toast(py::module_& m) {
    m.attr("show_notification") = kit::function(m, "show_notification",
                                                {arg("message"), arg("placement").def("rightbottom"),
                                                 arg("level").def("info"), arg("timeout").def(3)},
                                                show_notification, kShowNotificationDoc, py::object(), m);
}

}  // namespace dialog
