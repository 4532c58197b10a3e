// Clicks, hovering and typing on an element: through the driver's action sequence, or with the
// desktop's real pointer and keyboard at the element's place on the screen. Keys held down for a
// click always come up again, also when the click fails, so the desktop is never left with Ctrl
// or Shift pressed.
#include <cmath>
#include <vector>

#include "anchors.hpp"
#include "web.hpp"

namespace web {

namespace {

using kit::arg;

using kit::builtin;

// `a, b, ... = value` with the interpreter's own errors for a value of another length or kind.
std::vector<py::object> unpack(py::handle value, std::size_t count) {
    PyObject* iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        PyErr_Clear();
        kit::raise(PyExc_TypeError, kit::text("cannot unpack non-iterable ", Py_TYPE(value.ptr())->tp_name, " object"));
    }
    py::object items = kit::checked(PySequence_List(py::reinterpret_steal<py::object>(iterator).ptr()));
    std::size_t got = static_cast<std::size_t>(PyList_GET_SIZE(items.ptr()));
    if (got > count)
        kit::raise(PyExc_ValueError, kit::text("too many values to unpack (expected ", std::to_string(count), ")"));
    if (got < count)
        kit::raise(PyExc_ValueError, kit::text("not enough values to unpack (expected ", std::to_string(count),
                                               ", got ", std::to_string(got), ")"));
    std::vector<py::object> out;
    for (auto item : items) out.push_back(py::reinterpret_borrow<py::object>(item));
    return out;
}

py::object whole(py::handle number) { return builtin("int")(number); }

py::object default_anchor() { return py::make_tuple("middleCenter", 0, 0); }

// ---- where the element is on the screen ----

// The content corner of a frame element in its document's viewport.
constexpr const char* kFrameOrigin =
    "var f = arguments[0], r = f.getBoundingClientRect(), s = window.getComputedStyle(f);"
    "return [r.left + f.clientLeft + parseFloat(s.paddingLeft), r.top + f.clientTop + parseFloat(s.paddingTop)];";

// The element's corner in its own viewport as the layout has it (the driver's location is rounded
// to whole pixels), and the device pixel ratio.
constexpr const char* kElementCorner =
    "var r = arguments[0].getBoundingClientRect(); return [r.left, r.top, window.devicePixelRatio];";

struct PagePoint {
    double x = 0, y = 0;  // the element's corner in the top document's viewport, CSS pixels
    double ratio = 1;     // screen pixels per CSS pixel
};

double item(py::handle list, int index) { return py::float_(list[py::int_(index)]).cast<double>(); }

// The driver reports positions in the element's own document only, and in CSS pixels, while the
// pointer moves in screen pixels from the page area's corner: the corners of the frames the
// element lies in are added, and the sum is scaled by the device pixel ratio. The element is
// scrolled into view first; the walk goes through the frames again from the top and ends inside
// the element's frame, where it began.
PagePoint page_point(kit::Call& c) {
    public_element(c).attr("location_once_scrolled_into_view");
    py::object driver = public_driver(c);
    py::object corner = driver.attr("execute_script")(kElementCorner, public_element(c));
    PagePoint p{item(corner, 0), item(corner, 1), item(corner, 2)};
    py::object path = c.self().attr("iframe_path");
    if (path.is_none() || !kit::truthy(path)) return p;
    driver.attr("switch_to").attr("default_content")();
    for (auto xpath : path) {
        py::object frame = driver.attr("find_element")("xpath", xpath);
        py::object origin = driver.attr("execute_script")(kFrameOrigin, frame);
        p.x += item(origin, 0);
        p.y += item(origin, 1);
        driver.attr("switch_to").attr("frame")(frame);
    }
    return p;
}

struct ScreenBox {
    py::object x0, y0;         // the element's top-left corner on the screen
    py::object width, height;  // its size in screen pixels
};

// A corner that falls between two screen pixels is taken on the element's side, so a point on
// the element's top or left edge still lies on the element (the tolerance absorbs the float
// noise of the sums, which would otherwise push an exact corner a whole pixel inside).
py::object inside_pixel(double corner) { return py::int_(static_cast<long>(std::ceil(corner - 1e-6))); }

// Steps shared by the real-mouse paths: the render window's corner (its window comes to the
// front), then the element's corner and size on the screen.
ScreenBox screen_box(kit::Call& c) {
    py::object rect = render_window_position_of(c, private_driver(c));
    auto corners = unpack(rect, 4);
    PagePoint p = page_point(c);
    py::object size = public_element(c).attr("size");
    // Sizes scale to screen pixels, whole numbers as the driver gives them at a ratio of 1.
    auto scaled = [&](py::object v) -> py::object {
        if (p.ratio == 1) return v;
        return py::int_(static_cast<long>(std::lround(py::float_(v).cast<double>() * p.ratio)));
    };
    ScreenBox box;
    box.x0 = corners[0] + inside_pixel(p.x * p.ratio);
    box.y0 = corners[1] + inside_pixel(p.y * p.ratio);
    box.width = scaled(size[py::str("width")]);
    box.height = scaled(size[py::str("height")]);
    return box;
}

// ---- the real mouse ----

// The pause between the two clicks of a real double click. The X server stamps its events in
// whole milliseconds, and the browser takes a second press with the first one's stamp for the
// same event again: clicks sent back to back (one time in three or so) read as two single clicks.
constexpr double kDoubleClickGap = 0.05;

// The anchor's point on the screen. The table measures from the element's corner, as the
// element's box on the screen does (the driver path measures from the centre instead).
std::pair<py::object, py::object> screen_point(kit::Call& c, const ScreenBox& box) {
    py::object name = py::str("middleCenter"), offset_x = py::int_(0), offset_y = py::int_(0);
    py::object anchor = c["anchor"];
    if (kit::truthy(anchor)) {
        if (!py::isinstance<py::tuple>(anchor) || py::len(anchor) != 3)
            kit::raise(PyExc_ValueError, kit::text("anchor 必须是 ('anchor_name', offset_x, offset_y)"));
        name = anchor[py::int_(0)];
        offset_x = anchor[py::int_(1)];
        offset_y = anchor[py::int_(2)];
    }
    py::object anchors = c.global("ANCHOR_MAP");
    if (name.equal(py::str("random"))) {
        py::object random = c.global("random");
        return {box.x0 + random.attr("randint")(0, whole(box.width)) + offset_x,
                box.y0 + random.attr("randint")(0, whole(box.height)) + offset_y};
    }
    if (!kit::contains(anchors, name)) kit::raise(PyExc_ValueError, kit::text("不支持的 anchor 名称: ", name));
    py::object fractions = anchors[name];
    return {box.x0 + whole(box.width * fractions[py::int_(0)]) + offset_x,
            box.y0 + whole(box.height * fractions[py::int_(1)]) + offset_y};
}

// The keys are held around the click only, not the move; the caller's key list is only read
// (its names are copied before the first goes down), so a robot's list keeps its order.
py::object simulate_click(kit::Call& c) {
    auto [x, y] = screen_point(c, screen_box(c));
    py::object gui = c.global("pyautogui");
    if (kit::truthy(c["move_mouse"]))
        gui.attr("moveTo")(x, y, py::arg("duration") = 0.5);
    else
        gui.attr("moveTo")(x, y);
    py::object operation = c["operation"];
    kit::with_keys_held(
        c["keys"], [&](py::handle key) { gui.attr("keyDown")(key); }, [&](py::handle key) { gui.attr("keyUp")(key); },
        [&] {
            if (operation.equal(py::str("click")))
                gui.attr("click")(py::arg("button") = c["button"]);
            else if (operation.equal(py::str("doubleClick")))
                gui.attr("doubleClick")(py::arg("button") = c["button"], py::arg("interval") = kDoubleClickGap);
        });
    kit::sleep(c["delay_after"]);
    return py::none();
}

// ---- the driver ----

// The anchor's point as the driver takes it: an offset from the element's centre, where the
// driver measures from (not from the corner the anchor table measures from).
std::pair<py::object, py::object> centre_offset(kit::Call& c) {
    py::object anchor = c["anchor"];
    if (anchor.is_none()) anchor = default_anchor();
    auto parts = unpack(anchor, 3);
    py::object anchors = c.global("ANCHOR_MAP");
    if (!kit::contains(anchors, parts[0])) kit::raise(PyExc_ValueError, kit::text("无效的锚点名: ", parts[0]));
    py::object fractions = anchors[parts[0]];
    py::object size = public_element(c).attr("size");
    py::object width = size[py::str("width")], height = size[py::str("height")];
    py::object x = whole(width * fractions[py::int_(0)]) - whole(width * py::float_(0.5)) + parts[1];
    py::object y = whole(height * fractions[py::int_(1)]) - whole(height * py::float_(0.5)) + parts[2];
    return {x, y};
}

// The driver scrolls an element into view by itself, but then places the point by frame corners
// that it takes from the visible part of each frame: where an enclosing frame's corner lies above
// or left of its parent's viewport, the point lands that far off (on whatever lies there, or
// outside the page). So unless the point (the element's centre moved by the offset) lies inside
// the viewport of each document on the way up, and each frame's content corner inside its
// parent's viewport, the element goes to the corner of every viewport, each frame's corner just
// inside its parent's. A frame of another origin hides the parent's side: the element is scrolled
// then too.
constexpr const char* kBringIntoView = R"JS(
var e = arguments[0], r = e.getBoundingClientRect();
function corner(f) {
  var fr = f.getBoundingClientRect(), s = f.ownerDocument.defaultView.getComputedStyle(f);
  return [fr.left + f.clientLeft + parseFloat(s.paddingLeft), fr.top + f.clientTop + parseFloat(s.paddingTop)];
}
function frameOf(w) { try { return w.frameElement; } catch (err) { return null; } }
function inView() {
  var x = r.left + r.width / 2 + arguments[1], y = r.top + r.height / 2 + arguments[2];
  for (var w = window; ; w = w.parent) {
    var root = w.document.documentElement;
    if (x < 0 || y < 0 || x >= (root.clientWidth || w.innerWidth) || y >= (root.clientHeight || w.innerHeight)) return false;
    if (w === w.top) return true;
    var f = frameOf(w);
    if (!f) return false;
    var c = corner(f);
    if (c[0] < 0 || c[1] < 0) return false;
    x += c[0];
    y += c[1];
  }
}
if (inView.apply(null, arguments)) return false;
e.scrollIntoView({block: 'start', inline: 'start'});
for (var w = window, f; w !== w.top && (f = frameOf(w)); w = w.parent) {
  var c = corner(f);
  w.parent.scrollBy(Math.min(0, c[0]), Math.min(0, c[1]));
}
return true;
)JS";

