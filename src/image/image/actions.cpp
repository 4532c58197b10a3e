// The waits for images to appear or vanish, and the pointer moves and clicks on a match, all
// built on the object's own capture, search and anchor operations (so a subclass's take effect).
#include "image.hpp"

namespace py = pybind11;
using kit::arg;

namespace {

py::object pyautogui(kit::Call& c, const char* name) { return c.global("pyautogui").attr(name); }

// ---- waits ----

// One capture of the screen, or of the window `hWnd` for the window variants.
py::object capture(kit::Call& c, bool on_window) {
    return on_window ? c.self().attr("_get_window_image")(c["hWnd"]) : c.self().attr("_get_screen_image")();
}

// Tests before every capture, the first one included, whether the time elapsed is still below
// the time-out; a capture whose search gives `wanted` ends the wait with True.
py::object wait_for(kit::Call& c, bool on_window, bool wanted) {
    py::object self = c.self();
    py::object time = c.global("time");
    py::object timeout = c["timeout"];
    py::object start = time.attr("time")();
    while (time.attr("time")() - start < timeout) {
        py::object outcome = self.attr("_find_image")(c["image_selectors"], capture(c, on_window), c["wait_all"]);
        if (kit::truthy(outcome[py::int_(0)]) == wanted) return py::bool_(true);
        time.attr("sleep")(0.5);
    }
    return py::bool_(false);
}

// ---- pointer ----

// The anchor point of the first match in one capture, in that capture's pixels.
py::object locate(kit::Call& c, bool on_window) {
    py::object self = c.self();
    py::object outcome = self.attr("_find_image")(c["image_selectors"], capture(c, on_window));
    if (!kit::truthy(outcome[py::int_(0)])) kit::raise(PyExc_Exception, kit::text("未找到匹配的图像"));
    return self.attr("_calculate_anchor_point")(outcome[py::int_(1)][py::int_(0)], c["anchor"]);
}

py::object hover(kit::Call& c) {
    py::object point = locate(c, false);
    pyautogui(c, "moveTo")(point[py::int_(0)], point[py::int_(1)]);
    return py::none();
}

py::object hover_on_window(kit::Call& c) {
    py::object point = locate(c, true);
    // Read after the search: the window may have moved while it was captured and searched.
    py::object rect = c.global("win32gui").attr("GetWindowRect")(c["hWnd"]);
    pyautogui(c, "moveTo")(rect[py::int_(0)] + point[py::int_(0)], rect[py::int_(1)] + point[py::int_(1)]);
    return py::none();
}

// The object's own hover for a click: on the screen, or on the window `hWnd`.
void hover_for_click(kit::Call& c, bool on_window) {
    py::object self = c.self();
    if (on_window) {
        self.attr("hover_on_window")(c["hWnd"], c["image_selectors"], c["anchor"]);
    } else {
        self.attr("hover")(c["image_selectors"], c["anchor"]);
    }
}

// ---- modifier keys ----

// The virtual key of a modifier name, or None for a name that stands for no key.
py::object modifier_code(kit::Call& c) {
    py::object con = c.global("win32con");
    py::dict key_map;
    key_map["alt"] = con.attr("VK_MENU");
    key_map["ctrl"] = con.attr("VK_CONTROL");
    key_map["shift"] = con.attr("VK_SHIFT");
    key_map["win"] = con.attr("VK_LWIN");
    py::object name = c["key_name"].attr("lower")();
    return kit::contains(key_map, name) ? py::object(key_map[name]) : py::object(py::none());
}

py::object press_key(kit::Call& c) {
    py::object code = modifier_code(c);
    if (!code.is_none()) c.global("win32api").attr("keybd_event")(code, 0, 0, 0);
    return py::none();
}

py::object release_key(kit::Call& c) {
    py::object code = modifier_code(c);
    if (!code.is_none())
        c.global("win32api").attr("keybd_event")(code, 0, c.global("win32con").attr("KEYEVENTF_KEYUP"), 0);
    return py::none();
}

// ---- clicks ----

void press_button(kit::Call& c) {
    py::object button = c["button"];
    py::object name = button.attr("lower")();
    if (name.equal(py::str("left"))) {
        pyautogui(c, "click")();
    } else if (name.equal(py::str("right"))) {
        pyautogui(c, "rightClick")();
    } else {
        image::raise_quoting(PyExc_ValueError, "不支持的按钮类型: ", button);
    }
}

// The key goes down once the pointer is there and comes up on every way out of the button step,
// before any error of that step reaches the caller. `keys` names one modifier, whatever it is:
// the object's own _press_key reads it (and refuses None or a number with AttributeError), so it
// is held as the one key, never taken apart as a list of keys.
py::object click(kit::Call& c, bool on_window) {
    hover_for_click(c, on_window);
    py::object self = c.self();
    kit::with_keys_held(
        py::make_tuple(c["keys"]), [&](py::handle key) { self.attr("_press_key")(key); },
        [&](py::handle key) { self.attr("_release_key")(key); }, [&] { press_button(c); });
    return py::none();
}

py::object dblclick(kit::Call& c, bool on_window) {
    hover_for_click(c, on_window);
    pyautogui(c, "doubleClick")();
    return py::none();
}

}  // namespace

