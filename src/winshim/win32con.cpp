// Stand-in for pywin32's win32con: the constants the robot modules use, at the Windows API's values.
#include <pybind11/pybind11.h>

#include "constants.hpp"

namespace py = pybind11;

PYBIND11_MODULE(win32con, m) {
    m.doc() = "Stand-in for pywin32's win32con on X11.";
    for (const auto& [name, value] : winshim::con::table) m.attr(name) = value;
}
