// The operations of `Web` that live in files of their own, added to the class being built by
// launch.cpp.
#pragma once

#include "web.hpp"

namespace web {

// The profile's preferences file: `_read_preference`, `_write_preference`, `_preference` and
// `_set_automatic_download`.
void def_preference_operations(py::module_& m, kit::ClassBuilder& cls);

// Window lookup and lifetime: `get`, `get_active`, `get_all`, `close_all`, `quit`, the matching
// helpers, `_open_new_page` and the two cookie-domain tests.
void def_window_operations(py::module_& m, kit::ClassBuilder& cls);

// The driver connection that a `Web` object holds (None before the first attach).
inline py::object held_driver(kit::Call& c) { return c.self().attr("_Web__driver"); }

// The user's home folder as a path object, as the home folder is read at call time.
inline py::object home_folder(kit::Call& c) {
    return c.global("pathlib").attr("Path")(c.global("os").attr("path").attr("expanduser")("~"));
}

}  // namespace web
