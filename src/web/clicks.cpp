// Clicks, hovering and typing on an element: through the driver's action sequence, or with the
// desktop's real pointer and keyboard at the element's place on the screen. Keys held down for a
// click always come up again, also when the click fails, so the desktop is never left with Ctrl
// or Shift pressed.
#include <cmath>
#include <optional>
#include <vector>

#include "web.hpp"

namespace web {

namespace {

using kit::arg;

using kit::builtin;

py::object element_of(kit::Call& c) { return c.self().attr("element"); }
py::object own_element(kit::Call& c) { return c.self().attr("_WebElement__element"); }
py::object own_driver(kit::Call& c) { return c.self().attr("_WebElement__browser"); }

std::string doc(std::initializer_list<const char*> lines) {
    std::string out = "\n";
    for (const char* line : lines) out += std::string(8, ' ') + line + "\n";
    return out + std::string(8, ' ');
}

// `a, b, ... = value` with the interpreter's own errors for a value of another length or kind.
std::vector<py::object> unpack(py::handle value, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        PyErr_Clear();
        kit::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name + " object");
    }
    py::object items = py::reinterpret_steal<py::object>(PySequence_List(iterator));
    Py_DECREF(iterator);
    if (!items) throw py::error_already_set();
    std::size_t got = static_cast<std::size_t>(PyList_GET_SIZE(items.ptr()));
    if (got > count) kit::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(count) + ")");
    if (got < count)
        kit::raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) + ", got " +
                                         std::to_string(got) + ")");
    std::vector<py::object> out;
    for (auto item : items) out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

py::object whole(py::handle number) { return builtin("int")(number); }

void pause_if_positive(py::handle seconds) {
    if (py::reinterpret_borrow<py::object>(seconds) > py::int_(0)) kit::sleep(seconds);
}

py::object default_anchor() { return py::make_tuple("middleCenter", 0, 0); }

// ---- where the element is on the screen ----

// The content corner of a frame element in its document's viewport, and the device pixel ratio.
constexpr const char* kFrameOrigin =
    "var f = arguments[0], r = f.getBoundingClientRect(), s = window.getComputedStyle(f);"
    "return [r.left + f.clientLeft + parseFloat(s.paddingLeft), r.top + f.clientTop + parseFloat(s.paddingTop),"
    " window.devicePixelRatio];";

struct PagePoint {
    double x = 0, y = 0;  // the element's corner in the top document's viewport, CSS pixels
    double ratio = 1;     // screen pixels per CSS pixel
};

// The element's position in its own viewport (scrolled into view first), plus the corners of the
// frames it lies in: the driver reports positions in the element's own document only. The walk
// goes through the frames again from the top and ends inside the element's frame, where it began.
PagePoint page_point(kit::Call& c) {
    py::object location = element_of(c).attr("location_once_scrolled_into_view");
    PagePoint p;
    p.x = py::float_(location[py::str("x")]);
    p.y = py::float_(location[py::str("y")]);
    py::object path = c.self().attr("iframe_path");
    py::object driver = c.self().attr("browser");
    if (path.is_none() || !kit::truthy(path)) {
        p.ratio = py::float_(driver.attr("execute_script")("return window.devicePixelRatio;"));
        return p;
    }
    driver.attr("switch_to").attr("default_content")();
    for (auto xpath : path) {
        py::object frame = driver.attr("find_element")("xpath", xpath);
        py::object origin = driver.attr("execute_script")(kFrameOrigin, frame);
        p.x += py::float_(origin[py::int_(0)]).cast<double>();
        p.y += py::float_(origin[py::int_(1)]).cast<double>();
        p.ratio = py::float_(origin[py::int_(2)]);
        driver.attr("switch_to").attr("frame")(frame);
    }
    return p;
}

struct ScreenBox {
    py::object x0, y0;          // the element's top-left corner on the screen
    py::object width, height;   // its size in screen pixels
};

// Steps shared by the real-mouse paths: the render window's corner (its window comes to the
// front), then the element's corner and size on the screen.
ScreenBox screen_box(kit::Call& c) {
    py::object rect = render_window_position_of(c, own_driver(c));
    auto corners = unpack(rect, 4);
    PagePoint p = page_point(c);
    py::object size = element_of(c).attr("size");
    // Sizes scale to screen pixels, whole numbers as the driver gives them at a ratio of 1.
    auto scaled = [&](py::object v) -> py::object {
        if (p.ratio == 1) return v;
        return py::int_(static_cast<long>(std::lround(py::float_(v).cast<double>() * p.ratio)));
    };
    ScreenBox box;
    box.x0 = corners[0] + py::int_(static_cast<long>(std::lround(p.x * p.ratio)));
    box.y0 = corners[1] + py::int_(static_cast<long>(std::lround(p.y * p.ratio)));
    box.width = scaled(size[py::str("width")]);
    box.height = scaled(size[py::str("height")]);
    return box;
}

