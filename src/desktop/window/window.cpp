// Desktop windows as objects, window search, and the real pointer and keyboard.
#include "window.hpp"

using kit::arg;

namespace window {
namespace {

constexpr const char* kModuleDoc = "\n对win32窗口进行各类操作，如激活、最大/最小化、显示/隐藏\n";

// Read from the Python object at each call, so a handle reassigned there takes effect at once.
py::object handle_of(kit::Call& c) { return c.self().attr("handle"); }

// ---- Win32Window ----

py::object window_init(kit::Call& c) {
    if (!kit::truthy(gui(c, "IsWindow")(c["handle"]))) kit::raise(PyExc_ValueError, kit::text("Invalid window handle"));
    c.self().attr("handle") = c["handle"];
    return py::none();
}

py::object get_window_info(kit::Call& c) {
    py::object handle = handle_of(c);
    py::dict record;
    record["hwnd"] = handle;
    record["title"] = gui(c, "GetWindowText")(handle);
    record["class_name"] = gui(c, "GetClassName")(handle);
    record["rectangle"] = gui(c, "GetWindowRect")(handle);
    py::tuple ids = c.global("win32process").attr("GetWindowThreadProcessId")(handle);
    record["tid"] = ids[0];
    record["pid"] = ids[1];
    py::object psutil = c.global("psutil");
    kit::except(
        psutil.attr("NoSuchProcess"),
        [&] {
            py::object process = psutil.attr("Process")(record["pid"]);
            record["process_name"] = process.attr("name")();
            record["process_path"] = process.attr("exe")();
        },
        [&] {
            record["process_name"] = py::none();
            record["process_path"] = py::none();
        });
    return record;
}

py::object get_window_text(kit::Call& c) {
    py::object handle = handle_of(c);
    py::object send = gui(c, "SendMessage");
    py::object n = send(handle, con(c, "WM_GETTEXTLENGTH"), 0, 0);
    // An empty text needs no buffer and no second message.
    if (n.equal(py::int_(0))) return py::str("");
    // WM_GETTEXT counts the terminating NUL in the size it is given: a text of 3 characters needs
    // 4. Without the extra one the last character would be cut off.
    py::object size = n + py::int_(1);
    py::object buffer = c.global("ctypes").attr("create_unicode_buffer")(size);
    send(handle, con(c, "WM_GETTEXT"), size, buffer);
    return buffer.attr("value");
}

py::object get_process_name(kit::Call& c) {
    py::tuple ids = c.global("win32process").attr("GetWindowThreadProcessId")(handle_of(c));
    py::object psutil = c.global("psutil");
    return kit::except(
        psutil.attr("NoSuchProcess"), [&] { return psutil.attr("Process")(ids[1]).attr("name")(); },
        [] { return py::object(py::str("")); });
}

py::object get_detail(kit::Call& c) {
    py::dict record = c.self().attr("_get_window_info")();
    py::object operation = c["operation"];
    if (operation.is_none()) return record;
    if (kit::contains(record, operation)) return record[operation];
    py::object keys = py::str(", ").attr("join")(record);
    kit::raise(PyExc_KeyError, kit::text("Unsupported operation: ", operation, ".Support operation: ", keys));
}

py::object activate(kit::Call& c) {
    py::object handle = handle_of(c);
    // Restoring comes first because bringing a minimized window to the foreground does not open
    // it. SW_RESTORE also takes a maximized window back to its normal size.
    gui(c, "ShowWindow")(handle, con(c, "SW_RESTORE"));
    gui(c, "SetForegroundWindow")(handle);
    return py::none();
}

py::object set_state(kit::Call& c) {
    py::dict commands;
    for (auto [flag, name] : {std::pair{"hide", "SW_HIDE"},
                              {"show", "SW_SHOW"},
                              {"minimize", "SW_MINIMIZE"},
                              {"maximize", "SW_MAXIMIZE"},
                              {"restore", "SW_RESTORE"}})
        commands[flag] = con(c, name);
    py::object flag = c["flag"];
    // Only exact texts select a command: a hash lookup would also accept 'hide'-equal non-texts.
    if (!py::isinstance<py::str>(flag) || !kit::contains(commands, flag)) {
        py::object flags = py::str(", ").attr("join")(commands);
        kit::raise(PyExc_ValueError, kit::text("Unsupported flag: ", flag, ".Support flag: ", flags));
    }
    gui(c, "ShowWindow")(handle_of(c), commands[flag]);
    return py::none();
}

py::object move(kit::Call& c) {
    // SWP_NOSIZE makes Windows ignore the two zeros passed as the size, and SWP_NOZORDER makes it
    // ignore HWND_TOP. Without them a move would also shrink the window and raise it above others.
    py::object flags = con(c, "SWP_NOSIZE") | con(c, "SWP_NOZORDER");
    gui(c, "SetWindowPos")(handle_of(c), con(c, "HWND_TOP"), c["x"], c["y"], 0, 0, flags);
    return py::none();
}

py::object resize(kit::Call& c) {
    // The counterpart of move: SWP_NOMOVE makes Windows ignore the zeros passed as the position,
    // which would otherwise send the window to the upper left corner.
    py::object flags = con(c, "SWP_NOMOVE") | con(c, "SWP_NOZORDER");
    gui(c, "SetWindowPos")(handle_of(c), con(c, "HWND_TOP"), 0, 0, c["width"], c["height"], flags);
    return py::none();
}

py::object close(kit::Call& c) {
    // Posted, not sent: the call returns before the window has handled the message. The program
    // may ask the user first or refuse, so wait_close is the way to learn that the window is gone.
    gui(c, "PostMessage")(handle_of(c), con(c, "WM_CLOSE"), 0, 0);
    return py::none();
}

py::object is_active(kit::Call& c) { return py::bool_(gui(c, "GetForegroundWindow")().equal(handle_of(c))); }

double elapsed_since(kit::Call& c, double start) { return c.global("time").attr("time")().cast<double>() - start; }

// The one polling loop: test at once, then every 0.1 s while the time elapsed is below the
// time-out (strictly, so a time-out of zero or less tests nothing).
bool poll(kit::Call& c, py::handle timeout, const std::function<bool()>& condition) {
    py::object time = c.global("time");
    double start = time.attr("time")().cast<double>();
    // Compared as Python objects, so the time-out may be an int or a float. With 0.25 and a quick
    // condition the tests fall at about 0, 0.1 and 0.2 s; at 0.3 s the loop ends without another
    // test. A slow condition is not interrupted and can overrun the time-out.
    while (py::float_(elapsed_since(c, start)) < timeout) {
        if (condition()) return true;
        time.attr("sleep")(0.1);
    }
    return false;
}

py::object wait_condition(kit::Call& c) {
    py::object condition = c["condition"];
    // The outcome is True or an exception, never False. An error raised by the condition itself
    // ends the wait at once and reaches the caller unchanged.
    if (poll(c, c["timeout"], [&] { return kit::truthy(condition()); })) return py::bool_(true);
    kit::raise_object(c.global("UIAError")(c["err_msg"]));
}

// ---- waits on a condition ----
//
// A wait hands the object's own _wait_condition (so that an override takes effect) a condition
// that owns what it reads, since an override may keep it beyond the call: a function made once at
// import and bound, as a method is bound, to what this one wait reads. The method object holds
// that where the garbage collector sees it.

py::object condition_active(kit::Call& c) { return py::bool_(kit::truthy(c["wait"].attr("is_active")())); }

// wait: (window, whether it should exist).
py::object condition_window(kit::Call& c) {
    py::tuple wait = c["wait"];
    return py::bool_(kit::truthy(gui(c, "IsWindow")(wait[0].attr("handle"))) == kit::truthy(wait[1]));
}

// wait: (window, selector or element, whether it should exist).
py::object condition_element(kit::Call& c) {
    py::tuple wait = c["wait"];
    return py::bool_(kit::truthy(wait[0].attr("_check_element_exists")(wait[1])) == kit::truthy(wait[2]));
}

// The wait method's closure is its condition function; `wait` is what the condition reads.
py::object wait_with(kit::Call& c, const char* message, py::object wait) {
    py::object condition = c.closure().attr("__get__")(wait);
    return c.self().attr("_wait_condition")(condition, c["timeout"], message);
}

py::object wait_active(kit::Call& c) { return wait_with(c, "等待窗口激活超时", c.self()); }

py::object wait_exists(kit::Call& c) { return wait_with(c, "等待窗口存在超时", py::make_tuple(c.self(), true)); }

py::object wait_close(kit::Call& c) { return wait_with(c, "等待窗口关闭超时", py::make_tuple(c.self(), false)); }

py::object wait_appear(kit::Call& c) {
    return wait_with(c, "等待元素出现超时", py::make_tuple(c.self(), c["selector_or_element"], true));
}

py::object wait_disappear(kit::Call& c) {
    return wait_with(c, "等待元素消失超时", py::make_tuple(c.self(), c["selector_or_element"], false));
}

// A wait method of Win32Window, in its place among the class's members, with its condition.
void def_wait(py::module_& m, kit::ClassBuilder& cls, const std::string& name, std::vector<kit::Param> params,
              kit::Body body, const char* doc, kit::Body condition) {
    const std::string qualname = "Win32Window." + name;
    py::object check = kit::function(m, qualname + ".<locals>.condition", {arg("wait")}, std::move(condition));
    cls.attr(name, kit::function(m, qualname, std::move(params), std::move(body), doc, py::object(), check));
}

py::object wait_focusout(kit::Call& c) {
    py::object self = c.self();
    // Unlike the waits built on wait_with, this one polls directly and reports a time-out as False
    // instead of raising UIAError. Capturing by reference is enough, since poll is done with the
    // lambda before this returns.
    return py::bool_(poll(c, c["timeout"], [&] { return !kit::truthy(self.attr("is_active")()); }));
}

py::object window_repr(kit::Call& c) {
    return py::str("<Win32Window(handle=") + py::str(c.global("hex")(handle_of(c))) + py::str(")>");
}

py::object make_window(py::module_& m) {
    kit::ClassBuilder cls(m, "Win32Window");
    auto none = [](kit::Call&) -> py::object { return py::none(); };
    auto timeout = [] { return arg("timeout").def(20); };
    cls.def("__init__", {arg("self"), arg("handle")}, window_init);
    cls.def("_get_window_info", {arg("self")}, get_window_info, "获取指定窗口句柄的详细信息");
    cls.def("_get_window_text", {arg("self")}, get_window_text, "获取窗口文本内容");
    cls.def("_get_process_name", {arg("self")}, get_process_name, "获取进程名称");
    cls.def(
        "get_detail", {arg("self"), arg("operation").def(py::none())}, get_detail,
        "\n        获取窗口详细信息\n        :param operation: 可选，指定要获取的信息类型。如果为None，则返回所有信息。\n"
        "        :return: 窗口详细信息\n        ");
    cls.def("activate", {arg("self")}, activate, "激活窗口到前台");
    cls.def("set_state", {arg("self"), arg("flag")}, set_state, "设置窗口状态");
    cls.def("move", {arg("self"), arg("x").def(0), arg("y").def(0)}, move, "移动窗口位置");
    cls.def("resize", {arg("self"), arg("width").def(1), arg("height").def(1)}, resize, "调整窗口尺寸");
    cls.def("close", {arg("self")}, close, "关闭窗口");
    cls.def("is_active", {arg("self")}, is_active, "判断是否激活状态");
    def_wait(m, cls, "wait_active", {arg("self"), timeout()}, wait_active, "等待窗口激活", condition_active);
    def_wait(m, cls, "wait_exists", {arg("self"), timeout()}, wait_exists, "等待窗口存在", condition_window);
    def_wait(m, cls, "wait_close", {arg("self"), timeout()}, wait_close, "等待窗口关闭", condition_window);
    cls.def("_wait_condition", {arg("self"), arg("condition"), arg("timeout"), arg("err_msg")}, wait_condition,
            "通用等待条件方法");
    cls.def(
        "find_all", {arg("self"), arg("selector"), timeout()}, [](kit::Call&) -> py::object { return py::list(); },
        "查找所有匹配元素");
    cls.def("find", {arg("self"), arg("selector"), timeout()}, none, "查找单个元素");
    def_wait(m, cls, "wait_appear", {arg("self"), arg("selector_or_element"), timeout()}, wait_appear, "等待元素出现",
             condition_element);
    def_wait(m, cls, "wait_disappear", {arg("self"), arg("selector_or_element"), timeout()}, wait_disappear,
             "等待元素消失", condition_element);
    cls.def(
        "_check_element_exists", {arg("self"), arg("selector")},
        [](kit::Call&) -> py::object { return py::bool_(false); }, "检查元素是否存在（模拟实现）");
    cls.def(
        "contains_element", {arg("self"), arg("selector")},
        [](kit::Call& c) -> py::object { return c.self().attr("_check_element_exists")(c["selector"]); },
        "判断是否包含元素");
    cls.def(
        "wait_focus", {arg("self"), timeout()},
        [](kit::Call& c) -> py::object { return c.self().attr("wait_active")(c["timeout"]); }, "等待获取焦点");
    cls.def("wait_focusout", {arg("self"), timeout()}, wait_focusout, "等待失去焦点");
    cls.def("__repr__", {arg("self")}, window_repr);
    return cls.build();
}

py::object make_error(py::module_& m) {
    // Derived from Exception, so a caller's general except clause catches a timed-out wait too.
    kit::ClassBuilder cls(m, "UIAError", py::make_tuple(builtin("Exception")));
    cls.doc("自定义UI自动化异常");
    return cls.build();
}

}  // namespace
}  // namespace window

PYBIND11_MODULE(window, m) {
    using namespace window;
    m.doc() = kModuleDoc;
    kit::bind_imports(m, {{"ctypes", "ctypes"},
                          {"pyautogui", "pyautogui"},
                          {"random", "random"},
                          {"time", "time"},
                          {"win32con", "win32con", nullptr, kit::Origin::platform},
                          {"win32gui", "win32gui", nullptr, kit::Origin::platform},
                          {"win32process", "win32process", nullptr, kit::Origin::platform},
                          {"psutil", "psutil"},
                          // for key events where ctypes has no user32 (only on Windows does it)
                          {"win32api", "win32api", nullptr, kit::Origin::platform}});

    m.attr("Win32Window") = make_window(m);
    m.attr("UIAError") = make_error(m);
    init_operations(m);
}