// The codes of the names KEY_MAP knows, in the list's order, the others skipped.
std::vector<py::object> key_codes(kit::Call& c) {
    py::object key_map = c.global("KEY_MAP");
    std::vector<py::object> codes;
    for (auto& key : kit::key_names(c["keys"])) {
        py::object lowered = key.attr("lower")();
        if (kit::contains(key_map, lowered)) codes.push_back(key_map[lowered]);
    }
    return codes;
}

// The sequence reaches the browser as a whole; one cut short may leave its keys down in the
// browser, so the driver lets go of all of them then.
void perform(const py::object& chain) {
    kit::except(
        PyExc_Exception, [&] { chain.attr("perform")(); },
        [&] {
            kit::best_effort([&] { chain.attr("reset_actions")(); });
            throw;
        });
}

py::object click_element(kit::Call& c) {
    std::vector<py::object> codes = key_codes(c);
    auto [x, y] = centre_offset(c);
    py::object driver = private_driver(c);
    driver.attr("execute_script")(kBringIntoView, public_element(c), x, y);
    py::object chain = c.global("ActionChains")(driver);
    for (auto& code : codes) chain.attr("key_down")(code);
    chain.attr("move_to_element_with_offset")(public_element(c), x, y);
    if (c["button"].equal(py::str("right")))
        chain.attr("context_click")();
    else if (c["operation"].equal(py::str("click")))
        chain.attr("click")();
    else if (c["operation"].equal(py::str("doubleClick")))
        chain.attr("double_click")();
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) chain.attr("key_up")(*it);
    perform(chain);
    kit::sleep(c["delay_after"]);
    return py::none();
}

