// The parts of the module `dialog`, each defined in its own file and put together by module.cpp.
//
// Tk objects belong to the thread (and the Tcl interpreter) that made them: every window a call
// creates is used on the calling thread only, and destroyed on every way out of the call, so that
// no half-built window keeps the input grab or outlives its call as the process-wide default root.
#pragma once

#include "kit.hpp"

#include <utility>

namespace dialog {

namespace py = pybind11;

// show_alert, show_confirm, show_message_box, show_workbook_dialog.
void init_boxes(py::module_& m);
// CustomDialog and show_custom_dialog.
void init_form(py::module_& m);
// show_notification.
void init_toast(py::module_& m);

// The module, for a body that makes callbacks of its own: its kit function holds the module as
// its closure (a closure never captures it).
inline py::module_ module_of(kit::Call& c) { return py::reinterpret_borrow<py::module_>(c.closure()); }

// Whole milliseconds for a time-out in seconds, never below 0: Tk's `after` refuses "1500.0".
py::object timer_ms(kit::Call& c, py::handle seconds);

// Destroys a window of the call; one that is already gone (Tk reports a TclError) is no error.
void destroy_quietly(kit::Call& c, py::handle window);

// Runs `body`; when it fails, destroys `window` before the error reaches the caller.
template <class Body>
py::object destroying_on_error(kit::Call& c, py::handle window, Body&& body) {
    return kit::on_error(std::forward<Body>(body), [&] { destroy_quietly(c, window); });
}

}  // namespace dialog
