// The form dialog: one control per editor of a settings mapping, read back into a result mapping
// by the confirm button or by the time-out.
#include "dialog.hpp"
#include "watch.hpp"

namespace dialog {

namespace {

using kit::arg;
using namespace pybind11::literals;

constexpr const char* kClassDoc =
    "\n    自定义对话框，根据设置中的编辑器列表生成表单控件，确认后按控件标签返回用户输入\n"
    "    ";
constexpr const char* kInitDoc =
    "\n        初始化自定义对话框\n"
    "        :param root: 父窗口（tkinter窗口）\n"
    "        :param settings: 对话框设置，包含dialog_title、default_btn、timeout和settings.editors\n"
    "        ";
constexpr const char* kShowDoc =
    "\n        显示对话框，直到对话框关闭\n"
    "        :return: 结果字典，键为控件标签，值为控件内容\n"
    "        ";
constexpr const char* kOnConfirmDoc =
    "\n        读取所有控件的内容到结果字典，并关闭对话框\n"
    "        :return:\n"
    "        ";
constexpr const char* kTimeoutWatchdogDoc =
    "\n        超时处理：对话框仍未关闭时，标记为超时并自动确认\n"
    "        :return:\n"
    "        ";
constexpr const char* kCreateControlDoc =
    "\n        根据编辑器设置创建控件\n"
    "        :param parent: 父容器\n"
    "        :param editor: 编辑器设置，包含type、label、value、nullText、options、kind\n"
    "        :return: 创建的控件\n"
    "        ";
constexpr const char* kShowCustomDialogDoc =
    "\n    显示自定义对话框\n"
    "    :param settings: 对话框设置，例如：\n"
    "    {\n"
    "        \"dialog_title\": \"标题\",\n"
    "        \"default_btn\": \"确定\",\n"
    "        \"timeout\": -1,\n"
    "        \"settings\": {\n"
    "            \"editors\": [\n"
    "                {\"type\": \"TextBox\", \"label\": \"姓名\", \"value\": \"\", \"nullText\": \"请输入姓名\"},\n"
    "                {\"type\": \"Select\", \"label\": \"城市\", \"value\": \"bj\",\n"
    "                 \"options\": [{\"display\": \"北京\", \"value\": \"bj\"}, {\"display\": \"上海\", \"value\": \"sh\"}]},\n"
    "                {\"type\": \"File\", \"label\": \"文件\", \"kind\": \"OpenFile\"}\n"
    "            ]\n"
    "        }\n"
    "    }\n"
    "    控件类型：TextBox、Password、TextArea、Number、CheckBox、Select、Date、File\n"
    "    :return: 结果字典，键为控件标签，值为控件内容；超时自动确认\n"
    "    ";

// Python equality, so a type of None or a non-text value simply matches nothing instead of
// raising.
bool is(py::handle value, const char* text) { return py::reinterpret_borrow<py::object>(value).equal(py::str(text)); }

// The first true one of `value` and `fallback`, else the empty text.
py::object first_true(py::handle value, py::handle fallback) {
    // Truth is Python's: None, "" and 0 are all passed over. With value "" and fallback "请输入姓名"
    // the result is "请输入姓名".
    if (kit::truthy(value)) return py::reinterpret_borrow<py::object>(value);
    if (kit::truthy(fallback)) return py::reinterpret_borrow<py::object>(fallback);
    return py::str("");
}

// Three cases count as gone: no window made yet (None, as `init` leaves it), a destroyed window
// whose application still runs (`winfo_exists` answers 0), and an application that is itself
// destroyed, where the question raises TclError.
bool window_exists(kit::Call& c, py::handle window) {
    if (window.is_none()) return false;
    return kit::except(
        c.global("tk").attr("TclError"), [&] { return kit::truthy(window.attr("winfo_exists")()); },
        [] { return false; });
}

// ---- construction ----

py::object init(kit::Call& c) {
    py::object self = c.self();
    py::object settings = c["settings"];
    self.attr("root") = c["root"];
    self.attr("settings") = settings;
    // One dict for the whole life of the object: `on_confirm` fills it and `show` returns it. It
    // stays empty when the window is closed without confirming.
    self.attr("result") = py::dict();
    self.attr("dialog") = py::none();
    // The default of -1 means no time-out, since `build_form` sets a timer only from 0 upwards.
    self.attr("timeout") = settings.attr("get")("timeout", -1);
    self.attr("default_btn") = settings.attr("get")("default_btn", py::none());
    self.attr("timed_out") = false;
    return py::none();
}

// ---- the form ----

// The confirm button's command and the time-out's callback, as Tk runs them: Tk would only report
// an error of theirs and leave the form up, its caller waiting for ever (the time-out failing the
// same way). Instead the error ends the form, kept in `failure` for `show` to raise. The method is
// looked up at each call, so a subclass's override is the one run.
py::object run_guarded(kit::Call& c) {
    py::tuple state = c.closure();  // (self, method name, failure)
    py::object self = state[0];
    // Only Exception and its subclasses are caught here; KeyboardInterrupt and SystemExit are not
    // among them.
    kit::except(
        PyExc_Exception, [&] { self.attr(state[1])(); },
        [&](py::error_already_set& e) {
            // Stored before the destroy, because destroying the window is what ends the wait in
            // `show`, which then looks into this list.
            state[2].attr("append")(e.value());
            // The method may have destroyed the window before it failed, so a window already gone
            // must be accepted here.
            destroy_quietly(c, self.attr("dialog"));
        });
    return py::none();
}

// Both callbacks of a form get the same `failure` list, so `show` finds an error there whichever
// of them failed. The closure also keeps `self` and the list alive for as long as Tk holds the
// command.
py::object guarded(py::module_& m, py::handle self, const char* method, py::handle failure) {
    return kit::function(m, std::string("CustomDialog.show.<locals>.") + method, {}, run_guarded, nullptr, py::object(),
                         py::make_tuple(self, method, failure));
}

// Show steps 1 to 6: the form window, its controls, the confirm button and the time-out.
void build_form(py::module_& m, kit::Call& c, py::handle self, py::handle dialog, py::handle failure) {
    py::object tk = c.global("tk");
    py::object settings = self.attr("settings");
    dialog.attr("title")(settings.attr("get")("dialog_title", ""));
    dialog.attr("grab_set")();
    py::list controls;
    // The attribute and the local name are the same Python list, so the appends below are what
    // `on_confirm` later walks. A new list for each form keeps controls of an earlier, destroyed
    // window out of the reading.
    self.attr("controls") = controls;
    py::object frame = tk.attr("Frame")(dialog);
    frame.attr("pack")("padx"_a = 10, "pady"_a = 10);
    // The editors sit one level down, at settings["settings"]["editors"]. If either key is absent
    // the form has just its confirm button.
    py::object editors = settings.attr("get")("settings", py::dict()).attr("get")("editors", py::list());
    for (py::handle editor : editors) {
        // Called through the attribute, so a subclass can supply its own controls. The editor is
        // stored beside its control because the reading needs its label and type again.
        py::object control = self.attr("_create_control")(frame, editor);
        controls.append(py::make_tuple(editor, control));
    }
    py::object default_btn = self.attr("default_btn");
    py::object caption = kit::truthy(default_btn) ? default_btn : py::str("确定");
    tk.attr("Button")(dialog, "text"_a = caption, "command"_a = guarded(m, self, "_on_confirm", failure))
        .attr("pack")("pady"_a = 5);
    py::object timeout = self.attr("timeout");
    // 0 does set a timer, which fires as soon as events are processed; -1 sets none. A time-out of
    // 1.5 becomes 1500 ms. An explicit None fails this comparison with a TypeError, and `show`
    // then destroys the window.
    if (timeout >= py::int_(0))
        dialog.attr("after")(timer_ms(c, timeout), guarded(m, self, "_timeout_watchdog", failure));
}

py::object show(kit::Call& c) {
    py::module_ m = module_of(c);
    py::object self = c.self();
    py::object root = self.attr("root");
    xserver::usable(c, root);
    py::object dialog = c.global("tk").attr("Toplevel")(root);
    // Set before any callback can run: confirming, the time-out and the error path all find the
    // window through this attribute.
    self.attr("dialog") = dialog;
    destroying_on_error(c, dialog, [&]() -> py::object {
        py::list failure;
        build_form(m, c, self, dialog, failure);
        // Blocks here while Tk handles events, until the dialog is destroyed, whether by
        // confirming, by the time-out, by the title bar or by a failed callback.
        xserver::watched(m, c, dialog, false, [&] { root.attr("wait_window")(dialog); });
        // Raised outside Tk's callback, so the error reaches the caller of `show` instead of Tk's
        // own error report.
        if (!failure.empty()) kit::raise_object(failure[0]);
        return py::none();
    });
    return self.attr("result");
}

py::object on_confirm(kit::Call& c) {
    py::object self = c.self();
    py::object result = self.attr("result");
    for (py::handle pair : self.attr("controls")) {
        py::object editor = pair[py::int_(0)];
        py::object control = pair[py::int_(1)];
        py::object key;
        // A label that is present is used as it is, even when empty. Without one the key is
        // "field_" plus the control's id, which is distinct because the list keeps every control
        // alive.
        if (kit::contains(editor, py::str("label")))
            key = editor.attr("get")("label");
        else
            key = py::str("field_") + py::str(c.global("id")(control));
        py::object type = editor.attr("get")("type");
        // Stays None for a type that matches no branch, so such an editor still has its key in the
        // result.
        py::object value = py::none();
        if (is(type, "TextBox") || is(type, "Password") || is(type, "Date") || is(type, "File") || is(type, "Select")) {
            // For a Select this is the text shown, not the option's value: with "bj" preset and
            // left alone, the result holds "北京".
            value = control.attr("get")();
        } else if (is(type, "TextArea")) {
            value = control.attr("get")("1.0", "end-1c");
        } else if (is(type, "Number")) {
            // "12" gives 12.0; an empty field or "abc" gives None, and the form still closes.
            value = kit::except(
                PyExc_ValueError, [&] { return c.global("float")(control.attr("get")()); }, [] { return py::none(); });
        } else if (is(type, "CheckBox")) {
            value = py::bool_(kit::truthy(control.attr("var").attr("get")()));
        }
        // Two editors with the same label share one key, and the later one in form order wins.
        result[key] = value;
    }
    // Last, because the controls die with the window and could not be read afterwards. This ends
    // the wait in `show`; if a reading above raises, `run_guarded` destroys the window instead.
    self.attr("dialog").attr("destroy")();
    return py::none();
}

py::object timeout_watchdog(kit::Call& c) {
    py::object self = c.self();
    // The timer is not cancelled on confirming, so under a root that lives on it can fire after
    // the form has closed. The check then keeps the controls from being read a second time.
    if (window_exists(c, self.attr("dialog"))) {
        // Set before confirming, so an override of `_on_confirm` can already see it.
        // `show_custom_dialog` returns just the result, which does not carry this flag.
        self.attr("timed_out") = true;
        self.attr("_on_confirm")();
    }
    return py::none();
}

// ---- controls ----

// What every control builder reads of its editor.
struct Editor {
    // A reference, so an Editor must not outlive the call; `create_control` keeps it on its stack
    // and the builders use it before returning.
    kit::Call& c;
    // `create_control` fills these by position, and all seven have the same type: a changed order
    // would still compile and mix up the values.
    py::object tk, parent, editor, type, label, value, null_text;