namespace image {

void def_actions(kit::ClassBuilder& cls) {
    auto selectors = [] { return arg("image_selectors"); };
    auto wait_all = [] { return arg("wait_all").def(false); };
    auto timeout = [] { return arg("timeout").def(20); };
    auto anchor = [] { return arg("anchor").def(py::none()); };
    auto button = [] { return arg("button").def("left"); };
    auto keys = [] { return arg("keys").def("none"); };
    auto move_mouse = [] { return arg("move_mouse").def(true); };

    cls.def(
        "wait_appear", {arg("self"), selectors(), wait_all(), timeout()},
        [](kit::Call& c) { return wait_for(c, false, true); }, "在当前屏幕中等待与图像库匹配的图片出现");
    cls.def(
        "wait_appear_from_window", {arg("self"), arg("hWnd"), selectors(), wait_all(), timeout()},
        [](kit::Call& c) { return wait_for(c, true, true); }, "在当前激活的窗口中等待与图像选择器匹配的图片出现");
    cls.def(
        "wait_disappear", {arg("self"), selectors(), wait_all(), timeout()},
        [](kit::Call& c) { return wait_for(c, false, false); }, "在当前屏幕中等待与图像选择器匹配的图片消失");
    cls.def(
        "wait_disappear_from_window", {arg("self"), arg("hWnd"), selectors(), wait_all(), timeout()},
        [](kit::Call& c) { return wait_for(c, true, false); }, "在当前激活的窗口中等待与图像选择器匹配的图片消失");
    cls.def("hover", {arg("self"), selectors(), anchor()}, hover,
            "在当前屏幕上查找与图像选择器匹配的图片并将鼠标悬停在上面");
    cls.def("hover_on_window", {arg("self"), arg("hWnd"), selectors(), anchor()}, hover_on_window,
            "在当前激活的窗口中查找与图像选择器匹配的图片并将鼠标悬停在上面");
    cls.def("_press_key", {arg("self"), arg("key_name")}, press_key, "按下辅助键");
    cls.def("_release_key", {arg("self"), arg("key_name")}, release_key, "释放辅助键");
    cls.def(
        "click", {arg("self"), selectors(), anchor(), button(), keys(), move_mouse()},
        [](kit::Call& c) { return click(c, false); }, "在当前屏幕上查找与图像选择器相似的图像并单击");
    cls.def(
        "click_on_window", {arg("self"), arg("hWnd"), selectors(), anchor(), button(), keys(), move_mouse()},
        [](kit::Call& c) { return click(c, true); }, "在当前激活的窗口中查找与图像选择器相似的图像并单击");
    cls.def(
        "dblclick", {arg("self"), selectors(), anchor(), move_mouse()}, [](kit::Call& c) { return dblclick(c, false); },
        "在当前屏幕上查找与图像选择器相似的图像并双击");
    cls.def(
        "dblclick_on_window", {arg("self"), arg("hWnd"), selectors(), anchor(), move_mouse()},
        [](kit::Call& c) { return dblclick(c, true); }, "在当前激活的窗口中查找与图像选择器相似的图像并双击");
}

}  // namespace image
