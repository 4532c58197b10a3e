// The standard boxes (alert, confirmation), the message box with its button sets and time-out, and
// the declared workbook dialog.
#include "dialog.hpp"
#include "watch.hpp"

#include <utility>
#include <vector>

namespace dialog {

namespace {

using kit::arg;
using namespace pybind11::literals;

constexpr const char* kShowAlertDoc =
    "\n    显示提示框（只有一个确定按钮）\n"
    "    :param message: 提示内容\n"
    "    :param title: 提示框标题，默认为“提示”\n"
    "    :return: None\n"
    "    ";
constexpr const char* kShowConfirmDoc =
    "\n    显示确认框（确定和取消两个按钮）\n"
    "    :param message: 确认内容\n"
    "    :param title: 确认框标题，默认为“请确认”\n"
    "    :return: 点击确定返回True，点击取消或关闭确认框返回False\n"
    "    ";
constexpr const char* kShowMessageBoxDoc =
    "\n    显示消息对话框\n"
    "    :param title: 对话框标题\n"
    "    :param message: 消息内容\n"
    "    :param button: 按钮组合：ok（确定）、okcancel（确定、取消）、yesno（是、否）、"
    "yesnocancel（是、否、取消），其他值不显示按钮\n"
    "    :param timeout: 超时秒数，默认为-1，表示不超时；为0时不显示对话框，直接返回\n"
    "    :param default_button: 超时后返回的值\n"
    "    :return: 点击的按钮对应的值（ok、cancel、yes、no）；超时返回default_button；"
    "timeout为0时返回default_button，default_button为空时返回cancel；关闭对话框返回None\n"
    "    ";
constexpr const char* kShowWorkbookDialogDoc =
    "\n    显示数据表格对话框，标题显示在对话框左上角\n"
    "    :param title: 对话框标题\n"
    "    :param message: 消息内容\n"
    "    :return: 用户的选择，如ok、cancel\n"
    "    ";

// Shared by the message box's window, both frames and the label, so that they look like one
// surface.
constexpr const char* kBackground = "#f8f8f8";

// `caption` is what the user sees and `value` is what show_message_box returns. Both point to
// string literals, so copying a Choice is cheap and the pointers stay valid.
struct Choice {
    const char* caption;
    const char* value;
};

// The buttons of a set, left to right; any other set name has none.
std::vector<Choice> button_set(py::handle button) {
    // Compares with Python equality, so None or a number simply matches no name and ends at the
    // empty set instead of raising.
    auto is = [&](const char* name) { return py::reinterpret_borrow<py::object>(button).equal(py::str(name)); };
    if (is("ok")) return {{"确定", "ok"}};
    if (is("okcancel")) return {{"确定", "ok"}, {"取消", "cancel"}};
    if (is("yesno")) return {{"是", "yes"}, {"否", "no"}};
    if (is("yesnocancel")) return {{"是", "yes"}, {"否", "no"}, {"取消", "cancel"}};
    // A box without buttons can still be closed by its window frame or by the time-out.
    return {};
}

// The standard boxes are tkinter's, on a root it chooses: watched without giving them an owner.
py::object show_alert(kit::Call& c) {
    xserver::watched_box(c, [&] { return c.global("messagebox").attr("showinfo")(c["title"], c["message"]); });
    return py::none();
}

py::object show_confirm(kit::Call& c) {
    return xserver::watched_box(c,
                                [&] { return c.global("messagebox").attr("askokcancel")(c["title"], c["message"]); });
}

py::object show_workbook_dialog(kit::Call&) { return py::none(); }

// A button's command: answers its value and ends the box.
py::object answer_button(py::module_& m, py::handle answer, const char* value, py::handle root) {
    return kit::function(
        m, "show_message_box.<locals>.on_click", {},
        [](kit::Call& c) -> py::object {
            py::tuple state = c.closure();
            py::object slot = state[0];
            slot["value"] = state[1];
            state[2].attr("destroy")();
            return py::none();
        },
        nullptr, py::object(), py::make_tuple(answer, value, root));
}

// The time-out: answers for the user unless a button was quicker.
py::object answer_timeout(py::module_& m, py::handle answer, py::handle default_button, py::handle root) {
    return kit::function(
        m, "show_message_box.<locals>.on_timeout", {},
        [](kit::Call& c) -> py::object {
            py::tuple state = c.closure();
            py::object slot = state[0];
            if (py::object(slot["value"]).is_none()) {
                slot["value"] = state[1];
                state[2].attr("destroy")();
            }
            return py::none();
        },
        nullptr, py::object(), py::make_tuple(answer, default_button, root));
}

// The box's window, its message and its buttons, built hidden; shown once its event loop runs.
void build_box(py::module_& m, kit::Call& c, py::handle root, py::handle answer) {
    py::object tk = c.global("tk");
    root.attr("withdraw")();
    root.attr("title")(c["title"]);
    root.attr("geometry")("400x160");
    root.attr("minsize")(300, 120);
    root.attr("configure")("background"_a = kBackground);
    // Shown first once its event loop runs, already fully built.
    root.attr("after")(0, root.attr("deiconify"));
    root.attr("attributes")("-topmost", true);

    py::object frame = tk.attr("Frame")(root, "bg"_a = kBackground, "padx"_a = 20, "pady"_a = 20);
    frame.attr("pack")("expand"_a = true, "fill"_a = "both");
    py::object label = tk.attr("Label")(frame, "text"_a = c["message"], "bg"_a = kBackground, "anchor"_a = "w",
                                        "justify"_a = "left", "font"_a = py::make_tuple("Arial", 11));
    label.attr("pack")("fill"_a = "x", "pady"_a = py::make_tuple(0, 10));
    py::object row = tk.attr("Frame")(frame, "bg"_a = kBackground);
    row.attr("pack")();
    for (const Choice& choice : button_set(c["button"])) {
        py::object button = tk.attr("Button")(row, "text"_a = choice.caption, "width"_a = 10,
                                              "command"_a = answer_button(m, answer, choice.value, root));
        button.attr("pack")("side"_a = "left", "padx"_a = 10);
    }
}

py::object show_message_box(kit::Call& c) {
    py::module_ m = module_of(c);
    py::dict answer;
    answer["value"] = py::none();
    // A Tk instance of its own: the box does not depend on (or disturb) any window of the caller's.
    py::object root = xserver::new_root(c);
    return destroying_on_error(c, root, [&]() -> py::object {
        build_box(m, c, root, answer);
        py::object timeout = c["timeout"];
        py::object default_button = c["default_button"];
        if (timeout > py::int_(0) && kit::truthy(default_button)) {
            root.attr("after")(timer_ms(c, timeout), answer_timeout(m, answer, default_button, root));
        } else if (timeout.equal(py::int_(0))) {
            root.attr("destroy")();
            return kit::truthy(default_button) ? default_button : py::str("cancel");
        }
        xserver::watched(m, c, root, true, [&] { root.attr("mainloop")(); });
        // A callback may have left the loop (quit) without closing the box.
        destroy_quietly(c, root);
        return answer["value"];
    });
}

}  // namespace

void init_boxes(py::module_& m) {
    m.attr("show_alert") =
        kit::function(m, "show_alert", {arg("message"), arg("title").def("提示")}, show_alert, kShowAlertDoc);
    m.attr("show_confirm") =
        kit::function(m, "show_confirm", {arg("message"), arg("title").def("请确认")}, show_confirm, kShowConfirmDoc);
    m.attr("show_message_box") = kit::function(m, "show_message_box",
                                               {arg("title"), arg("message"), arg("button").def("ok"),
                                                arg("timeout").def(-1), arg("default_button").def(py::none())},
                                               show_message_box, kShowMessageBoxDoc, py::object(), m);
    m.attr("show_workbook_dialog") = kit::function(m, "show_workbook_dialog", {arg("title"), arg("message")},
                                                   show_workbook_dialog, kShowWorkbookDialogDoc);
}

}  // namespace dialog