// ---- the real mouse ----

// Holds the names down on the real keyboard, in order, and lets go of every one that went down,
// in the opposite order, however the click ends.
class HeldKeys {
public:
    HeldKeys(py::object gui, py::handle keys) : gui_(std::move(gui)) {
        if (keys.is_none()) return;
        // A single name is one key, not its letters one by one.
        py::list names;
        if (py::isinstance<py::str>(keys)) {
            names.append(keys);
        } else {
            names = py::reinterpret_steal<py::list>(PySequence_List(keys.ptr()));
            if (!names) throw py::error_already_set();
        }
        try {
            for (auto name : names) {
                gui_.attr("keyDown")(name);
                held_.push_back(py::reinterpret_borrow<py::object>(name));
            }
        } catch (...) {
            release();
            throw;
        }
    }
    ~HeldKeys() noexcept(false) {
        // A failure to let go is reported unless the click itself already failed.
        if (auto failed = release(); failed && std::uncaught_exceptions() == 0) throw std::move(*failed);
    }
    HeldKeys(const HeldKeys&) = delete;
    HeldKeys& operator=(const HeldKeys&) = delete;

private:
    // Lets go of every key still held, the last one first; the first failure, if any.
    std::optional<py::error_already_set> release() {
        std::optional<py::error_already_set> first;
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            try {
                gui_.attr("keyUp")(*it);
            } catch (py::error_already_set& e) {
                if (!first) first = std::move(e);
            }
        }
        held_.clear();
        return first;
    }

    py::object gui_;
    std::vector<py::object> held_;
};

py::object simulate_click(kit::Call& c) {
    ScreenBox box = screen_box(c);
    py::object name = py::str("middleCenter"), offset_x = py::int_(0), offset_y = py::int_(0);
    py::object anchor = c["anchor"];
    if (kit::truthy(anchor)) {
        if (!py::isinstance<py::tuple>(anchor) || py::len(anchor) != 3)
            kit::raise(PyExc_ValueError, "anchor 必须是 ('anchor_name', offset_x, offset_y)");
        name = anchor[py::int_(0)];
        offset_x = anchor[py::int_(1)];
        offset_y = anchor[py::int_(2)];
    }
    py::object x, y;
    py::object anchors = c.global("ANCHOR_MAP");
    if (name.equal(py::str("random"))) {
        py::object random = py::module_::import("random");
        x = box.x0 + random.attr("randint")(0, whole(box.width));
        y = box.y0 + random.attr("randint")(0, whole(box.height));
    } else if (anchors.contains(name)) {
        py::object fractions = anchors[name];
        x = box.x0 + whole(box.width * fractions[py::int_(0)]);
        y = box.y0 + whole(box.height * fractions[py::int_(1)]);
    } else {
        kit::raise_object(builtin("ValueError")(py::str("不支持的 anchor 名称: ") + py::str(name)));
    }
    x = x + offset_x;
    y = y + offset_y;
    py::object gui = c.global("pyautogui");
    if (kit::truthy(c["move_mouse"]))
        gui.attr("moveTo")(x, y, py::arg("duration") = 0.5);
    else
        gui.attr("moveTo")(x, y);
    {
        HeldKeys held(gui, c["keys"]);
        py::object operation = c["operation"];
        if (operation.equal(py::str("click")))
            gui.attr("click")(py::arg("button") = c["button"]);
        else if (operation.equal(py::str("doubleClick")))
            gui.attr("doubleClick")(py::arg("button") = c["button"]);
    }
    kit::sleep(c["delay_after"]);
    return py::none();
}

// ---- the driver ----

