// Where Chrome shows a page on the desktop: the Chrome window with a given title and the screen
// rectangle of its render widget window, the page's visible area. The real-mouse clicks add an
// element's position in the page to that rectangle's corner.
#include "web.hpp"

namespace web {

py::module_ module_of(kit::Call& c) {
    PyObject* module = PyImport_GetModule(c.global("__name__").ptr());
    if (!module && !PyErr_Occurred())
        kit::raise(PyExc_RuntimeError, kit::text("module ", c.global("__name__"), " is gone"));
    return py::reinterpret_steal<py::module_>(kit::checked(module).release());
}

namespace {

using kit::arg;

constexpr const char* kBrowserClass = "Chrome_WidgetWin_1";
constexpr const char* kRenderClass = "Chrome_RenderWidgetHostHWND";

py::object gui(kit::Call& c, const char* name) { return c.global("win32gui").attr(name); }

// [the last match, ..., the first match, 0]: every Chrome top-level window whose title begins with
// the pattern goes to the front of the list.
py::list windows_by_title_prefix(py::module_& m, kit::Call& c, py::handle pattern) {
    py::list found;
    found.append(py::int_(0));
    // The callback reads the pattern of this call, as a closure over it would.
    py::object callback = kit::function(
        m, "find_windows_by_title_prefix.<locals>.enum_window_callback", {arg("hwnd"), arg("hwnd_list")},
        [](kit::Call& cb) -> py::object {
            py::object hwnd = cb["hwnd"];
            py::object cls = gui(cb, "GetClassName")(hwnd);
            py::object title = gui(cb, "GetWindowText")(hwnd);
            if (cls.equal(py::str(kBrowserClass)) && kit::truthy(title.attr("startswith")(cb.closure())))
                cb["hwnd_list"].attr("insert")(0, hwnd);
            return py::bool_(true);
        },
        nullptr, py::object(), py::reinterpret_borrow<py::object>(pattern));
    gui(c, "EnumWindows")(callback, found);
    return found;
}

py::object find_windows_by_title_prefix(kit::Call& c) {
    py::module_ m = module_of(c);
    return windows_by_title_prefix(m, c, c["name_pattern"])[py::int_(0)];
}

py::object find_child_window(kit::Call& c) {
    py::module_ m = module_of(c);
    py::list found;
    py::object callback = kit::function(
        m, "find_child_window.<locals>.enum_child_proc", {arg("hwnd"), arg("lparam")},
        [](kit::Call& cb) -> py::object {
            py::object hwnd = cb["hwnd"];
            if (gui(cb, "GetClassName")(hwnd).equal(py::str(kRenderClass))) cb.closure().attr("append")(hwnd);
            return py::bool_(true);
        },
        nullptr, py::object(), found);
    gui(c, "EnumChildWindows")(c["parent_hwnd"], callback, py::none());
    return found;
}

// Gives the rectangle as left, top, right, bottom in screen coordinates, or None when either the
// window or its render child is not found.
py::object get_render_window_position(kit::Call& c) {
    py::object hwnd = c.global("find_windows_by_title_prefix")(c["title"]);
    if (py::int_(0).equal(hwnd)) return py::none();
    gui(c, "SetForegroundWindow")(hwnd);
    // Activation may take effect after the call returns, so the window gets 0.3 seconds before its
    // children are listed and measured.
    c.global("time").attr("sleep")(0.3);
    py::object children = c.global("find_child_window")(hwnd);
    if (kit::truthy(children)) return gui(c, "GetWindowRect")(children[py::int_(0)]);
    kit::print(py::str("未找到类名为 Chrome_RenderWidgetHostHWND 的子窗口"));
    return py::none();
}

// ---- the window that shows the driver's own tab ----

// Marks the tab's top document with a title no other window has, and answers the tab's title
// text as it was (None when the document had no title element). Through DevTools, so the driver
// stays in whatever frame it is in.
constexpr const char* kMarkTitle =
    "(() => { const t = document.querySelector('title'), was = t ? t.textContent : null;"
    " document.title = %s; return was; })()";
constexpr const char* kRestoreTitle =
    "(() => { const t = document.querySelector('title'), was = %s;"
    " if (was === null) { if (t) t.remove(); } else if (t) { t.textContent = was; } })()";
// How long the browser may take to show a new title in its window's title bar.
constexpr double kTitleShown = 5;
constexpr double kTitlePoll = 0.02;

py::object in_tab(kit::Call& c, py::handle driver, const char* script, py::handle value) {
    py::object expression = py::str(script).attr("replace")("%s", c.global("json").attr("dumps")(value));
    py::dict params;
    params["expression"] = expression;
    params["returnByValue"] = true;
    py::object answer = driver.attr("execute_cdp_cmd")("Runtime.evaluate", params);
    return answer[py::str("result")].attr("get")("value");
}

// Waits until a Chrome window's title begins with the marker; false when none does in time.
bool marker_shown(kit::Call& c, py::handle marker) {
    py::module_ m = module_of(c);
    py::object clock = c.global("time").attr("monotonic");
    py::object deadline = clock() + py::float_(kTitleShown);
    while (py::len(windows_by_title_prefix(m, c, marker)) == 1) {
        if (clock() > deadline) return false;
        c.global("time").attr("sleep")(kTitlePoll);
    }
    return true;
}

}  // namespace

py::object render_window_position_of(kit::Call& c, py::handle driver) {
    py::object title = driver.attr("title");
    py::module_ m = module_of(c);
    py::object position = c.global("get_render_window_position");
    // One window titled so (or none) is the driver's, or no window shows the tab at all.
    if (py::len(windows_by_title_prefix(m, c, title)) <= 2) return position(title);
    // Several windows begin with the tab's title, and the stand-in tells windows apart by title
    // only: for a moment the tab gets one of its own.
    py::object marker = py::str("robokit-") + c.global("_uuid").attr("uuid4")().attr("hex");
    py::object was = in_tab(c, driver, kMarkTitle, marker);
    return kit::finally([&] { return marker_shown(c, marker) ? position(marker) : position(title); },
                        [&] { in_tab(c, driver, kRestoreTitle, was); });
}

void init_render(py::module_& m) {
    // Not among the module's public names: the marker that tells a tab's window from its twins.
    kit::bind_imports(m, {{"_uuid", "uuid"}});
    m.attr("find_windows_by_title_prefix") =
        kit::function(m, "find_windows_by_title_prefix", {arg("name_pattern")}, find_windows_by_title_prefix);
    m.attr("find_child_window") = kit::function(m, "find_child_window", {arg("parent_hwnd")}, find_child_window);
    m.attr("get_render_window_position") =
        kit::function(m, "get_render_window_position", {arg("title")}, get_render_window_position);
}

}  // namespace web
