// The parts of the module `image`: image.cpp holds the module, the class and its library,
// capture, matching and anchors; actions.cpp the waits and the mouse actions built on them.
#pragma once

#include "kit.hpp"

namespace image {

namespace py = pybind11;

// Raises `type` with the message an f-string makes of `prefix{value}suffix`: the messages quote
// arguments as the caller passed them. The message stays a Python text throughout, so a value
// holding a NUL or a lone surrogate (a name taken from an undecodable file name) reaches it whole.
[[noreturn]] inline void raise_quoting(py::handle type, const char* prefix, py::handle value, const char* suffix = "") {
    kit::raise(type, kit::text(prefix, kit::checked(PyObject_Format(value.ptr(), nullptr)), suffix));
}

// The waits, hover, click and double click with their modifier keys, added to the class being
// built in their place among its members.
void def_actions(kit::ClassBuilder& cls);

}  // namespace image
