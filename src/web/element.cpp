// Page elements: one `WebElement` per element a lookup found, holding the driver, the driver's
// element reference and the frames that lead from the top document to the element's own. A
// reference is valid only inside its own document, so every public method enters those frames
// first and returns to the top document afterwards; the metaclass adds that to every public
// method when a class is created, a robot script's subclass included.
#include <algorithm>
#include <cmath>

#include "web.hpp"

namespace web {

namespace {

using kit::arg;

using kit::builtin;

// ---- the frame wrapper ----

// The wrapper's body: enter the frames, call func (the closure), leave the frames. It leaves them
// on the way out of a failure as well (a driver left inside the frames would make every later
// framed call fail to find its first frame), without letting a second failure hide the first.
py::object preprocessed_call(kit::Call& w) {
    py::object self = w["self"];
    py::tuple args = w["args"];
    py::dict kwargs = w["kwargs"];
    py::object result = kit::on_error(
        [&] {
            self.attr("_switch_iframe")();
            return w.closure()(self, *args, **kwargs);
        },
        [&] { kit::best_effort([&] { self.attr("_switch_iframe_back")(); }); });
    self.attr("_switch_iframe_back")();
    return result;
}

// `web_element_with_preprocess(func)`: the wrapper around func, decorated with the module's
// `wraps`. The module it is made in is the decorator's closure.
py::object make_preprocessed(kit::Call& c) {
    py::object func = c["func"];
    py::module_ module = py::reinterpret_borrow<py::module_>(c.closure());
    py::object wrapper = kit::function(module, "web_element_with_preprocess.<locals>.wrapper",
                                       {arg("self"), kit::star("args"), kit::starstar("kwargs")}, preprocessed_call,
                                       nullptr, py::object(), func);
    return c.global("wraps")(func)(wrapper);
}

// ---- the object ----

py::object element_init(kit::Call& c) {
    py::object self = c.self();
    self.attr("_WebElement__browser") = c["browser"];
    self.attr("_WebElement__element") = c["element"];
    self.attr("_WebElement__iframe_path") = c["iframe_path"];
    self.attr("browser") = c["browser"];
    self.attr("element") = c["element"];
    self.attr("iframe_path") = c["iframe_path"];
    return py::none();
}

py::object element_str(kit::Call& c) {
    return py::str("WebElement(element=") + py::str(private_element(c)) + py::str(")");
}

py::object switch_iframe(kit::Call& c) {
    py::object path = c.self().attr("iframe_path");
    if (path.is_none() || !kit::truthy(path)) return py::none();
    py::object driver = public_driver(c);
    for (auto xpath : path) driver.attr("switch_to").attr("frame")(driver.attr("find_element")("xpath", xpath));
    return py::none();
}

py::object switch_iframe_back(kit::Call& c) {
    py::object path = c.self().attr("iframe_path");
    if (!path.is_none() && kit::truthy(path)) public_driver(c).attr("switch_to").attr("default_content")();
    return py::none();
}

// ---- navigation ----

py::object wrap_found(kit::Call& c, py::handle found) {
    return c.global("WebElement")(private_driver(c), found, c.self().attr("iframe_path"));
}

kit::Body relative(const char* xpath) {
    return [xpath](kit::Call& c) -> py::object {
        return wrap_found(c, public_element(c).attr("find_element")("xpath", xpath));
    };
}

py::object children(kit::Call& c) {
    py::list out;
    for (auto found : public_element(c).attr("find_elements")("xpath", "./*")) out.append(wrap_found(c, found));
    return out;
}

// The index goes into an XPath text, so only a whole number is taken.
py::object child_at(kit::Call& c) {
    py::object index = c["index"];
    PyObject* whole = PyBool_Check(index.ptr()) ? nullptr : PyNumber_Index(index.ptr());
    if (!whole) {
        PyErr_Clear();
        kit::raise(PyExc_TypeError, kit::text("index 必须是整数，而不是 ", Py_TYPE(index.ptr())->tp_name));
    }
    py::str text(py::reinterpret_steal<py::object>(whole));
    return wrap_found(c, public_element(c).attr("find_element")("xpath", py::str("./*[") + text + py::str("]")));
}

py::object highlight_element(kit::Call& c) {
    private_driver(c).attr("execute_script")("arguments[0].style.border='3px solid red';", private_element(c));
    return py::none();
}

// ---- reading ----

py::object get_all_attributes(kit::Call& c) {
    return private_driver(c).attr("execute_script")(
        "var attrs = {};for (let i = 0; i < arguments[0].attributes.length; i++) {   let attr = "
        "arguments[0].attributes[i];   attrs[attr.name] = attr.value;}return attrs;",
        private_element(c));
}

// pandas takes a plain text as a path or address, so the markup goes in as a text stream. The
// parser is named: pandas would otherwise fall back, for markup without a table, to parsers that
// are not installed and report their absence instead of the missing table.
py::object extract_table(kit::Call& c) {
    py::object html = private_element(c).attr("get_attribute")("outerHTML");
    return c.global("pd").attr("read_html")(c.global("io").attr("StringIO")(html), py::arg("flavor") = "lxml");
}

// The driver writes through open(), which takes a text path; it reports a failed write only by
// its result, and that must not read as success.
py::object screenshot(kit::Call& c) {
    py::object path = c.global("pathlib").attr("Path")(c["image_path"]);
    py::object parent = path.attr("parent");
    if (!kit::truthy(parent.attr("exists")()))
        parent.attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);
    py::object written = private_element(c).attr("screenshot")(py::str(path));
    if (!kit::truthy(written) || !kit::truthy(path.attr("is_file")()))
        kit::raise(PyExc_OSError, kit::text("元素截图未能写入文件: ", path));
    return path;
}

// ---- states ----

// Whether a pointer at the element's centre would reach the element itself: it has a box, is not
// disabled, and nothing else lies over that point. A centre outside the visible area cannot be
// tested without scrolling, and a click scrolls it into view first, so it counts as reachable.
constexpr const char* kClickableScript =
    "var e = arguments[0];"
    "if (e.disabled) return false;"
    "var r = e.getBoundingClientRect();"
    "if (r.width <= 0 || r.height <= 0) return false;"
    "var s = window.getComputedStyle(e);"
    "if (s.visibility === 'hidden' || s.pointerEvents === 'none') return false;"
    "var x = r.left + r.width / 2, y = r.top + r.height / 2;"
    "if (x < 0 || y < 0 || x >= window.innerWidth || y >= window.innerHeight) return true;"
    "var t = document.elementFromPoint(x, y);"
    "return !!t && (t === e || e.contains(t));";

py::object clickable(py::handle element) {
    return py::bool_(kit::truthy(element.attr("parent").attr("execute_script")(kClickableScript, element)));
}

py::object is_element_ready(kit::Call& c) {
    py::object element = private_element(c);
    py::object displayed = element.attr("is_displayed")();
    if (!kit::truthy(displayed)) return displayed;
    py::object enabled = element.attr("is_enabled")();
    if (!kit::truthy(enabled)) return enabled;
    return clickable(element);
}

// ---- form controls ----

// The mode's wanted state, from the state read before the click; a mode that names none is refused.
bool wanted_state(py::handle mode, bool selected) {
    if (mode.equal(py::str("check"))) return true;
    if (mode.equal(py::str("uncheck"))) return false;
    if (mode.equal(py::str("toggle"))) return !selected;
    kit::raise(PyExc_ValueError, kit::text("无效的模式: ", mode, "。请使用 'check', 'uncheck' 或 'toggle'"));
}

// A click does not always reach the state (a selected radio button stays selected, a disabled box
// ignores it), so the state is read again after the pause and a control left in the other state
// is an error rather than a quiet success.
py::object check(kit::Call& c) {
    bool selected = kit::truthy(public_element(c).attr("is_selected")());
    py::object mode = c["mode"];
    bool wanted = wanted_state(mode, selected);
    if (selected != wanted) private_element(c).attr("click")();
    pause_if_positive(c["delay_after"]);
    if (selected != wanted && kit::truthy(public_element(c).attr("is_selected")()) != wanted)
        kit::raise(PyExc_RuntimeError, kit::text("点击后元素仍未处于模式 '", mode, "' 要求的状态: ", c.self()));
    return py::none();
}

// One of Select's choosers with the argument as given, then the pause, whatever its value.
kit::Body select_with(const char* method, const char* argument) {
    return [method, argument](kit::Call& c) -> py::object {
        py::object value = c[argument];
        // Option values are texts; a whole number stands for its own text form.
        if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) value = py::str(value);
        c.global("Select")(private_element(c)).attr(method)(value);
        kit::sleep(c["delay_after"]);
        return py::none();
    };
}

