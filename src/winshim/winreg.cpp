// Stand-in for the standard library's winreg on X11: a read-only registry that holds one key, the
// App Paths entry of chrome.exe, answered with the browser installed on this machine.
#include <string>

#include "shim.hpp"

namespace py = pybind11;
using kit::arg;

namespace {

constexpr long long HKEY_LOCAL_MACHINE = 0x80000002LL;
constexpr long KEY_READ = 0x20019;
constexpr const char* kChromeKey = "software\\microsoft\\windows\\currentversion\\app paths\\chrome.exe";
// The setting that names the browser; without it the first Chrome or Chromium on PATH answers.
constexpr const char* kChromeSetting = "ROBOKIT_CHROME";
constexpr const char* kChromeNames[] = {"google-chrome", "google-chrome-stable", "chrome", "chromium",
                                        "chromium-browser"};

struct Key {
    py::object value;  // the key's default value
    bool open = true;
};

// The first of the browser's names that one PATH entry holds as an executable regular file, as an
// absolute path; None when it holds none.
py::object chrome_in(kit::Call& c, py::object dir) {
    py::object os = c.global("os");
    if (!kit::truthy(dir)) dir = os.attr("curdir");
    for (const char* name : kChromeNames) {
        py::object found = c.global("shutil").attr("which")(name, py::arg("path") = dir);
        if (found.is_none()) continue;
        // `which` takes any executable that is no folder; a FIFO or a device is no browser.
        if (kit::truthy(c.global("stat").attr("S_ISREG")(os.attr("stat")(found).attr("st_mode"))))
            return os.attr("path").attr("abspath")(found);
    }
    return py::none();
}

// The setting, else the first browser on PATH in PATH's order; None without one.
py::object installed_chrome(kit::Call& c) {
    py::object os = c.global("os");
    py::object environ = os.attr("environ");
    py::object setting = environ.attr("get")(kChromeSetting);
    if (kit::truthy(setting)) return setting;
    py::object path = environ.attr("get")("PATH");
    if (path.is_none()) return py::none();
    for (py::handle dir : path.attr("split")(os.attr("pathsep"))) {
        py::object found = chrome_in(c, py::reinterpret_borrow<py::object>(dir));
        if (!found.is_none()) return found;
    }
    return py::none();
}

[[noreturn]] void missing() {
    // What the registry reports for a key or value that does not exist.
    kit::raise_object(py::handle(PyExc_FileNotFoundError)(2, "The system cannot find the file specified"));
}

// The key that `sub_key` names below `key`.
Key resolve(kit::Call& c) {
    py::object key = c["key"], sub_key = c["sub_key"];
    std::string path = sub_key.is_none() ? "" : kit::lower(winshim::text_arg(c, "sub_key", sub_key, "str or None"));
    if (py::isinstance<Key>(key)) {
        Key& parent = py::cast<Key&>(key);
        if (!parent.open) kit::raise(PyExc_OSError, kit::text("the registry key has been closed"));
        if (!path.empty()) missing();
        return parent;
    }
    auto hive = winshim::integer<long long>(c, "key", key, "HKEYType or int");
    if (hive != HKEY_LOCAL_MACHINE || path != kChromeKey) missing();
    py::object chrome = installed_chrome(c);
    if (chrome.is_none()) missing();
    return Key{chrome};
}

py::object open_key(kit::Call& c) {
    // Nothing of them matters to a read-only registry; they are checked as winreg parses them.
    winshim::integer<long>(c, "reserved");
    winshim::integer<long>(c, "access");
    return py::cast(resolve(c));
}

py::object query_value(kit::Call& c) { return resolve(c).value; }

py::object close_key(kit::Call& c) {
    py::object key = c["hkey"];
    if (!py::isinstance<Key>(key)) winshim::wrong_type(c, "hkey", "HKEYType", key);
    py::cast<Key&>(key).open = false;
    return py::none();
}

}  // namespace

PYBIND11_MODULE(winreg, m) {
    m.doc() = "Stand-in for winreg on X11: read-only, it holds the App Paths key of chrome.exe.";
    kit::bind_imports(m, {{"os", "os"}, {"shutil", "shutil"}, {"stat", "stat"}});
    m.attr("HKEY_LOCAL_MACHINE") = py::int_(HKEY_LOCAL_MACHINE);
    m.attr("KEY_READ") = py::int_(KEY_READ);

    py::class_<Key>(m, "HKEYType")
        .def("Close", [](Key& k) { k.open = false; })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Key& k, py::args) { k.open = false; });

    using winshim::def;
    def(m, "OpenKey", {arg("key"), arg("sub_key"), arg("reserved").def(0), arg("access").def(KEY_READ)}, open_key,
        "OpenKey(key, sub_key, reserved=0, access=KEY_READ) -> HKEYType; FileNotFoundError for a missing key.");
    def(m, "QueryValue", {arg("key"), arg("sub_key")}, query_value,
        "QueryValue(key, sub_key) -> the default value of the key that sub_key names.");
    def(m, "CloseKey", {arg("hkey")}, close_key, "CloseKey(hkey)");
}
