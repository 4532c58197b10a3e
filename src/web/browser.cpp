// Browser windows: one `WebBrowser` per window (or tab) of a driver that several of them share.
// The driver has one current window at a time, so every public method first switches it to the
// object's own window; the metaclass adds that switch to every public method when a class is
// created, a robot script's subclass included.
#include <cmath>

#include "web.hpp"

namespace web {

namespace {

using kit::arg;

constexpr const char* kGetUrlDoc = "\n        获取当前网页的URL\n        :return:\n        ";
constexpr const char* kGetTitleDoc = "\n        获取网页的标题\n        :return:\n        ";
constexpr const char* kGetTextDoc = "\n        获取网页的文本内容\n        :return:\n        ";
constexpr const char* kGetHtmlDoc = "\n        获取网页的HTML内容\n        :return:\n        ";
constexpr const char* kNavigateDoc =
    "\n        导航到指定的URL\n        :param url: 新网页地址\n"
    "        :param load_timeout: 等待加载超时时间，默认超时时间30s\n        :return:\n        ";
constexpr const char* kScrollToDoc =
    "\n        滚动网页到指定位置\n        :param location: 滚动位置 ('bottom'|'top'|'point')\n"
    "        :param behavior: 滚动行为 ('instant'|'smooth')\n"
    "        :param top: 垂直位置（当location='point'时有效）\n"
    "        :param left: 水平位置（当location='point'时有效）\n        ";
constexpr const char* kGetPageSourceDoc =
    "\n        获取当前页面的HTML源代码\n        :return: 页面HTML源代码字符串\n        ";

// ---- the window itself ----

py::object browser_init(kit::Call& c) {
    py::object self = c.self();
    self.attr("_WebBrowser__browser") = c["driver"];
    self.attr("_WebBrowser__handle") = c["handle"];
    self.attr("browser") = c["driver"];
    return py::none();
}

py::object browser_str(kit::Call& c) {
    return py::str("WebBrowser(handle=") + py::str(c.self().attr("_WebBrowser__handle")) + py::str(")");
}

py::object browser_repr(kit::Call& c) { return c.self().attr("__str__")(); }

py::object switch_to_matched_window(kit::Call& c) {
    driver_of(c).attr("switch_to").attr("window")(c.self().attr("_WebBrowser__handle"));
    return py::none();
}

// ---- reading the page ----

// Reads one attribute of the driver.
kit::Body driver_attribute(const char* name) {
    return [name](kit::Call& c) -> py::object { return driver_of(c).attr(name); };
}

// Calls one driver method without arguments and returns None.
kit::Body driver_command(const char* name) {
    return [name](kit::Call& c) -> py::object {
        driver_of(c).attr(name)();
        return py::none();
    };
}

py::object get_text(kit::Call& c) {
    return driver_of(c).attr("find_element")(c.global("By").attr("XPATH"), "/html/body").attr("text");
}

// ---- navigation and load waits ----

// The predicate the waits poll, made at each call as the lambda of the Python method would be.
py::object make_load_complete(py::module_& m) {
    return load_complete_predicate(m, "WebBrowser.navigate.<locals>.<lambda>");
}

// The explicit wait ends only once the clock passes start + timeout, which never happens for NaN:
// a NaN time-out tests once, as a time-out of 0 does.
py::object bounded_timeout(py::handle timeout) {
    // A time-out that is no number is the wait's own conversion to report.
    bool nan = kit::except(
        PyExc_Exception,
        [&] { return std::isnan(PyFloat_AS_DOUBLE(kit::checked(PyNumber_Float(timeout.ptr())).ptr())); },
        [] { return false; });
    return nan ? py::int_(0) : py::reinterpret_borrow<py::object>(timeout);
}

void wait_until_complete(kit::Call& c, py::handle timeout, py::handle load_complete) {
    c.global("WebDriverWait")(driver_of(c), bounded_timeout(timeout)).attr("until")(load_complete);
}

// The browser drops a URL longer than this without a word and stays on its page, so the driver's
// load returns as if it had gone there.
constexpr Py_ssize_t kLongestUrl = 2 * 1024 * 1024;

void refuse_dropped_url(py::handle url) {
    if (!PyUnicode_Check(url.ptr())) return;  // the driver's own error
    Py_ssize_t length = PyUnicode_GET_LENGTH(url.ptr());
    if (length > kLongestUrl)
        kit::raise(PyExc_ValueError, kit::text("网址长度为", py::int_(length), "个字符，超过浏览器能打开的上限",
                                               py::int_(kLongestUrl), "个字符"));
}

void load_and_wait(kit::Call& c, py::handle load_complete) {
    driver_of(c).attr("get")(c["url"]);
    wait_until_complete(c, c["load_timeout"], load_complete);
}

py::object navigate(kit::Call& c) {
    refuse_dropped_url(c["url"]);
    py::module_ m = module_of(c);
    py::object load_complete = make_load_complete(m);
    py::object driver = driver_of(c);
    py::object timeout = c["load_timeout"];
    if (!(timeout < py::int_(0))) {
        // Stays on the shared connection for every later load, whichever object makes it.
        driver.attr("set_page_load_timeout")(timeout);
        load_and_wait(c, load_complete);
        return py::none();
    }
    // The driver would wait without end for a negative time-out, and every later load with it: this
    // load gets none at all, and the connection keeps the one it had.
    py::object previous = driver.attr("timeouts").attr("page_load");
    driver.attr("set_page_load_timeout")(0);
    kit::finally([&] { load_and_wait(c, load_complete); }, [&] { driver.attr("set_page_load_timeout")(previous); });
    return py::none();
}

py::object is_load_complete(kit::Call& c) {
    py::module_ m = module_of(c);
    return py::bool_(kit::truthy(make_load_complete(m)(driver_of(c))));
}

py::object wait_load_completed(kit::Call& c) {
    py::module_ m = module_of(c);
    wait_until_complete(c, c["timeout"], make_load_complete(m));
    return py::none();
}

// ---- scripts ----

py::object execute_javascript(kit::Call& c) {
    py::object code = c["code"];
    py::object argument = c["argument"];
    if (!kit::truthy(code.attr("strip")().attr("startswith")("function")))
        kit::raise(PyExc_ValueError, "JS代码必须以function形式提供");
    py::object driver = driver_of(c);
    py::object script;
    py::tuple script_args;
    if (argument.is_none()) {
        script = py::str("return (") + code + py::str(")(null, null);");
    } else {
        // The argument text travels as a script argument, never inside the script text; the page
        // parses it only when it is JSON.
        py::object json = c.global("json");
        bool is_json = true;
        // Whatever text the reader turns down (bad syntax, an over-long number, too deep a
        // nesting) goes to the page as it is; only a non-text argument is the caller's error.
        kit::except(
            py::make_tuple(py::handle(PyExc_ValueError), py::handle(PyExc_RecursionError)),
            [&] { json.attr("loads")(argument); }, [&] { is_json = false; });
        script = py::str("return (") + code +
                 py::str(is_json ? ")(null, JSON.parse(arguments[0]));" : ")(null, arguments[0]);");
        script_args = py::make_tuple(argument);
    }
    return kit::except(
        PyExc_Exception, [&] { return driver.attr("execute_script")(script, *script_args); },
        [](py::error_already_set& e) -> py::object {
            kit::raise(kit::builtin("RuntimeError"), kit::text("JS执行失败: ", e.value()));
        });
}

// ---- scrolling ----

// The scroll options go into the script text, so only the words the page's scrollTo knows and
// finite numbers are let through.
std::string checked_behavior(py::handle behavior) {
    for (const char* word : {"auto", "instant", "smooth"})
        if (py::isinstance<py::str>(behavior) && py::reinterpret_borrow<py::object>(behavior).equal(py::str(word)))
            return word;
    kit::raise(kit::builtin("ValueError"),
               kit::text("无效的behavior参数: ", behavior, ". 可选值: 'auto', 'instant', 'smooth'"));
}

// The number's text as str() gives it for int and float: exact ints, shortest round-trip floats.
std::string checked_number(kit::Call& c, const char* what, py::handle value) {
    if (!PyBool_Check(value.ptr())) {
        py::object numbers = c.global("_numbers");
        // Whole numbers of any kind (a numpy integer too) keep their integer text.
        if (PyLong_Check(value.ptr()) || py::isinstance(value, numbers.attr("Integral")))
            return py::str(kit::checked(PyNumber_Index(value.ptr())));
        if (py::isinstance(value, numbers.attr("Real"))) {
            double number = kit::checked_number(PyFloat_AsDouble(value.ptr()));
            if (std::isfinite(number)) return py::str(py::float_(number));
        }
    }
    kit::raise(kit::builtin("ValueError"), kit::text("无效的", what, "参数: ", value, ". 必须是数字"));
}

py::object scroll_to(kit::Call& c) {
    py::object location = c["location"];
    std::string first, second;
    if (location.equal(py::str("bottom"))) {
        first = "top: document.body.scrollHeight,";
        second = "left: 0,";
    } else if (location.equal(py::str("top"))) {
        first = "top: 0,";
        second = "left: 0,";
    } else if (location.equal(py::str("point"))) {
        first = "point";
    } else {
        kit::raise(kit::builtin("ValueError"),
                   kit::text("无效的location参数: ", location, ". 可选值: 'top', 'bottom', 'point'"));
    }
    std::string behavior = checked_behavior(c["behavior"]);
    std::string top = checked_number(c, "top", c["top"]);
    std::string left = checked_number(c, "left", c["left"]);
    if (first == "point") {
        first = "top: " + top + ",";
        second = "left: " + left + ",";
    }
    // The script's text, its indentation included, is the one the page has always been handed.
    const std::string option(20, ' ');
    const std::string script = "\n" + std::string(16, ' ') + "window.scrollTo({\n" + option + first + "\n" + option +
                               second + "\n" + option + "behavior: '" + behavior + "'\n" + std::string(16, ' ') +
                               "});\n" + std::string(12, ' ');
    driver_of(c).attr("execute_script")(script);
    return py::none();
}

// ---- the class ----

py::object make_web_browser(py::module_& m) {
    // Not among the module's public names: what tells a whole number from another for the scroll script.
    kit::bind_imports(m, {{"_numbers", "numbers"}});
    py::object literal = m.attr("Literal");
    py::object integer = kit::builtin("int");

    kit::ClassBuilder cls(m, "WebBrowser", py::tuple(), m.attr("WebBrowserMeta"));
    cls.def("__init__", {arg("self"), arg("driver"), arg("handle")}, browser_init);
    cls.def("__str__", {arg("self")}, browser_str);
    cls.def("__repr__", {arg("self")}, browser_repr);
    cls.def("_switch_to_matched_window", {arg("self")}, switch_to_matched_window, "切换到匹配到的窗口");

    cls.def("get_url", {arg("self")}, driver_attribute("current_url"), kGetUrlDoc);
    cls.def("get_title", {arg("self")}, driver_attribute("title"), kGetTitleDoc);
    cls.def("get_text", {arg("self")}, get_text, kGetTextDoc);
    cls.def("get_html", {arg("self")}, driver_attribute("page_source"), kGetHtmlDoc);
    cls.def("navigate", {arg("self"), arg("url"), arg("load_timeout").def(30)}, navigate, kNavigateDoc);
    cls.def("go_back", {arg("self")}, driver_command("back"));
    cls.def("go_forward", {arg("self")}, driver_command("forward"));
    cls.def("reload", {arg("self")}, driver_command("refresh"));
    cls.def("stop_reload", {arg("self")}, [](kit::Call& c) -> py::object {
        driver_of(c).attr("execute_script")("window.stop();");
        return py::none();
    });
    cls.def("is_load_complete", {arg("self")}, is_load_complete);
    cls.def("wait_load_completed", {arg("self"), arg("timeout").def(30)}, wait_load_completed);
    cls.def("close", {arg("self")}, driver_command("close"));
    cls.def("execute_javascript", {arg("self"), arg("code"), arg("argument").def(py::none())}, execute_javascript);
    cls.def("scroll_to",
            {arg("self"), arg("location").def("bottom").ann(literal[py::make_tuple("bottom", "top", "point")]),
             arg("behavior").def("instant").ann(literal[py::make_tuple("instant", "smooth")]),
             arg("top").def(0).ann(integer), arg("left").def(0).ann(integer)},
            scroll_to, kScrollToDoc, py::none());
    def_element_waits(m, cls);
    def_cookie_operations(m, cls);
    def_element_lookups(m, cls);
    cls.def("get_page_source", {arg("self")}, driver_attribute("page_source"), kGetPageSourceDoc);
    return cls.build();
}

}  // namespace

void init_browser(py::module_& m) {
    m.attr("wrap_with_preprocess") = kit::method_wrapper_maker(m, "wrap_with_preprocess", "_switch_to_matched_window");
    m.attr("WebBrowserMeta") = kit::wrapping_metaclass(m, "WebBrowserMeta", "wrap_with_preprocess");
    m.attr("WebBrowser") = make_web_browser(m);
}

}  // namespace web
