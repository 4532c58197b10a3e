// The window module: Win32Window (window.cpp) and Win32Operations (operations.cpp), over the
// Windows platform modules (pywin32, or the package's X11 stand-ins) bound as module globals.
#pragma once

#include "kit.hpp"

namespace window {

namespace py = pybind11;

inline py::object builtin(const char* name) { return py::module_::import("builtins").attr(name); }

// The platform's constant `name` and win32gui function `name`, read from the module's globals at
// call time, so that a patched win32con or win32gui takes effect.
inline py::object con(kit::Call& c, const char* name) { return c.global("win32con").attr(name); }
inline py::object gui(kit::Call& c, const char* name) { return c.global("win32gui").attr(name); }

// Adds Win32Operations and the module's `win32` instance of it.
void init_operations(py::module_& m);

}  // namespace window
