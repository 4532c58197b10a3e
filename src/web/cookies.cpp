// The cookies of the page shown in a browser window: read, saved to a file, set and removed,
// through the driver's cookie commands only.
#include "web.hpp"

namespace web {

namespace {

using kit::arg;

constexpr const char* kGetCookiesDoc =
    "\n        获取浏览器Cookie信息\n        :param kv_mode: 是否返回键值对模式的cookie\n"
    "        :param to_file: 保存cookie到文件\n        :return: 键值对模式的cookie或原始cookie列表\n        ";
constexpr const char* kSetCookieDoc =
    "\n        设置Cookie\n        :param name: Cookie名称\n        :param value: Cookie值\n"
    "        :param expires: 过期时间（秒）\n        :param path: Cookie路径\n"
    "        :param httpOnly: 是否仅通过HTTP发送\n        :param secure: 是否仅通过HTTPS发送\n"
    "        :return: 设置成功返回True，否则返回False\n        ";
constexpr const char* kRemoveCookieDoc =
    "\n        删除指定名称的Cookie\n        :param name: 要删除的Cookie名称\n        ";
constexpr const char* kRemoveAllCookiesDoc = "删除当前域名下的所有Cookie";

// The whole list as JSON, indented by 2, non-ASCII escaped; text mode, so line breaks are the
// platform's.
void write_cookie_file(kit::Call& c, py::handle path, py::handle cookies) {
    kit::closing(c.global("open")(path, "w"),
                 [&](const py::object& file) { c.global("json").attr("dump")(cookies, file, py::arg("indent") = 2); });
}

py::object get_cookies(kit::Call& c) {
    py::object cookies = driver_of(c).attr("get_cookies")();
    if (kit::truthy(c["to_file"])) write_cookie_file(c, c["to_file"], cookies);
    if (!kit::truthy(c["kv_mode"])) return cookies;
    py::dict values;
    for (auto cookie : cookies) values[cookie[py::str("name")]] = cookie[py::str("value")];
    return values;
}

// The domain a new cookie is set for: that of the first cookie the page has, or, on a page with
// none yet, the page's own host.
py::object cookie_domain(kit::Call& c, py::handle driver, py::handle cookies) {
    if (kit::truthy(cookies)) return cookies[py::int_(0)][py::str("domain")];
    py::object url = driver.attr("current_url");
    return c.global("_urlsplit")(url).attr("hostname");
}

py::object set_cookie(kit::Call& c) {
    py::object driver = driver_of(c);
    py::object cookies = driver.attr("get_cookies")();
    py::dict cookie;
    cookie["name"] = c["name"];
    cookie["value"] = c["value"];
    cookie["domain"] = cookie_domain(c, driver, cookies);
    cookie["path"] = c["path"];
    // `expires` counts seconds from now; the driver takes a moment as whole seconds since 1970.
    cookie["expiry"] = c.global("int")(c.global("time").attr("time")() + c["expires"]);
    cookie["httpOnly"] = c["httpOnly"];
    cookie["secure"] = c["secure"];
    return kit::except(
        PyExc_Exception,
        [&]() -> py::object {
            driver.attr("add_cookie")(cookie);
            return py::bool_(true);
        },
        [](py::error_already_set& e) -> py::object {
            kit::print(kit::text("设置Cookie失败: ", e.value()));
            return py::bool_(false);
        });
}

}  // namespace

void def_cookie_operations(py::module_& m, kit::ClassBuilder& cls) {
    // Not among the module's public names: the page's host, for a page that has no cookie yet.
    kit::bind_imports(m, {{"_urlsplit", "urllib.parse", "urlsplit"}});
    py::object str = kit::builtin("str");
    py::object boolean = kit::builtin("bool");
    py::object list_of_maps = m.attr("List")[m.attr("Dict")];
    cls.def("get_cookies",
            {arg("self"), arg("kv_mode").def(true).ann(boolean),
             arg("to_file").def("").ann(m.attr("Union")[py::make_tuple(str, m.attr("pathlib").attr("Path"))])},
            get_cookies, kGetCookiesDoc, m.attr("Union")[py::make_tuple(list_of_maps, m.attr("Dict"))]);
    cls.def("set_cookie",
            {arg("self"), arg("name"), arg("value"), arg("expires").def(100), arg("path").def("/"),
             arg("httpOnly").def(false), arg("secure").def(false)},
            set_cookie, kSetCookieDoc, boolean);
    cls.def(
        "remove_cookie", {arg("self"), arg("name").ann(str)},
        [](kit::Call& c) -> py::object {
            driver_of(c).attr("delete_cookie")(c["name"]);
            return py::none();
        },
        kRemoveCookieDoc);
    cls.def(
        "remove_all_cookies", {arg("self")},
        [](kit::Call& c) -> py::object {
            driver_of(c).attr("delete_all_cookies")();
            return py::none();
        },
        kRemoveAllCookiesDoc);
}

}  // namespace web
