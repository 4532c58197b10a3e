// Stand-in for pywin32's win32gui on X11: windows, their texts, geometry, show state, foreground
// and the few messages the robot modules send.
#include <cstring>

#include "chrome_gui.hpp"
#include "shim.hpp"

namespace py = pybind11;
using kit::arg;
using winshim::api;
using winshim::Handle;
using winshim::handle;
using winshim::integer;

namespace {

using namespace winshim::con;

// X texts are UTF-8 by convention only; a window's text that is not reads with U+FFFD, as the
// UTF-16 encodings of WM_GETTEXT need.
py::str decode(const std::string& utf8) { return kit::from_utf8(utf8, "replace"); }

// Calls a Python enumeration callback the way pywin32 does: None or a true value goes on, a false
// one stops, an exception ends the enumeration with that exception.
bool visit(py::handle callback, Handle h, py::handle extra) {
    py::object result = callback(h, extra);
    if (result.is_none()) return true;
    return kit::checked_number(PyLong_AsLong(result.ptr())) != 0;
}

py::object enum_windows(kit::Call& c) {
    py::object callback = c["callback"], extra = c["extra"];
    auto windows = api(c, "EnumWindows", [] { return winshim::top_level_windows(); });
    for (Handle h : windows) {
        // pywin32 reports a callback's "stop" as a failed EnumWindows with error 0.
        if (!visit(callback, h, extra)) winshim::raise_win_error(c, 0, "EnumWindows");
    }
    return py::none();
}

py::object enum_child_windows(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    py::object callback = c["callback"], extra = c["extra"];
    auto windows = api(c, "EnumChildWindows", [h] { return winshim::child_windows(h); });
    winshim::chrome::add_render_window(h, windows);
    for (Handle child : windows)
        if (!visit(callback, child, extra)) break;
    return py::none();
}

// FindWindow compares without regard to letter case.
py::object folded(py::handle text) { return text.attr("casefold")(); }

// A FindWindow criterion: the argument folded, or an empty handle for None (any window).
py::object criterion(kit::Call& c, const char* name) {
    py::object value = c[name];
    if (value.is_none()) return py::object();
    if (!PyUnicode_Check(value.ptr())) winshim::wrong_type(c, name, "str or None", value);
    return folded(value);
}

py::object find_window(kit::Call& c) {
    py::object want_class = criterion(c, "className");
    py::object want_title = criterion(c, "windowName");
    // One read of every window's class and title; the comparisons stop at the first match.
    auto [windows, names] = api(c, "FindWindow", [] {
        auto found = winshim::top_level_windows();
        return std::pair{found, winshim::names_of(found)};
    });
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (want_class && !folded(decode(names[i].class_name)).equal(want_class)) continue;
        if (want_title && !folded(decode(names[i].text)).equal(want_title)) continue;
        return py::int_(windows[i]);
    }
    return py::int_(0);
}

py::object get_desktop_window(kit::Call& c) {
    return py::int_(api(c, "GetDesktopWindow", [] { return winshim::desktop_window(); }));
}

py::object get_foreground_window(kit::Call& c) {
    return py::int_(api(c, "GetForegroundWindow", [] { return winshim::foreground_window(); }));
}

py::object is_window(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    return py::int_(api(c, "IsWindow", [h] { return winshim::is_window(h) ? 1 : 0; }));
}

py::object get_window_text(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    return decode(api(c, "GetWindowText", [h] { return winshim::window_text(h); }));
}

py::object get_class_name(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    return decode(api(c, "GetClassName", [h] { return winshim::class_name(h); }));
}

py::object get_window_rect(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    // The core answers for windows X does not have (a browser's page area) through their provider.
    auto r = api(c, "GetWindowRect", [h] { return winshim::window_rect(h); });
    return py::make_tuple(r.left, r.top, r.right, r.bottom);
}

py::object set_foreground_window(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    api(c, "SetForegroundWindow", [h] { winshim::set_foreground_window(h); });
    return py::none();
}

py::object show_window(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    int command = integer<int>(c, "cmdShow");
    return py::int_(api(c, "ShowWindow", [h, command] { return winshim::show_window(h, command) ? 1 : 0; }));
}

py::object set_window_pos(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    long insert_after = winshim::integer_or_none<long>(c, "hWndInsertAfter");
    int x = integer<int>(c, "x"), y = integer<int>(c, "y"), cx = integer<int>(c, "cx"), cy = integer<int>(c, "cy");
    auto flags = static_cast<unsigned>(integer<int>(c, "flags"));
    api(c, "SetWindowPos", [=] { winshim::set_window_pos(h, insert_after, x, y, cx, cy, flags); });
    return py::none();
}