// ---- the operations ----

py::object click(kit::Call& c) {
    py::object self = c.self();
    if (kit::truthy(c["simulative"]))
        return self.attr("_simulate_click")(c["button"], c["keys"], c["operation"], c["delay_after"], c["move_mouse"],
                                            c["anchor"]);
    // The driver moves the pointer at its own pace: `move_mouse` is taken for the real mouse only.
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
        py::object chain = c.global("ActionChains")(public_driver(c));
        chain.attr("move_to_element")(public_element(c));
        chain.attr("perform")();
    }
    pause_if_positive(c["delay_after"]);
    return py::none();
}

py::object input_text(kit::Call& c) {
    py::object element = private_element(c);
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
    py::object element = private_element(c);
    py::object text = c["text"];
    if (kit::truthy(c["append"])) {
        py::object value = element.attr("get_attribute")("value");
        if (py::isinstance<py::str>(value) && kit::truthy(value)) text = value + text;
    }
    public_driver(c).attr("execute_script")(kFillAndSelect, element, text);
    py::object control = c.global("Keys").attr("CONTROL");
    element.attr("send_keys")(control, "c");
    element.attr("send_keys")(control, "v");
    pause_if_positive(c["delay_after"]);
    return c.self();
}

// A fraction of the anchor table as ANCHOR_MAP holds it: the whole numbers 0 and 1, and 0.5.
py::object anchor_fraction(int halves) {
    if (halves == 1) return py::float_(kit::anchors::fraction(halves));
    return py::int_(halves / 2);
}

}  // namespace

