// Stand-in for the standard library's winreg on X11: a read-only registry that holds one key, the
// App Paths entry of chrome.exe, answered with the browser installed on this machine.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "kit.hpp"

namespace py = pybind11;

namespace {

constexpr long long HKEY_LOCAL_MACHINE = 0x80000002LL;
constexpr long KEY_READ = 0x20019;
// Kept in lower case because path_of lowers the requested name before resolve compares the two; a
// capital here would never match.
constexpr const char* kChromeKey = "software\\microsoft\\windows\\currentversion\\app paths\\chrome.exe";
// The setting that names the browser; without it the first Chrome or Chromium on PATH answers.
constexpr const char* kChromeSetting = "ROBOKIT_CHROME";

// Handed out by value: each handle has its own `open` flag, so closing one leaves a copy made from
// it open.
struct Key {
    std::string value;  // the key's default value
    bool open = true;
};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// stat follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories can pass X_OK too.
bool executable_file(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// A non-empty setting is returned unchecked, even if no such file exists; an empty one counts as
// unset.
std::optional<std::string> installed_chrome() {
    const char* setting = std::getenv(kChromeSetting);
    if (setting && *setting) return std::string(setting);
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    const char* names[] = {"google-chrome", "google-chrome-stable", "chrome", "chromium", "chromium-browser"};
    std::string dirs = path;
    std::size_t start = 0;
    // `<=` lets a trailing colon yield its empty entry: for "/a:" the second pass starts at 3, the
    // size, and gives "."; the next start, 4, ends the loop.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (dir.empty()) dir = ".";
        // Made absolute so that the answer still holds after the process changes directory.
        if (dir[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
        }
        // Directory order outranks name order: chromium in an earlier directory wins over
        // google-chrome in a later one.
        for (const char* name : names) {
            std::string candidate = dir + "/" + name;
            if (executable_file(candidate)) return candidate;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// The pair becomes the exception's errno (2) and strerror. The Python error must be set before the
// throw, which picks it up.
[[noreturn]] void missing() {
    // What the registry reports for a key or value that does not exist.
    PyErr_SetObject(PyExc_FileNotFoundError,
                    py::make_tuple(2, "The system cannot find the file specified").ptr());
    throw py::error_already_set();
}

// None and "" both give an empty path, which for an open Key means the key itself.
std::string path_of(py::handle sub_key) {
    if (sub_key.is_none()) return "";
    return lower(py::cast<std::string>(sub_key));
}

// The key that `sub_key` names below `key`.
Key resolve(py::handle key, py::handle sub_key) {
    std::string path = path_of(sub_key);
    if (py::isinstance<Key>(key)) {
        Key& parent = py::cast<Key&>(key);
        if (!parent.open) kit::raise(PyExc_OSError, "the registry key has been closed");
        if (!path.empty()) missing();
        return parent;
    }
    // The type check comes first so that a non-integer key ends in missing() and not in a failed
    // cast.
    if (!PyLong_Check(key.ptr()) || py::cast<long long>(key) != HKEY_LOCAL_MACHINE || path != kChromeKey) missing();
    auto chrome = installed_chrome();
    if (!chrome) missing();
    return Key{*chrome};
}

}  // namespace

PYBIND11_MODULE(winreg, m) {
    m.doc() = "Stand-in for winreg on X11: read-only, it holds the App Paths key of chrome.exe.";
    m.attr("HKEY_LOCAL_MACHINE") = py::int_(HKEY_LOCAL_MACHINE);
    m.attr("KEY_READ") = py::int_(KEY_READ);

    // `__exit__` returns None, so an exception raised inside a with block still propagates.
    py::class_<Key>(m, "HKEYType")
        .def("Close", [](Key& k) { k.open = false; })
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Key& k, py::args) { k.open = false; });

    m.def("OpenKey", [](py::handle key, py::handle sub_key, long, long) { return resolve(key, sub_key); },
          py::arg("key"), py::arg("sub_key"), py::arg("reserved") = 0, py::arg("access") = KEY_READ,
          "OpenKey(key, sub_key, reserved=0, access=KEY_READ) -> HKEYType; FileNotFoundError for a missing key.");
    // Needs no OpenKey first: HKEY_LOCAL_MACHINE with the full path works as well as an open key
    // with None.
    m.def("QueryValue", [](py::handle key, py::handle sub_key) { return resolve(key, sub_key).value; },
          "QueryValue(key, sub_key) -> the default value of the key that sub_key names.");
    m.def("CloseKey", [](Key& k) { k.open = false; }, "CloseKey(hkey)");
}
