// Stand-in for pywin32's win32gui on X11: windows, their texts, geometry, show state, foreground
// and the few messages the robot modules send.
#include <cstring>

#include "chrome_gui.hpp"
#include "shim.hpp"

namespace py = pybind11;
using winshim::api;
using winshim::Handle;
using winshim::to_handle;

namespace {

using namespace winshim::con;

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so one malformed title cannot
// end an enumeration or a search. It creates a Python object, so it must run with the
// interpreter's lock held, outside any body passed to `api`.
py::str decode(const std::string& utf8) {
    PyObject* s = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

// Copies the text out of the str object's own UTF-8 buffer, so that the result can be used while
// the interpreter's lock is released. The explicit size keeps embedded NULs; a non-str raises
// TypeError and a lone surrogate UnicodeEncodeError.
std::string encode(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// Calls a Python enumeration callback the way pywin32 does: None or a true value goes on, a false
// one stops, an exception ends the enumeration with that exception.
bool visit(py::handle callback, Handle h, py::handle extra) {
    py::object result = callback(h, extra);
    if (result.is_none()) return true;
    long go_on = PyLong_AsLong(result.ptr());
    // -1 is both a legal answer and the error mark, so only a pending exception tells them apart:
    // a callback returning -1 goes on, while one returning a str ends here with TypeError.
    if (go_on == -1 && PyErr_Occurred()) throw py::error_already_set();
    return go_on != 0;
}

py::none enum_windows(py::handle callback, py::handle extra) {
    // The list is complete before the first callback runs, so a callback may open or close windows
    // without disturbing the loop. It may in turn be handed a window that has closed since.
    auto windows = api("EnumWindows", [] { return winshim::top_level_windows(); });
    for (Handle h : windows) {
        // pywin32 reports a callback's "stop" as a failed EnumWindows with error 0.
        if (!visit(callback, h, extra)) winshim::raise_win_error(0, "EnumWindows");
    }
    return py::none();
}

py::none enum_child_windows(py::handle parent, py::handle callback, py::handle extra) {
    Handle h = to_handle(parent);
    auto windows = api("EnumChildWindows", [h] { return winshim::child_windows(h); });
    // Has to come before the loop, which visits just what the list holds by then. It stays outside
    // the `api` body above, which runs without the interpreter's lock.
    winshim::chrome::add_render_window(h, windows);
    // A stop ends the walk quietly and the caller still gets None, unlike in enum_windows, where
    // it raises.
    for (Handle child : windows)
        if (!visit(callback, child, extra)) break;
    return py::none();
}

py::int_ find_window(py::handle class_name, py::handle window_name) {
    // FindWindow compares without regard to letter case.
    auto folded = [](py::handle text) { return py::reinterpret_borrow<py::object>(text).attr("casefold")(); };
    // A null object means "not asked for". The tests in the loop check for null, not for truth, so
    // an empty string still filters and matches only an empty class or title, while None for both
    // returns the first window listed.
    py::object want_class = class_name.is_none() ? py::object() : folded(class_name);
    py::object want_title = window_name.is_none() ? py::object() : folded(window_name);
    // One read of every window's class and title; the comparisons stop at the first match.
    auto [windows, names] = api("FindWindow", [] {
        auto found = winshim::top_level_windows();
        // The loop below pairs the two lists by index, so names[i] must belong to windows[i].
        // Folding and decoding need the interpreter's lock and therefore wait until this body has
        // returned.
        return std::pair{found, winshim::names_of(found)};
    });
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (want_class && !folded(decode(names[i].class_name)).equal(want_class)) continue;
        if (want_title && !folded(decode(names[i].text)).equal(want_title)) continue;
        return py::int_(windows[i]);
    }
    return py::int_(0);
}

// WM_GETTEXT into a writable buffer: a buffer of 4-byte items (ctypes' wide characters here) gets
// UTF-32, any other one UTF-16 as on Windows. At most `capacity` characters, the NUL included.
long get_text(const std::string& text, long capacity, py::handle target) {
    // An integer lparam would be an address in Windows terms; it is turned down before a buffer is
    // requested from it.
    if (PyLong_Check(target.ptr()))
        kit::raise(PyExc_NotImplementedError, "SendMessage: WM_GETTEXT into a raw address is not carried out by the "
                                              "stand-in; pass a writable buffer (PyMakeBuffer, ctypes)");
    Py_buffer view;
    if (PyObject_GetBuffer(target.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) throw py::error_already_set();
    // Gives the buffer back on every way out, including the early return and an exception from the
    // encoding. Until then the view keeps its exporter's memory in place.
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    std::size_t unit = view.itemsize == 4 ? 4 : 2;
    // Room counts units, not bytes: a 10-byte memoryview of single bytes has 2-byte units, so with
    // a capacity of 10 the room is 5, which means four units of text and the NUL. With a room of 0
    // or less nothing is written, not even the NUL.
    long room = std::min<long>(capacity, static_cast<long>(static_cast<std::size_t>(view.len) / unit));
    if (room <= 0) return 0;
    // The "-le" codecs write no byte order mark, which would otherwise take up the first unit of
    // the buffer.
    py::bytes encoded = decode(text).attr("encode")(unit == 4 ? "utf-32-le" : "utf-16-le");
    std::string units = encoded;
    long count = std::min<long>(static_cast<long>(units.size() / unit), room - 1);
    auto* out = static_cast<char*>(view.buf);
    std::memcpy(out, units.data(), static_cast<std::size_t>(count) * unit);
    // The terminator always fits because count is at most room - 1. Bytes after it keep their old
    // contents, and the returned count leaves it out.
    std::memset(out + static_cast<std::size_t>(count) * unit, 0, unit);
    return count;
}

// Counts UTF-16 units without the NUL, so a character above U+FFFF counts as two. To fetch a text
// of length 2 whole, WM_GETTEXT needs a capacity of 3.
long text_length(const std::string& text) {
    py::bytes encoded = decode(text).attr("encode")("utf-16-le");
    return static_cast<long>(std::string(encoded).size() / 2);
}

[[noreturn]] void unsupported_message(const char* function, long message) {
    kit::raise(PyExc_NotImplementedError, std::string(function) + ": the message " + std::to_string(message) +
                                              " is not one the stand-in carries out (WM_SETTEXT, WM_GETTEXT, "
                                              "WM_GETTEXTLENGTH, WM_CLOSE, BM_CLICK)");
}

// The function name is passed in so that a failure carries the name of the call the script made,
// such as SendMessage.
std::string window_text(Handle h, const char* function) {
    return api(function, [h] { return winshim::window_text(h); });
}

bool is_window(Handle h, const char* function) {
    return api(function, [h] { return winshim::is_window(h); });
}

// SendMessage returns what the window answers; a window that is gone answers 0, as on Windows.
py::int_ send_message(py::handle hwnd, long message, py::handle wparam, py::handle lparam) {
    Handle h = to_handle(hwnd);
    const char* name = "SendMessage";
    switch (message) {
        case WM_GETTEXTLENGTH:
            return py::int_(is_window(h, name) ? text_length(window_text(h, name)) : 0);
        case WM_GETTEXT: {
            if (!is_window(h, name)) return py::int_(0);
            // A missing wparam gives capacity 0: get_text still checks the target, then answers 0
            // and leaves it untouched.
            long capacity = wparam.is_none() ? 0 : py::cast<long>(wparam);
            return py::int_(get_text(window_text(h, name), capacity, lparam));
        }
        case WM_SETTEXT: {
            // Converted before `api` releases the interpreter's lock. The body can borrow the
            // string by reference because `api` runs it to its end before returning. None sets an
            // empty text.
            std::string text = lparam.is_none() ? std::string() : encode(lparam);
            return py::int_(api(name, [h, &text] { return winshim::set_window_text(h, text); }) ? 1 : 0);
        }
        case WM_CLOSE:
            // The check turns a window that is already gone into the answer 0 instead of an error.
            api(name, [h] {
                if (winshim::is_window(h)) winshim::close_window(h);
            });
            return py::int_(0);
        case BM_CLICK:
            api(name, [h] { winshim::click_button(h); });
            return py::int_(0);
        default:
            unsupported_message(name, message);
    }
}

// PostMessage queues and returns; only a window that is gone makes it fail.
py::none post_message(py::handle hwnd, long message, py::handle, py::handle) {
    Handle h = to_handle(hwnd);
    if (message != WM_CLOSE) unsupported_message("PostMessage", message);
    // No is_window check here, unlike WM_CLOSE in send_message: the core's error for a missing
    // window is meant to reach the caller.
    api("PostMessage", [h] { winshim::close_window(h); });
    return py::none();
}

py::object make_buffer(long size, long address) {
    if (address != 0)
        kit::raise(PyExc_NotImplementedError, "PyMakeBuffer: wrapping a raw address is not carried out by the stand-in");
    if (size < 0) kit::raise(PyExc_ValueError, "PyMakeBuffer: the size must not be negative");
    py::object bytes = py::reinterpret_steal<py::object>(PyByteArray_FromStringAndSize(nullptr, size));
    if (!bytes) throw py::error_already_set();
    // A byte array created from a null pointer has uninitialised contents, hence the explicit
    // clearing.
    std::memset(PyByteArray_AsString(bytes.ptr()), 0, static_cast<std::size_t>(size));
    // The view holds its own reference to the byte array, so the memory outlives this function,
    // and the array cannot be resized while the view exists. Its items are single bytes, so
    // get_text fills it with UTF-16: n characters of one unit each need 2n + 2 bytes.
    return py::reinterpret_steal<py::object>(PyMemoryView_FromObject(bytes.ptr()));
}

}  // namespace

PYBIND11_MODULE(win32gui, m) {
    m.doc() = "Stand-in for pywin32's win32gui on X11. Window handles are X window ids.";

    m.def("EnumWindows", &enum_windows, "EnumWindows(callback, extra): callback(hwnd, extra) for every top-level "
                                        "window, top of the stack first.");
    m.def("EnumChildWindows", &enum_child_windows,
          "EnumChildWindows(hwnd, callback, extra): callback(hwnd, extra) for every descendant, depth first; "
          "for hwnd 0, for every top-level window as EnumWindows.");
    m.def("FindWindow", &find_window, "FindWindow(className, windowName) -> hwnd, 0 when none matches.");
    m.def("GetDesktopWindow", [] { return api("GetDesktopWindow", [] { return winshim::desktop_window(); }); },
          "GetDesktopWindow() -> the root window.");
    m.def("GetForegroundWindow", [] { return api("GetForegroundWindow", [] { return winshim::foreground_window(); }); },
          "GetForegroundWindow() -> the active window, 0 when none.");
    m.def("IsWindow", [](py::handle hwnd) {
        Handle h = to_handle(hwnd);
        return api("IsWindow", [h] { return winshim::is_window(h) ? 1 : 0; });
    }, "IsWindow(hwnd) -> 1 when the handle names a window, else 0.");
    m.def("GetWindowText", [](py::handle hwnd) {
        Handle h = to_handle(hwnd);
        // The core call yields a plain std::string without the interpreter's lock; decoding
        // follows once `api` has taken the lock back.
        return decode(api("GetWindowText", [h] { return winshim::window_text(h); }));
    }, "GetWindowText(hwnd) -> the title (a control's text); \"\" for a window that is gone.");
    m.def("GetClassName", [](py::handle hwnd) {
        Handle h = to_handle(hwnd);
        return decode(api("GetClassName", [h] { return winshim::class_name(h); }));
    }, "GetClassName(hwnd) -> the WM_CLASS class (a control's class).");
    m.def("GetWindowRect", [](py::handle hwnd) {
        Handle h = to_handle(hwnd);
        // A render handle lies outside the range of X ids, so the core has no window to measure
        // for it and the choice must come before the core is asked.
        auto r = winshim::chrome::is_render_handle(h) ? winshim::chrome::render_window_rect(h)
                                                       : api("GetWindowRect", [h] { return winshim::window_rect(h); });
        return py::make_tuple(r.left, r.top, r.right, r.bottom);
    }, "GetWindowRect(hwnd) -> (left, top, right, bottom) of the outer frame in screen pixels.");
    m.def("SetForegroundWindow", [](py::handle hwnd) {
        Handle h = to_handle(hwnd);
        api("SetForegroundWindow", [h] { winshim::set_foreground_window(h); });
    }, "SetForegroundWindow(hwnd): the window is active when the call returns.");
    m.def("ShowWindow", [](py::handle hwnd, py::handle cmd_show) {
        Handle h = to_handle(hwnd);
        // Converted out here because it can raise a Python exception, which the body of `api` must
        // not do without the lock.
        int command = winshim::to_int(cmd_show);
        return api("ShowWindow", [h, command] { return winshim::show_window(h, command) ? 1 : 0; });
    }, "ShowWindow(hwnd, cmdShow) -> 1 when the window was visible before; the new state holds on return.");
    m.def("SetWindowPos", [](py::handle hwnd, py::handle after, py::handle x, py::handle y, py::handle cx,
                             py::handle cy, py::handle flags) {
        Handle h = to_handle(hwnd);
        // None counts as 0, the value of HWND_TOP.
        long insert_after = after.is_none() ? 0 : py::cast<long>(after);
        // A braced list is evaluated from left to right, so the first bad argument is the one
        // reported, and all of them are checked before the window is touched.
        int values[] = {winshim::to_int(x), winshim::to_int(y), winshim::to_int(cx), winshim::to_int(cy),
                        winshim::to_int(flags)};
        api("SetWindowPos", [&] {
            winshim::set_window_pos(h, insert_after, values[0], values[1], values[2], values[3],
                                    static_cast<unsigned>(values[4]));
        });
    }, "SetWindowPos(hwnd, hWndInsertAfter, x, y, cx, cy, flags): the outer frame is there on return.");
    m.def("SendMessage", &send_message, py::arg("hwnd"), py::arg("message"), py::arg("wparam") = py::none(),
          py::arg("lparam") = py::none(), "SendMessage(hwnd, message, wparam=None, lparam=None) -> the answer.");
    m.def("PostMessage", &post_message, py::arg("hwnd"), py::arg("message"), py::arg("wparam") = py::none(),
          py::arg("lparam") = py::none(), "PostMessage(hwnd, message, wparam=None, lparam=None): WM_CLOSE only.");
    // Not pywin32's: the stand-in's count of X round trips, read by the benchmarks.
    m.def("_round_trips", [] { return winshim::round_trips(); });
    m.def("PyMakeBuffer", &make_buffer, py::arg("size"), py::arg("address") = 0,
          "PyMakeBuffer(size) -> a writable, zero-filled memoryview of `size` bytes.");
}
