// The operations of `Web` that live in files of their own, added to the class being built by
// launch.cpp.
#pragma once

#include <type_traits>

#include "web.hpp"

namespace web {

// The profile's preferences file: `_read_preference`, `_write_preference`, `_preference` and
// `_set_automatic_download`.
void def_preference_operations(py::module_& m, kit::ClassBuilder& cls);

// Window lookup and lifetime: `get`, `get_active`, `get_all`, `close_all`, `quit`, the matching
// helpers, `_open_new_page` and the two cookie-domain tests.
void def_window_operations(py::module_& m, kit::ClassBuilder& cls);

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// Runs body(file) and closes the file afterwards, whether the body returned or raised.
template <class Body>
auto closing(const py::object& file, Body&& body) -> decltype(body(file)) {
    try {
        if constexpr (std::is_void_v<decltype(body(file))>) {
            body(file);
            file.attr("close")();
        } else {
            auto result = body(file);
            file.attr("close")();
            return result;
        }
    } catch (...) {
        file.attr("close")();
        throw;
    }
}

// The driver connection that a `Web` object holds (None before the first attach).
inline py::object held_driver(kit::Call& c) { return c.self().attr("_Web__driver"); }

// The user's home folder as a path object, as the home folder is read at call time.
inline py::object home_folder(kit::Call& c) {
    return c.global("pathlib").attr("Path")(c.global("os").attr("path").attr("expanduser")("~"));
}

}  // namespace web
