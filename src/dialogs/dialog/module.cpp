// The module `dialog`: alerts, confirmations and message boxes, the form dialog built from a
// settings mapping, and the toast notification. Importing it binds the toolkit and opens nothing;
// every operation looks the toolkit up here at call time.
#include "dialog.hpp"

PYBIND11_MODULE(dialog, m) {
    m.doc() = "\n调取各类对话框，实现与Ornivo机器人的交互。如消息对话框、自定义对话框\n";
    m.attr("__all__") = kit::str_list({"show_alert", "show_confirm", "show_custom_dialog", "show_message_box",
                                       "show_workbook_dialog", "show_notification"});
    kit::bind_imports(m, {{"tk", "tkinter"},
                          {"messagebox", "tkinter", "messagebox"},
                          {"filedialog", "tkinter", "filedialog"},
                          {"ttk", "tkinter", "ttk"},
                          {"threading", "threading"},
                          {"datetime", "datetime"},
                          {"_time", "time"},
                          {"_atexit", "atexit"}});
    dialog::init_boxes(m);
    dialog::init_form(m);
    dialog::init_toast(m);
}
