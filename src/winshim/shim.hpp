// What the stand-in modules share: pywin32's argument and error conventions around the X11 core.
#pragma once

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <source_location>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "kit.hpp"
#include "x11.hpp"

namespace winshim {

namespace py = pybind11;

// The package the stand-ins are installed in.
inline constexpr const char* kPackage = "robokit.winshim";

// ---- module tables ----

// pywin32's modules bind its error type as `error`; the stand-ins read it from there.
inline constexpr kit::Import kErrorImport{"error", "pywintypes", "error", kit::Origin::sibling};

// Binds one function of a stand-in module: pywin32's name, the parameters and the docstring. The
// row that binds it is named in the traceback entry of an error that leaves the function.
inline void def(py::module_& m, const char* name, std::vector<kit::Param> params, kit::Body body, const char* doc,
                std::source_location where = std::source_location::current()) {
    m.attr(name) = kit::function(m, name, std::move(params), std::move(body), doc, py::object(), py::object(), where);
}

// ---- arguments ----
//
// Every stand-in function reads its arguments through these, never through pybind11's typed
// arguments or casts: those refuse a value with their own words ("incompatible function arguments",
// "Unable to cast Python instance ..."). Here a refused value raises what a Python function would,
// TypeError for the wrong type, OverflowError for a number out of range, UnicodeEncodeError for text
// UTF-8 cannot carry, and the message names the function and the argument.

// "SetWindowPos() argument 'x'", as the interpreter names an argument in its own messages.
inline py::str argument(kit::Call& c, const char* name) {
    return kit::text(c.function().attr("__name__"), "() argument '", name, "'");
}

[[noreturn]] inline void wrong_type(kit::Call& c, const char* name, const char* expected, py::handle value) {
    const char* type = value.is_none() ? "None" : Py_TYPE(value.ptr())->tp_name;
    kit::raise(PyExc_TypeError, kit::text(argument(c, name), " must be ", expected, ", not ", type));
}

// An integer argument (anything with __index__, as PyArg_Parse takes one) in the range of T.
template <class T>
T integer(kit::Call& c, const char* name, py::handle value, const char* expected = "int") {
    static_assert(std::is_integral_v<T> && sizeof(T) <= sizeof(long long));
    using Limits = std::numeric_limits<T>;
    if (!PyIndex_Check(value.ptr())) wrong_type(c, name, expected, value);
    py::object index = kit::checked(PyNumber_Index(value.ptr()));
    auto out_of_range = [&] {
        kit::raise(PyExc_OverflowError,
                   kit::text(argument(c, name), " is out of range (", std::to_string(Limits::min()), " to ",
                             std::to_string(Limits::max()), ")"));
    };
    int overflow = 0;
    long long v = kit::checked_number(PyLong_AsLongLongAndOverflow(index.ptr(), &overflow));
    if constexpr (std::is_unsigned_v<T>) {
        if (overflow > 0) {
            // Beyond LLONG_MAX: only an unsigned 64-bit type holds it.
            unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
            bool beyond = u == static_cast<unsigned long long>(-1) && PyErr_Occurred();
            if (beyond) PyErr_Clear();
            if (beyond || u > Limits::max()) out_of_range();
            return static_cast<T>(u);
        }
        if (overflow < 0 || v < 0 || static_cast<unsigned long long>(v) > Limits::max()) out_of_range();
    } else {
        if (overflow != 0 || v < static_cast<long long>(Limits::min()) || v > static_cast<long long>(Limits::max()))
            out_of_range();
    }
    return static_cast<T>(v);
}

template <class T>
T integer(kit::Call& c, const char* name) {
    return integer<T>(c, name, c[name]);
}

// An integer argument where None stands for 0 (pywin32's optional handles and parameters).
template <class T>
T integer_or_none(kit::Call& c, const char* name) {
    py::object value = c[name];
    return value.is_none() ? T{0} : integer<T>(c, name, value, "int or None");
}

// A window handle from an integer or None (0). A number that no window can have is a stale
// handle, answered by the core as any other.
inline Handle to_handle(py::handle value) {
    if (value.is_none()) return 0;
    py::object index = kit::checked(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = kit::checked_number(PyLong_AsLongLongAndOverflow(index.ptr(), &overflow));
    if (overflow || v < 0 || v > 0xffffffffLL) return ~Handle{0};
    return static_cast<Handle>(v);
}

// A window handle argument as pywin32 takes one: an integer, None for none.
inline Handle handle(kit::Call& c, const char* name) {
    py::object value = c[name];
    if (!value.is_none() && !PyIndex_Check(value.ptr())) wrong_type(c, name, "int or None", value);
    return to_handle(value);
}

// A text argument as UTF-8, the X server's encoding. Text with a lone surrogate keeps Python's
// UnicodeEncodeError (position and character), its reason naming the argument.
inline std::string text_arg(kit::Call& c, const char* name, py::handle value, const char* expected = "str") {
    if (!PyUnicode_Check(value.ptr())) wrong_type(c, name, expected, value);
    return kit::except(
        PyExc_UnicodeEncodeError, [&] { return kit::utf8(value); },
        [&](py::error_already_set& e) -> std::string {
            py::object reason = e.value().attr("reason");
            e.value().attr("reason") = kit::text(reason, " in ", argument(c, name));
            throw;
        });
}

inline std::string text_arg(kit::Call& c, const char* name) { return text_arg(c, name, c[name]); }

// ---- errors ----

// pywintypes.error(winerror, funcname, strerror), as pywin32 raises it; every stand-in module binds
// it as `error`, as pywin32's modules do.
[[noreturn]] inline void raise_win_error(kit::Call& c, int code, const char* function) {
    kit::raise_object(c.global("error")(code, function, win_error_text(code)));
}

// For callers outside the stand-in modules, which have no kit call to read `error` from.
[[noreturn]] inline void raise_win_error(int code, const char* function) {
    py::object error = py::module_::import((std::string(kPackage) + ".pywintypes").c_str()).attr("error");
    kit::raise_object(error(code, function, win_error_text(code)));
}

// ---- the process's exit ----
//
// At exit the C++ runtime destroys the core's state (its atom table, the display's name) while a
// daemon thread may still be inside a core call: the kit stops such a thread only once it comes
// back for the interpreter's lock. So each stand-in module counts its core calls under way, and as
// the runtime tears it down (before the core it depends on) it waits a bounded time for them to end
// and lets none start after it.
namespace detail {

inline std::atomic<long> core_calls{0};
inline std::atomic<bool> exiting{false};
inline constexpr auto kCoreCallsAtExit = std::chrono::seconds(3);

struct CoreCallsAtExit {
    // A forked child holds only the thread that forked: the others' calls are not its own.
    CoreCallsAtExit() {
        pthread_atfork(nullptr, nullptr, [] { core_calls.store(0); });
    }
    ~CoreCallsAtExit() {
        exiting.store(true);
        const auto deadline = std::chrono::steady_clock::now() + kCoreCallsAtExit;
        while (core_calls.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
};
inline CoreCallsAtExit core_calls_at_exit;

// One core call under way. One that would start once the exit has begun waits for the process to end.
struct CoreCall {
    CoreCall() {
        core_calls.fetch_add(1);
        if (!exiting.load()) return;
        core_calls.fetch_sub(1);
        for (;;) pause();
    }
    ~CoreCall() { core_calls.fetch_sub(1); }
    CoreCall(const CoreCall&) = delete;
    CoreCall& operator=(const CoreCall&) = delete;
};

}  // namespace detail

// ---- core calls ----

// Runs a core call without the interpreter's lock (it may wait for the window manager or a program
// for seconds), so `body` must not touch Python objects. The core's errors other than WinError
// become the Python ones here; WinError needs the name of the pywin32 function (api below).
template <class F>
auto unlocked(F&& body) -> decltype(body()) {
    try {
        return kit::without_gil([&]() -> decltype(body()) {
            detail::CoreCall counted;
            return body();
        });
    } catch (const NoDisplay& e) {
        kit::raise(PyExc_RuntimeError, kit::text(e.what()));
    } catch (const Unsupported& e) {
        kit::raise(PyExc_NotImplementedError, kit::text(e.what()));
    }
}

// A core call under the name of the pywin32 function it serves (one core call serves several).
template <class F>
auto api(kit::Call& c, const char* function, F&& body) -> decltype(body()) {
    try {
        return unlocked(std::forward<F>(body));
    } catch (const WinError& e) {
        raise_win_error(c, e.code, function);
    }
}

// The same for callers outside the stand-in modules.
template <class F>
auto api(const char* function, F&& body) -> decltype(body()) {
    try {
        return unlocked(std::forward<F>(body));
    } catch (const WinError& e) {
        raise_win_error(e.code, function);
    }
}

}  // namespace winshim