py::object click_element(kit::Call& c) {
    py::object keys = c["keys"];
    if (!kit::truthy(keys)) keys = py::list();
    py::object anchor = c["anchor"];
    if (anchor.is_none()) anchor = default_anchor();
    auto parts = unpack(anchor, 3);
    py::object anchors = c.global("ANCHOR_MAP");
    if (!anchors.contains(parts[0]))
        kit::raise_object(builtin("ValueError")(py::str("无效的锚点名: ") + py::str(parts[0])));
    py::object fractions = anchors[parts[0]];
    py::object size = element_of(c).attr("size");
    py::object width = size[py::str("width")], height = size[py::str("height")];
    // The driver measures the offset from the element's centre, so the anchor's point is taken
    // relative to it.
    py::object x = whole(width * fractions[py::int_(0)]) - whole(width * py::float_(0.5)) + parts[1];
    py::object y = whole(height * fractions[py::int_(1)]) - whole(height * py::float_(0.5)) + parts[2];

    py::object key_map = c.global("KEY_MAP");
    std::vector<py::object> codes;
    for (auto key : keys) {
        py::object lowered = key.attr("lower")();
        if (key_map.contains(lowered)) codes.push_back(key_map[lowered]);
    }
    py::object chain = c.global("ActionChains")(own_driver(c));
    for (auto& code : codes) chain.attr("key_down")(code);
    chain.attr("move_to_element_with_offset")(element_of(c), x, y);
    if (c["button"].equal(py::str("right")))
        chain.attr("context_click")();
    else if (c["operation"].equal(py::str("click")))
        chain.attr("click")();
    else if (c["operation"].equal(py::str("doubleClick")))
        chain.attr("double_click")();
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) chain.attr("key_up")(*it);
    try {
        chain.attr("perform")();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        // A sequence cut short may leave its keys down in the browser: let go of all of them.
        try {
            chain.attr("reset_actions")();
        } catch (py::error_already_set& cleanup) {
            if (!cleanup.matches(PyExc_Exception)) throw;
        }
        throw;
    }
    kit::sleep(c["delay_after"]);
    return py::none();
}

// ---- the operations ----

py::object click(kit::Call& c) {
    py::object self = c.self();
    if (kit::truthy(c["simulative"]))
        return self.attr("_simulate_click")(c["button"], c["keys"], c["operation"], c["delay_after"], c["move_mouse"],
                                            c["anchor"]);
    return self.attr("_click_element")(c["button"], c["keys"], c["operation"], c["delay_after"], c["anchor"]);
}

py::object dblclick(kit::Call& c) {
    py::object self = c.self();
    if (kit::truthy(c["simulative"]))
        return self.attr("_simulate_click")("left", py::none(), "doubleClick", c["delay_after"], c["move_mouse"],
                                            c["anchor"]);
    return self.attr("_click_element")("left", py::none(), "doubleClick", c["delay_after"], c["anchor"]);
}

py::object hover(kit::Call& c) {
    if (kit::truthy(c["simulative"])) {
        ScreenBox box = screen_box(c);
        py::object fractions = c.global("ANCHOR_MAP")[py::str("middleCenter")];
        py::object x = box.x0 + whole(box.width * fractions[py::int_(0)]);
        py::object y = box.y0 + whole(box.height * fractions[py::int_(1)]);
        c.global("pyautogui").attr("moveTo")(x, y, py::arg("duration") = 0.5);
    } else {
        py::object chain = c.global("ActionChains")(c.self().attr("browser"));
        chain.attr("move_to_element")(element_of(c));
        chain.attr("perform")();
    }
    pause_if_positive(c["delay_after"]);
    return py::none();
}

py::object input_text(kit::Call& c) {
    py::object element = own_element(c);
    py::object keys = c.global("Keys");
    if (!kit::truthy(c["append"])) {
        element.attr("send_keys")(keys.attr("CONTROL"), "a");
        element.attr("send_keys")(keys.attr("DELETE"));
    }
    element.attr("send_keys")(c["text"]);
    pause_if_positive(c["delay_after"]);
    return c.self();
}

// The text reaches the field as a script argument, never inside the script's source.
constexpr const char* kFillAndSelect =
    "\n                arguments[0].value = arguments[1];\n                arguments[0].select();\n            ";

py::object clipboard_input(kit::Call& c) {
    py::object element = own_element(c);
    py::object text = c["text"];
    if (kit::truthy(c["append"])) {
        py::object value = element.attr("get_attribute")("value");
        if (py::isinstance<py::str>(value) && kit::truthy(value)) text = value + text;
    }
    c.self().attr("browser").attr("execute_script")(kFillAndSelect, element, text);
    py::object control = c.global("Keys").attr("CONTROL");
    element.attr("send_keys")(control, "c");
    element.attr("send_keys")(control, "v");
    pause_if_positive(c["delay_after"]);
    return c.self();
}

}  // namespace

