// The pieces the parts of `web` share: how an element's four handles are read, the docstring
// layout of the element classes, and the one predicate every load wait polls.
#pragma once

#include <initializer_list>
#include <string>

#include "kit.hpp"

namespace web {

namespace py = pybind11;

// `WebElement` keeps the driver and its element reference twice, under a public name that a robot
// script may rebind and under a private one it leaves alone; each operation reads the one its
// behaviour is defined on, and the name says which.
inline py::object public_element(kit::Call& c) { return c.self().attr("element"); }
inline py::object private_element(kit::Call& c) { return c.self().attr("_WebElement__element"); }
inline py::object public_driver(kit::Call& c) { return c.self().attr("browser"); }
inline py::object private_driver(kit::Call& c) { return c.self().attr("_WebElement__browser"); }

// The driver that a `WebBrowser` borrows, as its methods read it.
inline py::object driver_of(kit::Call& c) { return c.self().attr("_WebBrowser__browser"); }

// A documentation string in the element classes' layout: a line break, each line indented by
// eight blanks (an empty line stays empty), and a last line of eight blanks.
std::string doc(std::initializer_list<const char*> lines);

// The pause after an action that pauses only for a positive `delay_after`.
void pause_if_positive(py::handle seconds);

// The predicate the load waits poll, `lambda d: d.execute_script("return document.readyState")
// == "complete"`, as a function named `qualname` (the lambda's place in the waiting method).
py::object load_complete_predicate(py::module_& m, const std::string& qualname);

}  // namespace web