py::object set_attribute(kit::Call& c) {
    private_driver(c).attr("execute_script")("arguments[0].setAttribute(arguments[1], arguments[2]);",
                                             private_element(c), py::str(c["name"]), py::str(c["value"]));
    return py::none();
}

// The offset from the slider's centre (where the driver measures from) of the point that stands
// for the target value, the value first rounded to the nearest step from the minimum.
// Refused before the pointer moves: a NaN target, bounds that are no finite range.
void check_slider_range(double target, double low, double high) {
    if (std::isnan(target)) kit::raise(PyExc_ValueError, kit::text("target_value 必须是数值，而不是 NaN"));
    if (!std::isfinite(low) || !std::isfinite(high))
        kit::raise(PyExc_ValueError, kit::text("min_val 和 max_val 必须是有限的数值"));
    if (low > high) kit::raise(PyExc_ValueError, kit::text("min_val 不能大于 max_val"));
}

py::object set_slider_value(kit::Call& c) {
    double low = py::float_(c["min_val"]), high = py::float_(c["max_val"]);
    double target = py::float_(c["target_value"]);
    check_slider_range(target, low, high);
    double width = py::float_(public_element(c).attr("size")[py::str("width")]);
    py::object step_value = c["step"];
    if (!step_value.is_none() && kit::truthy(step_value)) {
        double step = py::float_(step_value);
        if (std::isfinite(step) && step > 0) target = low + std::round((target - low) / step) * step;
    }
    double fraction = high > low ? (target - low) / (high - low) : 0.0;
    fraction = std::clamp(fraction, 0.0, 1.0);
    // Both edges lie just inside the element, so the click never falls beside it.
    double x = std::clamp(fraction * width - width / 2.0, -width / 2.0 + 1.0, width / 2.0 - 1.0);
    py::object chain = c.global("ActionChains")(private_driver(c));
    chain.attr("move_to_element_with_offset")(private_element(c), py::int_(static_cast<long>(std::lround(x))), 0);
    chain.attr("click")();
    chain.attr("perform")();
    return py::none();
}