void def_input_operations(py::module_& m, kit::ClassBuilder& cls) {
    py::object str = builtin("str"), integer = builtin("int"), floating = builtin("float");
    py::object keys_type = m.attr("List")[str];
    py::object anchor_type = m.attr("Tuple")[py::make_tuple(str, integer, integer)];
    cls.def("click",
            {arg("self"), arg("button").def("left").ann(str), arg("simulative").def(false), arg("move_mouse").def(false),
             arg("keys").def(py::none()).ann(keys_type), arg("operation").def("click").ann(str),
             arg("delay_after").def(1).ann(floating), arg("anchor").def(default_anchor()).ann(anchor_type)},
            click,
            doc({"点击元素，支持模拟点击和真实点击", ":param button: 鼠标按键，'left' 或 'right'",
                 ":param simulative: 是否使用真实鼠标点击", ":param move_mouse: 真实点击时是否移动鼠标轨迹",
                 ":param keys: 点击时按住的辅助键列表", ":param operation: 'click' 或 'doubleClick'",
                 ":param delay_after: 点击后的延迟时间(秒)", ":param anchor: 锚点 ('anchor_name', offset_x, offset_y)",
                 ":return:"})
                .c_str());
    cls.def("dblclick",
            {arg("self"), arg("simulative").def(true), arg("delay_after").def(1), arg("move_mouse").def(false),
             arg("anchor").def(py::none())},
            dblclick,
            doc({"双击元素", ":param simulative: 是否使用真实鼠标双击", ":param delay_after: 双击后的延迟时间(秒)",
                 ":param move_mouse: 是否移动鼠标轨迹", ":param anchor: 锚点 ('anchor_name', offset_x, offset_y)",
                 ":return:"})
                .c_str());
    cls.def("input_text", {arg("self"), arg("text"), arg("append").def(false), arg("delay_after").def(0)}, input_text,
            doc({"封装文本输入功能", ":param text: 输入的文本", ":param append: 是否追加输入",
                 ":param delay_after: 输入后的延迟时间(秒)", ":return: 元素本身"})
                .c_str());
    cls.def("clipboard_input", {arg("self"), arg("text").ann(str), arg("append").def(false), arg("delay_after").def(1)},
            clipboard_input,
            doc({"从剪贴板输入文本", ":param text: 输入的文本", ":param append: 是否追加输入",
                 ":param delay_after: 输入后的延迟时间(秒)", ":return: 元素本身"})
                .c_str());
    cls.def("hover", {arg("self"), arg("simulative").def(true), arg("delay_after").def(1)}, hover,
            doc({"鼠标悬停在当前元素上", ":param simulative: 是否使用真实鼠标", ":param delay_after: 悬停后的延迟时间(秒)",
                 ":return:"})
                .c_str());
    cls.def("_simulate_click",
            {arg("self"), arg("button").def("left"), arg("keys").def(py::none()).ann(keys_type),
             arg("operation").def("click").ann(str), arg("delay_after").def(1).ann(floating), arg("move_mouse").def(false),
             arg("anchor").def(py::none())},
            simulate_click,
            doc({"模拟点击元素（支持锚点、辅助键、鼠标轨迹等）", ":param button: 鼠标按键", ":param keys: 辅助键列表",
                 ":param operation: 'click' 或 'doubleClick'", ":param delay_after: 点击后的延迟时间(秒)",
                 ":param move_mouse: 是否移动鼠标轨迹", ":param anchor: 锚点 ('anchor_name', offset_x, offset_y)",
                 ":return:"})
                .c_str());
    cls.def("_click_element",
            {arg("self"), arg("button").def("left").ann(str), arg("keys").def(py::none()).ann(keys_type),
             arg("operation").def("click").ann(str), arg("delay_after").def(1).ann(floating),
             arg("anchor").def(default_anchor()).ann(anchor_type)},
            click_element,
            doc({"点击元素，支持右键、修饰键（Ctrl、Alt、Shift）、锚点偏移点击。", ":param button: 鼠标按键，'left' 或 'right'",
                 ":param keys: 修饰键列表，如 ['ctrl', 'shift']", ":param operation: 'click' 或 'doubleClick'",
                 ":param delay_after: 点击后的延迟时间(秒)", ":param anchor: 锚点 ('anchor_name', offset_x, offset_y)",
                 ":return:"})
                .c_str());
}

}  // namespace web