void init_tables(py::module_& m) {
    py::dict anchors;
    for (const auto& anchor : kit::anchors::table)
        anchors[anchor.name] = py::make_tuple(anchor_fraction(anchor.x_halves), anchor_fraction(anchor.y_halves));
    m.attr("ANCHOR_MAP") = anchors;

    py::object keys = m.attr("Keys");
    py::dict key_map;
    key_map["ctrl"] = keys.attr("CONTROL");
    key_map["alt"] = keys.attr("ALT");
    key_map["shift"] = keys.attr("SHIFT");
    m.attr("KEY_MAP") = key_map;
}

void init_buttons(py::module_& m) {
    m.attr("Buttons") = kit::ClassBuilder(m, "Buttons", py::make_tuple(m.attr("Keys"))).build();
}

void def_input_operations(py::module_& m, kit::ClassBuilder& cls) {
    py::object str = builtin("str"), integer = builtin("int"), floating = builtin("float");
    py::object keys_type = m.attr("List")[str];
    py::object anchor_type = m.attr("Tuple")[py::make_tuple(str, integer, integer)];
    cls.def("click",
            {arg("self"), arg("button").def("left").ann(str), arg("simulative").def(false),
             arg("move_mouse").def(false), arg("keys").def(py::none()).ann(keys_type),
             arg("operation").def("click").ann(str), arg("delay_after").def(1).ann(floating),
             arg("anchor").def(default_anchor()).ann(anchor_type)},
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
            doc({"鼠标悬停在当前元素上", ":param simulative: 是否使用真实鼠标",
                 ":param delay_after: 悬停后的延迟时间(秒)", ":return:"})
                .c_str());
    cls.def("_simulate_click",
            {arg("self"), arg("button").def("left"), arg("keys").def(py::none()).ann(keys_type),
             arg("operation").def("click").ann(str), arg("delay_after").def(1).ann(floating),
             arg("move_mouse").def(false), arg("anchor").def(py::none())},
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
            doc({"点击元素，支持右键、修饰键（Ctrl、Alt、Shift）、锚点偏移点击。",
                 ":param button: 鼠标按键，'left' 或 'right'", ":param keys: 修饰键列表，如 ['ctrl', 'shift']",
                 ":param operation: 'click' 或 'doubleClick'", ":param delay_after: 点击后的延迟时间(秒)",
                 ":param anchor: 锚点 ('anchor_name', offset_x, offset_y)", ":return:"})
                .c_str());
}

}  // namespace web
