// What the stand-in modules share: pywin32's argument and error conventions around the X11 core.
#pragma once

#include <pybind11/pybind11.h>

#include <climits>

#include "kit.hpp"
#include "x11.hpp"

namespace winshim {

namespace py = pybind11;

// The package the stand-ins are installed in.
inline constexpr const char* kPackage = "robokit.winshim";

// A window handle as pywin32 takes one: an integer (anything with __index__), None for none.
inline Handle to_handle(py::handle value) {
    if (value.is_none()) return 0;
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    // No window has such a handle; the core answers for it as for any stale one.
    if (overflow || v < 0 || v > 0xffffffffLL) return ~Handle{0};
    return static_cast<Handle>(v);
}

// An int argument as pywin32 parses one: anything with __index__; OverflowError outside the C int
// range, never a value silently wrapped.
inline int to_int(py::handle value) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0 || v > INT_MAX) kit::raise(PyExc_OverflowError, "signed integer is greater than maximum");
    if (overflow < 0 || v < INT_MIN) kit::raise(PyExc_OverflowError, "signed integer is less than minimum");
    return static_cast<int>(v);
}

// pywintypes.error(winerror, funcname, strerror), as pywin32 raises it.
[[noreturn]] inline void raise_win_error(int code, const char* function) {
    py::object error = py::module_::import((std::string(kPackage) + ".pywintypes").c_str()).attr("error");
    kit::raise_object(error(code, function, win_error_text(code)));
}

// Runs a core call under the name of the pywin32 function it serves, turning the core's errors
// into the Python ones. The call runs without the interpreter's lock (it may wait for the window
// manager or a program for seconds), so `body` must not touch Python objects.
template <class F>
auto api(const char* function, F&& body) -> decltype(body()) {
    try {
        py::gil_scoped_release unlocked;
        return body();
    } catch (const WinError& e) {
        raise_win_error(e.code, function);
    } catch (const NoDisplay& e) {
        kit::raise(PyExc_RuntimeError, e.what());
    } catch (const Unsupported& e) {
        kit::raise(PyExc_NotImplementedError, e.what());
    }
}

}  // namespace winshim
