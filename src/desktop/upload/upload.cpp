// Filling and confirming a file-open dialog that is already on the screen, through the window
// messages of its Edit and Button controls.
#include "kit.hpp"

namespace py = pybind11;
using kit::arg;

namespace {

constexpr const char* kModuleDoc = "\n处理上传文件对话框\n";

py::object gui(kit::Call& c, const char* name) { return c.global("win32gui").attr(name); }
py::object con(kit::Call& c, const char* name) { return c.global("win32con").attr(name); }

py::object find_window_by_title(kit::Call& c) { return gui(c, "FindWindow")(py::none(), c["title"]); }

// The step EnumChildWindows calls for each descendant; it closes over the control table it fills.
py::object collect_control(kit::Call& c) {
    py::object table = c.closure();
    py::object hwnd = c["hwnd"];
    py::object class_name = gui(c, "GetClassName")(hwnd).attr("lower")();
    if (kit::contains(table, class_name)) table[class_name].attr("append")(hwnd);
    return py::bool_(true);
}

// Closes over the module, which the step it makes belongs to.
py::object enum_child_windows(kit::Call& c) {
    py::module_ m = py::reinterpret_borrow<py::module_>(c.closure());
    py::object step = kit::function(m, "enum_child_windows.<locals>.callback", {arg("hwnd"), arg("param")},
                                    collect_control, nullptr, py::object(), c["result"]);
    gui(c, "EnumChildWindows")(c["hwnd"], step, py::none());
    return py::none();
}

py::object get_edit_text(kit::Call& c) {
    py::object hwnd = c["hwnd"];
    py::object send = gui(c, "SendMessage");
    py::object length = send(hwnd, con(c, "WM_GETTEXTLENGTH")) + py::int_(1);
    py::object size = length * py::int_(2);
    py::object buffer = gui(c, "PyMakeBuffer")(size);
    send(hwnd, con(c, "WM_GETTEXT"), length, buffer);
    py::object raw = c.global("bytes")(buffer[py::slice(py::none(), size, py::none())]);
    return raw.attr("decode")("utf-16", "ignore").attr("strip")(py::str("\0", 1));
}

py::object upload_file_dialog(kit::Call& c) {
    py::object hwnd = c.global("find_window_by_title")(c["window_title"]);
    if (!kit::truthy(hwnd)) {
        kit::print(py::str("未找到窗口"));
        return py::none();
    }
    // A fresh table each call, so that no handle outlives the dialog it came from.
    py::dict table;
    table["edit"] = py::list();
    table["button"] = py::list();
    c.global("enum_child_windows")(hwnd, table);

    py::object send = gui(c, "SendMessage");
    // Indexing as Python does: a dialog without an Edit control raises IndexError before any message.
    py::object edit = table[py::str("edit")].attr("__getitem__")(0);
    send(edit, con(c, "WM_SETTEXT"), 0, py::str(c["filepath"]));
    py::str open_caption("打开");
    for (py::handle button : py::iter(table[py::str("button")])) {
        if (kit::contains(gui(c, "GetWindowText")(button), open_caption)) send(button, con(c, "BM_CLICK"), 0, 0);
    }
    return py::none();
}

}  // namespace

PYBIND11_MODULE(upload, m) {
    m.doc() = kModuleDoc;
    kit::bind_imports(m, {{"win32gui", "win32gui", nullptr, kit::Origin::platform},
                          {"win32con", "win32con", nullptr, kit::Origin::platform}});

    m.attr("find_window_by_title") = kit::function(m, "find_window_by_title", {arg("title")}, find_window_by_title);
    m.attr("enum_child_windows") = kit::function(m, "enum_child_windows", {arg("hwnd"), arg("result")},
                                                 enum_child_windows, nullptr, py::object(), m);
    m.attr("get_edit_text") = kit::function(m, "get_edit_text", {arg("hwnd")}, get_edit_text);
    m.attr("upload_file_dialog") =
        kit::function(m, "upload_file_dialog", {arg("filepath"), arg("window_title").def(py::str("打开"))},
                      upload_file_dialog);
}
