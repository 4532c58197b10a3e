// Where Chrome shows a page on the desktop: the Chrome window with a given title and the screen
// rectangle of its render widget window, the page's visible area. The real-mouse clicks add an
// element's position in the page to that rectangle's corner.
#include "web.hpp"

namespace web {

namespace {

using kit::arg;

constexpr const char* kBrowserClass = "Chrome_WidgetWin_1";
constexpr const char* kRenderClass = "Chrome_RenderWidgetHostHWND";

py::object gui(kit::Call& c, const char* name) { return c.global("win32gui").attr(name); }

py::object find_windows_by_title_prefix(py::module_& m, kit::Call& c) {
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
        nullptr, py::object(), c["name_pattern"]);
    gui(c, "EnumWindows")(callback, found);
    return found[py::int_(0)];
}

py::object find_child_window(py::module_& m, kit::Call& c) {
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

py::object get_render_window_position(kit::Call& c) {
    py::object hwnd = c.global("find_windows_by_title_prefix")(c["title"]);
    if (py::int_(0).equal(hwnd)) return py::none();
    gui(c, "SetForegroundWindow")(hwnd);
    c.global("time").attr("sleep")(0.3);
    py::object children = c.global("find_child_window")(hwnd);
    if (kit::truthy(children)) return gui(c, "GetWindowRect")(children[py::int_(0)]);
    kit::print(py::str("未找到类名为 Chrome_RenderWidgetHostHWND 的子窗口"));
    return py::none();
}

}  // namespace

void init_render(py::module_& m) {
    m.attr("find_windows_by_title_prefix") =
        kit::function(m, "find_windows_by_title_prefix", {arg("name_pattern")},
                      [m](kit::Call& c) mutable -> py::object { return find_windows_by_title_prefix(m, c); });
    m.attr("find_child_window") = kit::function(m, "find_child_window", {arg("parent_hwnd")},
                                                [m](kit::Call& c) mutable -> py::object { return find_child_window(m, c); });
    m.attr("get_render_window_position") =
        kit::function(m, "get_render_window_position", {arg("title")}, get_render_window_position);
}

}  // namespace web
