// Announces the operations on the screen saver; it holds its documentation string and nothing
// else, and loading it imports nothing.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(screensaver, m) {
    m.doc() =
        "\n主要操作屏幕保护，屏保可用于遮盖屏幕或在屏幕上显示自定义文字。包括唤起、关闭屏保，设置、清空屏保显示文字等\n";
}