    // The editor's value as text, the empty text for a false one.
    py::object value_text() const { return kit::truthy(value) ? py::str(value) : py::object(py::str("")); }
};

py::object entry(const Editor& e, py::handle text, bool hidden) {
    // The mask changes only what is drawn; `get` still returns the real text.
    py::object control = hidden ? e.tk.attr("Entry")(e.parent, "show"_a = "*") : e.tk.attr("Entry")(e.parent);
    control.attr("insert")(0, text);
    control.attr("pack")("fill"_a = "x");
    return control;
}

py::object text_box(const Editor& e) { return entry(e, first_true(e.value_text(), e.null_text), false); }

py::object password(const Editor& e) { return entry(e, first_true(e.value_text(), e.null_text), true); }

// nullText is not used for this type. A field left empty reads back as None.
py::object number(const Editor& e) { return entry(e, e.value_text(), false); }

py::object date(const Editor& e) {
    // A given value goes in without any check of its format, and the reading returns the text as
    // it then stands. Without one the field starts at today's date as year-month-day.
    if (kit::truthy(e.value)) return entry(e, e.value, false);
    return entry(e, e.c.global("datetime").attr("date").attr("today")().attr("strftime")("%Y-%m-%d"), false);
}

py::object text_area(const Editor& e) {
    py::object control = e.tk.attr("Text")(e.parent, "height"_a = 5);
    control.attr("insert")("1.0", first_true(e.value, e.null_text));
    control.attr("pack")("fill"_a = "x");
    return control;
}

py::object check_box(const Editor& e) {
    // The variable lives in the form's own interpreter, not in whichever Tk is the default root.
    py::object var = e.tk.attr("IntVar")(e.parent, "value"_a = kit::truthy(e.value) ? 1 : 0);
    py::object control = e.tk.attr("Checkbutton")(e.parent, "text"_a = e.label, "variable"_a = var);
    // Keeps the variable alive: tkinter unsets the Tcl variable when its Python object is
    // collected. `on_confirm` also reads the state through this attribute.
    control.attr("var") = var;
    control.attr("pack")("anchor"_a = "w");
    return control;
}

py::object select(const Editor& e) {
    py::list displays;
    py::dict values_by_display;
    for (py::handle option : e.editor.attr("get")("options", py::list())) {
        // Both keys are required: an option without "display" or "value" raises KeyError, and the
        // form is not shown.
        py::object display = option[py::str("display")];
        displays.append(display);
        values_by_display[display] = option[py::str("value")];
    }
    py::object control = e.c.global("ttk").attr("Combobox")(e.parent, "values"_a = displays);
    if (kit::truthy(e.value)) {
        // Looks up the display text for the preset value: "bj" selects "北京". There is no break, so
        // when several options share the value the last one stays selected; with no match the box
        // starts empty.
        for (auto item : values_by_display)
            if (py::reinterpret_borrow<py::object>(item.second).equal(e.value)) control.attr("set")(item.first);
    }
    control.attr("pack")("fill"_a = "x");
    return control;
}

// The "浏览" command of a File editor: the chooser's answer replaces the entry's text.
py::object browse(kit::Call& c) {
    py::tuple state = c.closure();  // (editor, entry)
    py::object kind = state[0].attr("get")("kind", "OpenFile");
    py::object filedialog = c.global("filedialog");
    // Stays empty for a kind that matches none of the three: no chooser opens and the entry is
    // cleared.
    py::object path = py::str("");
    if (is(kind, "OpenFile"))
        path = filedialog.attr("askopenfilename")();
    else if (is(kind, "SaveFile"))
        path = filedialog.attr("asksaveasfilename")();
    else if (is(kind, "SelectFolder"))
        path = filedialog.attr("askdirectory")();
    py::object entry = state[1];
    entry.attr("delete")(0, "end");
    entry.attr("insert")(0, path);
    return py::none();
}

py::object file(const Editor& e) {
    py::object control = entry(e, first_true(e.null_text, py::str("")), false);
    // The module comes from the closure of `_create_control`, which is why `init_form` must
    // register that method with `m` as its closure.
    py::module_ m = module_of(e.c);
    // Not wrapped by `guarded`: an error in the chooser is left to Tk to report, and the form
    // stays open.
    py::object command = kit::function(m, "CustomDialog._create_control.<locals>.browse", {}, browse, nullptr,
                                       py::object(), py::make_tuple(e.editor, control));
    e.tk.attr("Button")(e.parent, "text"_a = "浏览", "command"_a = command).attr("pack")("anchor"_a = "e");
    // The entry, not the button, is the control, since `on_confirm` reads the path with `get`.
    return control;
}

// An unknown type shows a notice in the form rather than failing it. The label has no `get`, but
// no branch of `on_confirm` matches the type, so its value is None.
py::object unknown(const Editor& e) {
    py::object label = e.tk.attr("Label")(e.parent, "text"_a = py::str("未知控件类型: ") + py::str(e.type));
    label.attr("pack")("anchor"_a = "w");
    return label;
}

struct Builder {
    const char* type;
    py::object (*build)(const Editor&);
};

// The names must agree with those compared in `on_confirm`. A type added here alone would show its
// control but always give None.
constexpr Builder kBuilders[] = {
    {"TextBox", text_box},   {"Password", password},  {"Number", number}, {"Date", date},
    {"TextArea", text_area}, {"CheckBox", check_box}, {"Select", select}, {"File", file},
};

py::object create_control(kit::Call& c) {
    py::object editor = c["editor"];
    Editor e{c,
             c.global("tk"),
             c["parent"],
             editor,
             editor.attr("get")("type"),
             editor.attr("get")("label", ""),
             editor.attr("get")("value"),
             editor.attr("get")("nullText", "")};
    // Packed before the control, so it stands above it. A CheckBox shows the same text again
    // beside its box.
    if (kit::truthy(e.label)) e.tk.attr("Label")(e.parent, "text"_a = e.label).attr("pack")("anchor"_a = "w");
    for (const Builder& builder : kBuilders)
        if (is(e.type, builder.type)) return builder.build(e);
    return unknown(e);
}

py::object show_custom_dialog(kit::Call& c) {
    py::object root = xserver::new_root(c);
    return destroying_on_error(c, root, [&]() -> py::object {
        // Hides the empty root, leaving the form as the one visible window.
        root.attr("withdraw")();
        py::object result = c.global("CustomDialog")(root, c["settings"]).attr("show")();
        // The result is a plain dict of values already read, so it outlives the windows. On an
        // error `destroying_on_error` destroys the root instead.
        destroy_quietly(c, root);
        return result;
    });
}

}  // namespace

void init_form(py::module_& m) {
    kit::ClassBuilder cls(m, "CustomDialog");
    cls.doc(kClassDoc);
    cls.def("__init__", {arg("self"), arg("root"), arg("settings")}, init, kInitDoc);
    // These two make callbacks of the module, which rides in their closure.
    cls.attr("show", kit::function(m, "CustomDialog.show", {arg("self")}, show, kShowDoc, py::object(), m));
    cls.def("_on_confirm", {arg("self")}, on_confirm, kOnConfirmDoc);
    cls.def("_timeout_watchdog", {arg("self")}, timeout_watchdog, kTimeoutWatchdogDoc);
    cls.attr("_create_control",
             kit::function(m, "CustomDialog._create_control", {arg("self"), arg("parent"), arg("editor")},
                           create_control, kCreateControlDoc, py::object(), m));
    m.attr("CustomDialog") = cls.build();
    m.attr("show_custom_dialog") =
        kit::function(m, "show_custom_dialog", {arg("settings")}, show_custom_dialog, kShowCustomDialogDoc);
}

}  // namespace dialog
