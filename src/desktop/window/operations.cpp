// Win32Operations: window search, the pointer and the keyboard, all static methods.
#include "window.hpp"

using kit::arg;

namespace window {
namespace {

constexpr const char* kGetDoc =
    "\n        通过标题和类名获取窗口对象\n        :param title: 窗口标题\n        :param class_name: 窗口类名\n"
    "        :param use_wildcard: 是否使用通配符匹配\n        :return: Win32Window对象\n        ";
constexpr const char* kGetByHandleDoc =
    "\n        通过句柄获取窗口对象\n        :param handle: 窗口句柄\n        :return: Win32Window对象\n        ";

// A letter's virtual key is its capital's character code; win32con names no letters.
constexpr int kVkD = 'D';

// Fetched by name at each use and not cached here, as gui and con are used throughout.
py::object pyautogui(kit::Call& c, const char* name) { return c.global("pyautogui").attr(name); }
// The motion flags live on this class object rather than in C++ variables: manual_motion_on and
// manual_motion_off write them, mouse_move reads them, so one setting holds for all callers in the
// process.
py::object operations(kit::Call& c) { return c.global("Win32Operations"); }

// Seconds, from the caller's delay_after argument. The operations call this last, so one that
// raises skips the pause.
void pause(kit::Call& c) { c.global("time").attr("sleep")(c["delay_after"]); }

// user32's keybd_event: through ctypes where Windows has it, else through the platform layer.
void key_event(kit::Call& c, int vk, int flags) {
    py::object ctypes = c.global("ctypes");
    if (py::hasattr(ctypes, "windll")) {
        ctypes.attr("windll").attr("user32").attr("keybd_event")(vk, 0, flags, 0);
    } else {
        c.global("win32api").attr("keybd_event")(vk, 0, flags, 0);
    }
}

// ---- get ----

// What one search reads and finds: [title, class name, wildcard, the last window that matched].
enum SearchItem { kTitle, kClass, kWildcard, kRemembered };

// The enumeration callback, made once at import and bound (as a method is bound) to one search,
// so that the callback owns the search: a patched EnumWindows may keep it and call it after `get`
// has returned. The Python text's own lower() compares the wildcard's titles.
py::object visit(kit::Call& c) {
    py::list search = c["search"];
    py::object hwnd = c["hwnd"];
    py::object title = search[kTitle], class_name = search[kClass];
    py::object window_title = gui(c, "GetWindowText")(hwnd);
    py::object window_class = gui(c, "GetClassName")(hwnd);
    bool title_ok = window_title.equal(title) || (kit::truthy(search[kWildcard]) &&
                                                  kit::contains(window_title.attr("lower")(), title.attr("lower")()));
    bool class_ok = class_name.is_none() || window_class.equal(class_name);
    if (title_ok && class_ok) search[kRemembered] = hwnd;
    return py::bool_(true);
}

// The method's closure is the enumeration callback.
py::object get(kit::Call& c) {
    py::list search;
    for (py::object item :
         {c["title"], c["class_name"], py::object(py::bool_(kit::truthy(c["use_wildcard"]))), py::object(py::none())})
        search.append(item);
    gui(c, "EnumWindows")(c.closure().attr("__get__")(search), py::none());
    py::object remembered = search[kRemembered];
    if (remembered.is_none()) return py::none();
    return c.global("Win32Window")(remembered);
}

py::object get_by_handle(kit::Call& c) {
    py::object handle = c["handle"];
    // With no window in the foreground this gives 0, which fails the IsWindow test below and ends
    // in None.
    if (handle.is_none()) handle = gui(c, "GetForegroundWindow")();
    if (kit::truthy(gui(c, "IsWindow")(handle))) return c.global("Win32Window")(handle);
    return py::none();
}

py::object get_desktop(kit::Call& c) { return c.global("Win32Window")(gui(c, "GetDesktopWindow")()); }

py::object minimize_all(kit::Call& c) {
    // Both constants are read before the first press, so a failing lookup cannot leave a key down.
    int up = con(c, "KEYEVENTF_KEYUP").cast<int>();
    int win = con(c, "VK_LWIN").cast<int>();
    // Win+D, with D pressed and released while Win is held. In Windows this shortcut toggles the
    // desktop view, so a second call may bring the windows back.
    key_event(c, win, 0);
    key_event(c, kVkD, 0);
    key_event(c, kVkD, up);
    key_event(c, win, up);
    return py::none();
}

// The rectangle is (left, top, right, bottom); the callers take its first two items as the origin
// of window coordinates.
py::object foreground_rect(kit::Call& c) { return gui(c, "GetWindowRect")(gui(c, "GetForegroundWindow")()); }

py::object mouse_move(kit::Call& c) {
    py::object x = c["point_x"];
    py::object y = c["point_y"];
    py::object relative_to = c["relative_to"];
    if (relative_to.equal(py::str("currentActivatedWindow"))) {
        py::object rect = foreground_rect(c);
        x = x + rect[py::int_(0)];
        y = y + rect[py::int_(1)];
    } else if (relative_to.equal(py::str("currentMousePosition"))) {
        py::object position = pyautogui(c, "position")();
        x = x + position[py::int_(0)];
        y = y + position[py::int_(1)];
    }
    py::dict speed_map;
    speed_map["instant"] = 0;
    speed_map["fast"] = 0.2;
    speed_map["middle"] = 0.5;
    speed_map["slow"] = 5;
    py::object duration = speed_map.attr("get")(c["move_speed"], 0);
    py::object move_to = pyautogui(c, "moveTo");
    py::object ops = operations(c);
    if (kit::truthy(ops.attr("_manual_motion")) && kit::truthy(ops.attr("_motion_move"))) {
        py::object start = pyautogui(c, "position")();
        py::object sx = start[py::int_(0)];
        py::object sy = start[py::int_(1)];
        py::object randint = c.global("random").attr("randint");
        py::object steps = randint(10, 20);
        py::object step_duration = duration / steps;
        for (auto i : c.global("range")(steps)) {
            py::object t = py::reinterpret_borrow<py::object>(i) / steps;
            py::object jx = randint(-5, 5);
            py::object jy = randint(-5, 5);
            py::object px = sx + (x - sx) * t + jx;
            py::object py_ = sy + (y - sy) * t + jy;
            move_to(px, py_, py::arg("duration") = step_duration);
        }
        move_to(x, y, py::arg("duration") = step_duration);
    } else {
        move_to(x, y, py::arg("duration") = duration);
    }
    pause(c);
    return py::none();
}

// Types `text` as key presses of the platform layer, one character after the other.
void type_with_key_events(kit::Call& c, const py::str& text, py::handle interval) {
    py::object win32api = c.global("win32api");
    int up = con(c, "KEYEVENTF_KEYUP").cast<int>();
    int shift_key = con(c, "VK_SHIFT").cast<int>();
    // A lone surrogate is no character a key could type: refused as Python refuses to encode it,
    // with the whole text in the error.
    kit::utf8(text);
    std::vector<std::pair<int, bool>> strokes;
    for (auto ch : text) {
        int scan = win32api.attr("VkKeyScan")(ch).cast<int>();
        // Refuse the whole text up front rather than type part of it and report success.
        if (scan == -1 || (scan & 0xff) == 0xff)
            kit::raise(PyExc_ValueError, kit::text("cannot type ", py::repr(ch), " with key events"));
        strokes.emplace_back(scan & 0xff, (scan >> 8) & 1);
    }
    for (auto [vk, shift] : strokes) {
        if (shift) key_event(c, shift_key, 0);
        key_event(c, vk, 0);
        key_event(c, vk, up);
        if (shift) key_event(c, shift_key, up);
        c.global("time").attr("sleep")(interval);
    }
}

py::object send_keys(kit::Call& c) {
    py::object keys = c["keys"];
    // These two placeholders are replaced wherever they occur, in exactly this spelling; other
    // text in braces is passed on unchanged.
    keys = keys.attr("replace")("{enter}", "\n");
    keys = keys.attr("replace")("{tab}", "\t");
    // Milliseconds to seconds by true division: the default of 50 becomes 0.05.
    py::object interval = c["send_key_delay"] / py::int_(1000);
    if (!kit::truthy(c["hardware_driver_input"])) {
        pyautogui(c, "write")(keys, py::arg("interval") = interval);
    } else {
        type_with_key_events(c, py::str(keys), interval);
    }
    pause(c);
    return py::none();
}

// Holds `keys` around `action`, releasing it on every way out. "none" holds nothing; anything
// else is the one key the input library gets, as the caller gave it (never taken apart as a list).
void with_key_held(kit::Call& c, const std::function<void()>& action) {
    py::object keys = c["keys"];
    py::tuple held = keys.not_equal(py::str("none")) ? py::make_tuple(keys) : py::tuple();
    auto press = [&](py::handle key) { pyautogui(c, "keyDown")(key); };
    auto release = [&](py::handle key) { pyautogui(c, "keyUp")(key); };
    kit::with_keys_held(held, press, release, action);
}

py::object mouse_click(kit::Call& c) {
    with_key_held(c, [&] {
        py::object click_type = c["click_type"];
        const char* call = nullptr;
        for (auto [type, name] :
             {std::pair{"click", "click"}, {"dbclick", "doubleClick"}, {"down", "mouseDown"}, {"up", "mouseUp"}})
            if (py::isinstance<py::str>(click_type) && click_type.equal(py::str(type))) call = name;
        if (call) pyautogui(c, call)(py::arg("button") = c["button"]);
    });
    pause(c);
    return py::none();
}

py::object mouse_wheel(kit::Call& c) {
    with_key_held(c, [&] {
        py::object range = c.global("range")(c["wheel_times"]);
        for (auto step : range) {
            (void)step;
            bool down = py::isinstance<py::str>(c["wheel_direction"]) && c["wheel_direction"].equal(py::str("down"));
            pyautogui(c, "scroll")(down ? -1 : 1);
        }
    });
    pause(c);
    return py::none();
}

py::object get_mouse_position(kit::Call& c) {
    py::object position = pyautogui(c, "position")();
    py::object x = position[py::int_(0)];
    py::object y = position[py::int_(1)];
    if (c["relative_to"].equal(py::str("currentactivatedwindow"))) {
        // The reverse of the offset in mouse_move: a pointer at (110, 70) over a window at (100,
        // 50) gives (10, 20). Left of or above the window the values are negative.
        py::object rect = foreground_rect(c);
        return py::make_tuple(x - rect[py::int_(0)], y - rect[py::int_(1)]);
    }
    return py::make_tuple(x, y);
}

py::object exists(kit::Call& c) {
    py::object window = c["window"];
    // Lets a caller pass the result of `get` straight on, None included. For a window object the
    // answer is whatever IsWindow returns, not converted to a bool.
    if (!kit::truthy(window)) return py::bool_(false);
    return gui(c, "IsWindow")(window.attr("handle"));
}

py::object manual_motion_on(kit::Call& c) {
    py::object ops = operations(c);
    // Stays in force for later mouse moves until manual_motion_off is called.
    ops.attr("_manual_motion") = py::bool_(true);
    ops.attr("_motion_move") = c["motion_move"];
    ops.attr("_motion_click") = c["motion_click"];
    return py::none();
}

py::object manual_motion_off(kit::Call& c) {
    // Clears the master switch alone; the other two flags keep their values until manual_motion_on
    // overwrites them both.
    operations(c).attr("_manual_motion") = py::bool_(false);
    return py::none();
}

}  // namespace

void init_operations(py::module_& m) {
    kit::ClassBuilder cls(m, "Win32Operations");
    cls.doc("\n    ");
    cls.attr("_manual_motion", py::bool_(false));
    cls.attr("_motion_move", py::bool_(true));
    cls.attr("_motion_click", py::bool_(true));
    auto delay = [] { return arg("delay_after").def(1); };
    py::object callback =
        kit::function(m, "Win32Operations.get.<locals>.callback", {arg("search"), arg("hwnd"), arg("extra")}, visit);
    cls.attr("get", builtin("staticmethod")(
                        kit::function(m, "Win32Operations.get",
                                      {arg("title"), arg("class_name").def(py::none()), arg("use_wildcard").def(false)},
                                      get, kGetDoc, py::object(), callback)));
    cls.def_static("get_by_handle", {arg("handle").def(py::none())}, get_by_handle, kGetByHandleDoc);
    cls.def_static("get_by_selector", {arg("selector")}, [](kit::Call&) -> py::object { return py::none(); });
    cls.def_static("get_desktop", {}, get_desktop);
    cls.def_static("minimize_all", {}, minimize_all);
    cls.def_static("mouse_move",
                   {arg("point_x"), arg("point_y"), arg("relative_to").def("screen"), arg("move_speed").def("instant"),
                    delay()},
                   mouse_move);
    cls.def_static("send_keys",
                   {arg("keys").def(""), arg("send_key_delay").def(50), arg("hardware_driver_input").def(false),
                    delay()},
                   send_keys);
    cls.def_static("mouse_click",
                   {arg("button").def("left"), arg("click_type").def("click"), arg("keys").def("none"), delay()},
                   mouse_click);
    cls.def_static("mouse_wheel",
                   {arg("wheel_direction").def("down"), arg("wheel_times").def(1), arg("keys").def("none"), delay()},
                   mouse_wheel);
    cls.def_static("get_mouse_position", {arg("relative_to").def("screen")}, get_mouse_position);
    cls.def_static("exists", {arg("window")}, exists);
    cls.def_static("manual_motion_on", {arg("motion_move").def(true), arg("motion_click").def(true)}, manual_motion_on);
    cls.def_static("manual_motion_off", {}, manual_motion_off);
    py::object ops = cls.build();
    m.attr("Win32Operations") = ops;
    m.attr("win32") = ops();
}

}  // namespace window
