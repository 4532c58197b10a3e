// Stand-in for pywin32's win32con: the constants the robot modules use, at the Windows API's values.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(win32con, m) {
    m.doc() = "Stand-in for pywin32's win32con on X11.";
    const std::pair<const char*, int> constants[] = {
        // ShowWindow commands
        {"SW_HIDE", 0}, {"SW_MAXIMIZE", 3}, {"SW_SHOW", 5}, {"SW_MINIMIZE", 6}, {"SW_RESTORE", 9},
        // SetWindowPos
        {"HWND_TOP", 0}, {"SWP_NOSIZE", 0x1}, {"SWP_NOMOVE", 0x2}, {"SWP_NOZORDER", 0x4},
        // messages
        {"WM_SETTEXT", 0x000C}, {"WM_GETTEXT", 0x000D}, {"WM_GETTEXTLENGTH", 0x000E}, {"WM_CLOSE", 0x0010},
        {"BM_CLICK", 0x00F5},
        // keyboard
        {"KEYEVENTF_KEYUP", 0x2}, {"VK_SHIFT", 0x10}, {"VK_CONTROL", 0x11}, {"VK_MENU", 0x12}, {"VK_LWIN", 0x5B},
    };
    for (const auto& [name, value] : constants) m.attr(name) = value;
}