// The option texts of a select box, blank ones left out; a failure is logged and reads as none.
py::object option_texts(kit::Call& c, py::handle element, const char* which, const char* other_level,
                        const char* other_text) {
    auto read = [&]() -> py::object {
        py::list out;
        py::object options = c.global("Select")(element).attr(which);
        for (auto option : options) {
            py::object text = option.attr("text").attr("strip")();
            if (kit::truthy(text)) out.append(text);
        }
        return out;
    };
    auto logged = [&](py::error_already_set& e) -> py::object {
        py::object logger = c.global("logger");
        if (e.matches(c.global("UnexpectedTagNameException")))
            logger.attr("warning")("元素不是select元素");
        else if (e.matches(c.global("NoSuchElementException")))
            logger.attr("warning")("未找到指定的select元素");
        else
            logger.attr(other_level)(kit::text(other_text, e.value()));
        return py::list();
    };
    return kit::except(PyExc_Exception, read, logged);
}

py::object get_all_select_items(kit::Call& c) {
    return option_texts(c, public_element(c), "options", "error", "获取下拉选项时发生错误: ");
}

py::object get_selected_item(kit::Call& c) {
    return option_texts(c, private_element(c), "all_selected_options", "warning", "获取下拉框选中项时发生错误: ");
}

// ---- one-line operations ----

py::object element_repr(kit::Call& c) { return c.self().attr("__str__")(); }
py::object get_text(kit::Call& c) { return public_element(c).attr("text"); }
py::object get_html(kit::Call& c) { return public_element(c).attr("get_attribute")("outerHTML"); }
py::object get_value(kit::Call& c) { return public_element(c).attr("get_attribute")("value"); }
py::object get_attribute(kit::Call& c) { return private_element(c).attr("get_attribute")(c["name"]); }
py::object screenshot_as_base64(kit::Call& c) { return private_element(c).attr("screenshot_as_base64"); }
py::object is_checked(kit::Call& c) { return private_element(c).attr("is_selected")(); }
py::object is_enabled(kit::Call& c) { return private_element(c).attr("is_enabled")(); }
py::object is_displayed(kit::Call& c) { return private_element(c).attr("is_displayed")(); }
py::object is_clickable(kit::Call& c) { return clickable(private_element(c)); }
py::object nothing(kit::Call&) { return py::none(); }