// WM_GETTEXT into a writable buffer: a buffer of 4-byte items (ctypes' wide characters here) gets
// UTF-32, any other one UTF-16 as on Windows. At most `capacity` characters, the NUL included.
long get_text(const std::string& text, long capacity, py::handle target) {
    if (PyLong_Check(target.ptr()))
        kit::raise(PyExc_NotImplementedError, kit::text("SendMessage: WM_GETTEXT into a raw address is not carried "
                                                        "out by the stand-in; pass a writable buffer (PyMakeBuffer, "
                                                        "ctypes)"));
    Py_buffer view;
    kit::checked(PyObject_GetBuffer(target.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    auto copy = [&]() -> long {
        std::size_t unit = view.itemsize == 4 ? 4 : 2;
        long room = std::min<long>(capacity, static_cast<long>(static_cast<std::size_t>(view.len) / unit));
        if (room <= 0) return 0;
        py::bytes encoded = decode(text).attr("encode")(unit == 4 ? "utf-32-le" : "utf-16-le");
        std::string units = encoded;
        long count = std::min<long>(static_cast<long>(units.size() / unit), room - 1);
        auto* out = static_cast<char*>(view.buf);
        std::memcpy(out, units.data(), static_cast<std::size_t>(count) * unit);
        std::memset(out + static_cast<std::size_t>(count) * unit, 0, unit);
        return count;
    };
    return kit::finally(copy, [&] { PyBuffer_Release(&view); });
}

// Counts UTF-16 units without the NUL, so a character above U+FFFF counts as two. To fetch a text
// of length 2 whole, WM_GETTEXT needs a capacity of 3.
long text_length(const std::string& text) {
    py::bytes encoded = decode(text).attr("encode")("utf-16-le");
    return static_cast<long>(std::string(encoded).size() / 2);
}

[[noreturn]] void unsupported_message(const char* function, long message) {
    kit::raise(PyExc_NotImplementedError, kit::text(function, ": the message ", std::to_string(message),
                                                    " is not one the stand-in carries out (WM_SETTEXT, WM_GETTEXT, "
                                                    "WM_GETTEXTLENGTH, WM_CLOSE, BM_CLICK)"));
}

// A message's wparam or lparam as pywin32 takes one: an integer within a C long (LPARAM's range
// here), None for 0, or an object the message reads (a text, a buffer); never a float. Checked
// for every message, as pywin32 parses them before it looks at the message.
py::object message_param(kit::Call& c, const char* name) {
    py::object value = c[name];
    if (PyFloat_Check(value.ptr())) winshim::wrong_type(c, name, "int, str, a buffer or None", value);
    if (PyIndex_Check(value.ptr())) integer<long>(c, name, value);
    return value;
}

std::string window_text(kit::Call& c, Handle h) {
    return api(c, "SendMessage", [h] { return winshim::window_text(h); });
}

bool window_exists(kit::Call& c, Handle h) {
    return api(c, "SendMessage", [h] { return winshim::is_window(h); });
}

// SendMessage returns what the window answers; a window that is gone answers 0, as on Windows.
py::object send_message(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    long message = integer<long>(c, "message");
    message_param(c, "wparam");
    py::object lparam = message_param(c, "lparam");
    switch (message) {
        case WM_GETTEXTLENGTH: return py::int_(window_exists(c, h) ? text_length(window_text(c, h)) : 0);
        case WM_GETTEXT: {
            long capacity = winshim::integer_or_none<long>(c, "wparam");
            if (!window_exists(c, h)) return py::int_(0);
            return py::int_(get_text(window_text(c, h), capacity, lparam));
        }
        case WM_SETTEXT: {
            std::string text = lparam.is_none() ? std::string() : winshim::text_arg(c, "lparam", lparam, "str or None");
            return py::int_(api(c, "SendMessage", [h, &text] { return winshim::set_window_text(h, text); }) ? 1 : 0);
        }
        case WM_CLOSE:
            api(c, "SendMessage", [h] {
                if (winshim::is_window(h)) winshim::close_window(h);
            });
            return py::int_(0);
        case BM_CLICK: api(c, "SendMessage", [h] { winshim::click_button(h); }); return py::int_(0);
        default: unsupported_message("SendMessage", message);
    }
}

// PostMessage queues and returns; only a window that is gone makes it fail.
py::object post_message(kit::Call& c) {
    Handle h = handle(c, "hwnd");
    long message = integer<long>(c, "message");
    message_param(c, "wparam");
    message_param(c, "lparam");
    if (message != WM_CLOSE) unsupported_message("PostMessage", message);
    api(c, "PostMessage", [h] { winshim::close_window(h); });
    return py::none();
}

py::object make_buffer(kit::Call& c) {
    long size = integer<long>(c, "size");
    long address = integer<long>(c, "address");
    if (address != 0)
        kit::raise(PyExc_NotImplementedError,
                   kit::text("PyMakeBuffer: wrapping a raw address is not carried out by the stand-in"));
    if (size < 0) kit::raise(PyExc_ValueError, kit::text("PyMakeBuffer: the size must not be negative"));
    py::object bytes = kit::checked(PyByteArray_FromStringAndSize(nullptr, size));
    std::memset(PyByteArray_AsString(bytes.ptr()), 0, static_cast<std::size_t>(size));
    return kit::checked(PyMemoryView_FromObject(bytes.ptr()));
}

// Not pywin32's: the stand-in's count of X round trips, read by the benchmarks.
py::object round_trips(kit::Call&) { return py::int_(winshim::round_trips()); }

}  // namespace

PYBIND11_MODULE(win32gui, m) {
    m.doc() = "Stand-in for pywin32's win32gui on X11. Window handles are X window ids.";
    kit::bind_imports(m, {winshim::kErrorImport});
    using winshim::def;
    def(m, "EnumWindows", {arg("callback"), arg("extra")}, enum_windows,
        "EnumWindows(callback, extra): callback(hwnd, extra) for every top-level window, top of the stack first.");
    def(m, "EnumChildWindows", {arg("hwnd"), arg("callback"), arg("extra")}, enum_child_windows,
        "EnumChildWindows(hwnd, callback, extra): callback(hwnd, extra) for every descendant, depth first; "
        "for hwnd 0, for every top-level window as EnumWindows.");
    def(m, "FindWindow", {arg("className"), arg("windowName")}, find_window,
        "FindWindow(className, windowName) -> hwnd, 0 when none matches.");
    def(m, "GetDesktopWindow", {}, get_desktop_window, "GetDesktopWindow() -> the root window.");
    def(m, "GetForegroundWindow", {}, get_foreground_window,
        "GetForegroundWindow() -> the active window, 0 when none.");
    def(m, "IsWindow", {arg("hwnd")}, is_window, "IsWindow(hwnd) -> 1 when the handle names a window, else 0.");
    def(m, "GetWindowText", {arg("hwnd")}, get_window_text,
        "GetWindowText(hwnd) -> the title (a control's text); \"\" for a window that is gone.");
    def(m, "GetClassName", {arg("hwnd")}, get_class_name,
        "GetClassName(hwnd) -> the WM_CLASS class (a control's class).");
    def(m, "GetWindowRect", {arg("hwnd")}, get_window_rect,
        "GetWindowRect(hwnd) -> (left, top, right, bottom) of the outer frame in screen pixels.");
    def(m, "SetForegroundWindow", {arg("hwnd")}, set_foreground_window,
        "SetForegroundWindow(hwnd): the window is active when the call returns.");
    def(m, "ShowWindow", {arg("hwnd"), arg("cmdShow")}, show_window,
        "ShowWindow(hwnd, cmdShow) -> 1 when the window was visible before; the new state holds on return.");
    def(m, "SetWindowPos",
        {arg("hwnd"), arg("hWndInsertAfter"), arg("x"), arg("y"), arg("cx"), arg("cy"), arg("flags")}, set_window_pos,
        "SetWindowPos(hwnd, hWndInsertAfter, x, y, cx, cy, flags): the outer frame is there on return.");
    py::none none;
    def(m, "SendMessage", {arg("hwnd"), arg("message"), arg("wparam").def(none), arg("lparam").def(none)}, send_message,
        "SendMessage(hwnd, message, wparam=None, lparam=None) -> the answer.");
    def(m, "PostMessage", {arg("hwnd"), arg("message"), arg("wparam").def(none), arg("lparam").def(none)}, post_message,
        "PostMessage(hwnd, message, wparam=None, lparam=None): WM_CLOSE only.");
    def(m, "_round_trips", {}, round_trips, nullptr);
    def(m, "PyMakeBuffer", {arg("size"), arg("address").def(0)}, make_buffer,
        "PyMakeBuffer(size) -> a writable, zero-filled memoryview of `size` bytes.");
}
