// The windows and tabs of the attached Chrome as window objects, and the end of their life. A
// `Web` object that holds no connection yet attaches when it first looks for a window, so it can
// work with any Chrome listening on the debugging port.
#include <optional>

#include "launch.hpp"

namespace web {

namespace {

using kit::arg;

constexpr const char* kGetDoc =
    "\n        根据网址或标题获取网页\n        :param title: 网页标题\n        :param url: 网址\n"
    "        :param use_wildcard: 是否使用通配符方式匹配，默认为False\n        ";

// The held connection, attached first when there is none.
py::object attached_driver(kit::Call& c) {
    py::object self = c.self();
    if (held_driver(c).is_none()) self.attr("_Web__driver") = self.attr("_get_driver")();
    return held_driver(c);
}

py::object window_object(kit::Call& c, py::handle driver, py::handle handle) {
    return c.global("WebBrowser")(driver, py::arg("handle") = handle);
}

py::object formatted(kit::Call& c, py::handle value) { return c.global("format")(value, ""); }

// Every window in turn becomes the driver's current one while its URL or title is read: the first
// exact match wins at once, of substring matches the last one.
py::object match_windows(kit::Call& c, const char* property, const char* searched_name) {
    py::object driver = held_driver(c);
    py::object searched = c[searched_name];
    bool wildcard = kit::truthy(c["use_wildcard"]);
    py::list matched;
    for (auto handle : driver.attr("window_handles")) {
        driver.attr("switch_to").attr("window")(handle);
        py::object seen = driver.attr(property);
        if (wildcard) {
            if (kit::contains(seen, searched)) matched.append(handle);
        } else if (searched.equal(seen)) {
            return py::reinterpret_borrow<py::object>(handle);
        }
    }
    if (wildcard && !matched.empty()) return matched[matched.size() - 1];
    return py::none();
}

py::object get(kit::Call& c) {
    py::object self = c.self();
    py::object driver = attached_driver(c);
    py::object title = c["title"], url = c["url"], use_wildcard = c["use_wildcard"], timeout = c["timeout"];
    py::object clock = c.global("time").attr("time");
    py::object handle = py::none();
    py::object start = clock();
    while (clock() - start < timeout) {
        if (kit::truthy(url)) {
            handle = self.attr("_match_by_url")(url, use_wildcard);
        } else if (kit::truthy(title)) {
            handle = self.attr("_match_by_title")(title, use_wildcard);
        }
        if (kit::truthy(handle)) return window_object(c, held_driver(c), handle);
        // The attempts follow each other without a pause; other threads and Ctrl+C still get
        // their turn, as between the lines of a Python loop.
        kit::checked(PyErr_CheckSignals());
        kit::without_gil([] {});
    }
    kit::raise(c.global("TimeoutError"), kit::text("未找到匹配的窗口，title=", formatted(c, title), ", url=",
                                                   formatted(c, url), ", use_wildcard=", formatted(c, use_wildcard)));
}

py::object get_active(kit::Call& c) {
    py::object driver = attached_driver(c);
    return window_object(c, driver, driver.attr("current_window_handle"));
}

py::object get_all(kit::Call& c) {
    py::object driver = attached_driver(c);
    py::list windows;
    for (auto handle : driver.attr("window_handles")) windows.append(window_object(c, driver, handle));
    return windows;
}

py::object close_all(kit::Call& c) {
    py::object driver = held_driver(c);
    while (kit::truthy(driver.attr("window_handles"))) {
        py::object handles = driver.attr("window_handles");
        if (!kit::truthy(handles)) break;
        driver.attr("switch_to").attr("window")(handles[py::int_(0)]);
        driver.attr("close")();
        // The driver ends its session with the last window, and would answer no more listing.
        if (py::len(handles) == 1) break;
    }
    return py::none();
}

py::object quit(kit::Call& c) {
    py::object driver = held_driver(c);
    if (kit::truthy(driver)) driver.attr("quit")();
    return py::none();
}

// The predicate the waits poll, made at each call as the lambda of the Python method would be.
py::object make_load_complete(py::module_& m) {
    return load_complete_predicate(m, "Web._open_new_page.<locals>.<lambda>");
}

// The tab comes from the driver's own new-window command: a page script's window.open counts as a
// pop-up in a browser the driver did not start, and is blocked. The load is bounded by
// `load_timeout` (the connection's own page-load time-out is put back afterwards).
// The load in the new tab, bounded by `load_timeout` (never below 0: the driver waits without end
// for a negative page-load time-out); the connection's own time-out is put back afterwards. A
// time-out of the load is kept, not raised.
void load_new_page(kit::Call& c, py::handle timeout_exception, std::optional<py::error_already_set>& timed_out) {
    py::object driver = held_driver(c);
    py::object load_timeout = c["load_timeout"];
    py::object previous = driver.attr("timeouts").attr("page_load");
    driver.attr("set_page_load_timeout")(load_timeout > py::int_(0) ? load_timeout : py::int_(0));
    kit::finally(
        [&] {
            kit::except(
                timeout_exception, [&] { driver.attr("get")(c["url"]); },
                [&](py::error_already_set& e) { timed_out = std::move(e); });
        },
        [&] { driver.attr("set_page_load_timeout")(previous); });
}

// The tab comes from the driver's own new-window command: a page script's window.open counts as a
// pop-up in a browser the driver did not start, and is blocked. The load wait below tests once for
// any time-out of zero or less.
py::object open_new_page(kit::Call& c) {
    py::module_ m = module_of(c);
    py::object load_complete = make_load_complete(m);
    py::object driver = held_driver(c);
    py::object load_timeout = c["load_timeout"];
    py::object timeout_exception = c.global("TimeoutException");
    driver.attr("switch_to").attr("new_window")("tab");
    std::optional<py::error_already_set> timed_out;
    load_new_page(c, timeout_exception, timed_out);
    if (!timed_out) {
        kit::except(
            timeout_exception, [&] { c.global("WebDriverWait")(driver, load_timeout).attr("until")(load_complete); },
            [&](py::error_already_set& e) { timed_out = std::move(e); });
    }
    if (timed_out && kit::truthy(c["stop_if_timeout"])) {
        kit::Handling handling(*timed_out);
        kit::raise(timeout_exception,
                   kit::text("New page loading timed out after ", formatted(c, load_timeout), " seconds"));
    }
    return py::none();
}

// A cookie's domain without its one leading dot ("" when it has none).
py::object bare_domain(py::handle domain) {
    py::object text = py::reinterpret_borrow<py::object>(domain);
    if (kit::truthy(text.attr("startswith")("."))) return text[py::slice(py::int_(1), py::none(), py::none())];
    return text;
}

py::object cookie_domain(kit::Call& c) { return bare_domain(c["cookie"].attr("get")("domain", "")); }

}  // namespace

void def_window_operations(py::module_& m, kit::ClassBuilder& cls) {
    py::object browser = m.attr("WebBrowser");
    py::object boolean = kit::builtin("bool");
    py::object str = kit::builtin("str");
    cls.def("get",
            {arg("self"), arg("title").def(py::none()), arg("url").def(py::none()), arg("use_wildcard").def(false),
             arg("timeout").def(10)},
            get, kGetDoc, browser);
    cls.def("get_active", {arg("self")}, get_active, "获取当前活动窗口", browser);
    cls.def("get_all", {arg("self")}, get_all, "获取所有窗口", m.attr("List")[browser]);
    cls.def("close_all", {arg("self")}, close_all);
    cls.def("quit", {arg("self")}, quit, "关闭driver");
    cls.def(
        "_match_by_url", {arg("self"), arg("url"), arg("use_wildcard")},
        [](kit::Call& c) { return match_windows(c, "current_url", "url"); }, "根据URL匹配窗口");
    cls.def(
        "_match_by_title", {arg("self"), arg("title"), arg("use_wildcard")},
        [](kit::Call& c) { return match_windows(c, "title", "title"); }, "根据标题匹配窗口");
    cls.def("_open_new_page", {arg("self"), arg("url"), arg("load_timeout"), arg("stop_if_timeout")}, open_new_page,
            "打开新页面并等待加载完成");
    cls.def(
        "_is_cookie_match_url", {arg("self"), arg("cookie").ann(m.attr("Dict")), arg("url").ann(str)},
        [](kit::Call& c) -> py::object { return py::bool_(kit::contains(c["url"], cookie_domain(c))); },
        "检查cookie是否匹配给定的url", boolean);
    cls.def(
        "_is_cookie_match_domain", {arg("self"), arg("cookie").ann(m.attr("Dict")), arg("domain").ann(str)},
        [](kit::Call& c) -> py::object { return py::bool_(cookie_domain(c).equal(bare_domain(c["domain"]))); },
        "检查cookie是否匹配给定的domain", boolean);
}

}  // namespace web