py::object set_value(kit::Call& c) {
    py::object element = public_element(c);
    element.attr("clear")();
    element.attr("send_keys")(c["value"]);
    return py::none();
}

// ---- the class, in the order of its members ----

// The names the annotations read, from the module as it stands when the class is made.
struct Types {
    py::object str = builtin("str"), integer = builtin("int"), boolean = builtin("bool");
    py::object list, union_, path;
    explicit Types(py::module_& m)
        : list(m.attr("List")), union_(m.attr("Union")), path(m.attr("pathlib").attr("Path")) {}
};

void def_object(py::module_& m, kit::ClassBuilder& cls, const Types& t) {
    cls.def("__init__",
            {arg("self"), arg("browser"), arg("element"),
             arg("iframe_path").def(py::none()).ann(m.attr("Optional")[t.list[t.str]])},
            element_init);
    cls.def("__str__", {arg("self")}, element_str);
    cls.def("__repr__", {arg("self")}, element_repr);
    cls.def("_switch_iframe", {arg("self")}, switch_iframe);
    cls.def("_switch_iframe_back", {arg("self")}, switch_iframe_back);
}

void def_navigation(kit::ClassBuilder& cls) {
    cls.def("parent", {arg("self")}, relative(".."), doc({"获取元素的父元素", ":return:"}).c_str());
    cls.def("children", {arg("self")}, children, doc({"获取元素的所有子元素", ":return:"}).c_str());
    cls.def("child_at", {arg("self"), arg("index")}, child_at,
            doc({"获取元素的第index个子元素", ":param index:", ":return:"}).c_str());
    cls.def("previous_sibling", {arg("self")}, relative("./preceding-sibling::*[1]"),
            doc({"获取元素的上一个兄弟元素", ":return:"}).c_str());
    cls.def("next_sibling", {arg("self")}, relative("./following-sibling::*[1]"),
            doc({"获取元素的下一个兄弟元素", ":return:"}).c_str());
    cls.def("highlight_element", {arg("self")}, highlight_element, "为元素添加红色边框");
}

void def_values(kit::ClassBuilder& cls, const Types& t) {
    cls.def("get_text", {arg("self")}, get_text);
    cls.def("get_html", {arg("self")}, get_html);
    cls.def("get_value", {arg("self")}, get_value);
    cls.def("set_value", {arg("self"), arg("value").ann(t.str)}, set_value);
    cls.def("check", {arg("self"), arg("mode").def("check"), arg("delay_after").def(1)}, check,
            doc({"设置网页复选框的状态",
                 ":param mode:操作模式，可选 'check'(选中)、'uncheck'(取消选中)或'toggle'(反选)，默认'check'",
                 ":param delay_after: 操作后的延迟时间(秒)，默认1秒"})
                .c_str());
}

void def_select_operations(kit::ClassBuilder& cls, const Types& t) {
    cls.def("select_value",
            {arg("self"), arg("value").ann(t.union_[py::make_tuple(t.str, t.integer)]), arg("delay_after").def(1)},
            select_with("select_by_value", "value"),
            doc({"", ":param value:", ":param delay_after:", ":return:"}).c_str());
    cls.def("select_by_visible_text", {arg("self"), arg("text").ann(t.str), arg("delay_after").def(1)},
            select_with("select_by_visible_text", "text"),
            doc({"", ":param text:", ":param delay_after:", ":return:"}).c_str());
    cls.def("select_by_index", {arg("self"), arg("index").ann(t.integer), arg("delay_after").def(1)},
            select_with("select_by_index", "index"),
            doc({"", ":param index:", ":param delay_after:", ":return:"}).c_str());
    cls.def("select_multiple",
            {arg("self"), arg("items").ann(t.list[t.str]), arg("mode").def("fuzzy"), arg("append").def(false),
             arg("delay_after").def(1)},
            nothing);
    cls.def("select_multiple_by_index",
            {arg("self"), arg("indexes").ann(t.list[t.integer]), arg("append").def(false), arg("delay_after").def(1)},
            nothing);
    cls.def("get_select_options", {arg("self")}, nothing);
}

