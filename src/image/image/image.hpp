// The parts of the module `image`: image.cpp holds the module, the class and its library,
// capture, matching and anchors; actions.cpp the waits and the mouse actions built on them.
#pragma once

#include "kit.hpp"

#include <string>

namespace image {

namespace py = pybind11;

// What an f-string makes of a value: the messages quote arguments as the caller passed them.
inline std::string text_of(py::handle value) {
    py::object formatted = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), nullptr));
    if (!formatted) throw py::error_already_set();
    return py::str(formatted);
}

// The waits, hover, click and double click with their modifier keys, added to the class being
// built in their place among its members.
void def_actions(kit::ClassBuilder& cls);

}  // namespace image