void def_attributes(py::module_& m, kit::ClassBuilder& cls, const Types& t) {
    cls.def("set_attribute", {arg("self"), arg("name").ann(t.str), arg("value").ann(t.str)}, set_attribute,
            doc({"设置元素的属性值", ":param name: 属性名", ":param value: 属性值", ":return:"}).c_str());
    cls.def("get_attribute", {arg("self"), arg("name").ann(t.str)}, get_attribute,
            doc({"获取元素的属性值", ":param name: 属性名", ":return: 属性值"}).c_str());
    cls.def("get_all_attributes", {arg("self")}, get_all_attributes, doc({"获取元素的所有属性", ":return:"}).c_str());
    cls.def("get_bounding", {arg("self"), arg("to96dpi").def(true)}, nothing);
    cls.def("extract_table", {arg("self")}, extract_table, nullptr, t.list[m.attr("pd").attr("DataFrame")]);
    cls.def("screenshot", {arg("self"), arg("image_path").ann(t.union_[py::make_tuple(t.str, t.path)])}, screenshot,
            doc({"元素截图", ":param image_path: 截图文件路径", ":return:"}).c_str(), t.path);
    cls.def("screenshot_as_base64", {arg("self")}, screenshot_as_base64,
            doc({"返回元素截图base64值", ":return:"}).c_str(), t.str);
}

void def_states(kit::ClassBuilder& cls, const Types& t) {
    cls.def("is_checked", {arg("self")}, is_checked, doc({"判断网页复选框元素是否被选中", ":return:"}).c_str(),
            t.boolean);
    cls.def("is_enabled", {arg("self")}, is_enabled,
            doc({"判断网页元素是否可用", "1. 元素是否带有 disabled 属性",
                 "2. 元素是否被CSS禁用（如 pointer-events: none）", "3. 元素是否被JavaScript动态禁用", ":return:"})
                .c_str());
    cls.def("is_displayed", {arg("self")}, is_displayed, doc({"判断元素是否可见", ":return:"}).c_str());
    cls.def("is_clickable", {arg("self")}, is_clickable, doc({"判断元素是否可点击", ":return:"}).c_str());
    cls.def(
        "is_element_ready", {arg("self")}, is_element_ready,
        doc({"判断元素是否准备就绪", "1. 元素是否可见", "2. 元素是否可用", "3. 元素是否可点击", ":return:"}).c_str());
}

void def_movements(kit::ClassBuilder& cls) {
    cls.def("drag_to",
            {arg("self"), arg("simulative").def(true), arg("behavior").def("smooth"), arg("top").def(0),
             arg("left").def(0), arg("delay_after").def(1)},
            nothing);
    cls.def("set_slider_value",
            {arg("self"), arg("target_value"), arg("step"), arg("min_val").def(0), arg("max_val").def(100)},
            set_slider_value, "设置滑块到精确值");
}

void def_select_getters(kit::ClassBuilder& cls, const Types& t) {
    cls.def("get_all_select_items", {arg("self")}, get_all_select_items,
            doc({"获取下拉框选项方法", "",
                 "参数:", "    select_locator: 定位select元素的定位器，如(By.ID, \"mySelect\")", "",
                 "返回:", "    成功时返回选项文本列表，失败时返回空列表"})
                .c_str(),
            t.list[t.str]);
    cls.def("get_selected_item", {arg("self")}, get_selected_item,
            doc({"健壮版获取下拉框当前选中项方法", "返回:", "    成功时返回选中项文本列表，失败时返回空列表"}).c_str(),
            t.list[t.str]);
}

py::object make_web_element(py::module_& m) {
    Types types(m);
    kit::ClassBuilder cls(m, "WebElement", py::tuple(), m.attr("WebElementMeta"));
    def_object(m, cls, types);
    def_navigation(cls);
    def_input_operations(m, cls);
    def_values(cls, types);
    def_select_operations(cls, types);
    def_attributes(m, cls, types);
    def_states(cls, types);
    def_movements(cls);
    def_select_getters(cls, types);
    return cls.build();
}

}  // namespace

void init_element(py::module_& m) {
    m.attr("web_element_with_preprocess") =
        kit::function(m, "web_element_with_preprocess", {arg("func")}, make_preprocessed, nullptr, py::object(), m);
    m.attr("WebElementMeta") = kit::wrapping_metaclass(m, "WebElementMeta", "web_element_with_preprocess");
    m.attr("WebElement") = make_web_element(m);
}

}  // namespace web
