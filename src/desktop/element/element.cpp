// Announces the operations on the elements of Windows programs; it holds its documentation string
// and nothing else, and loading it imports nothing.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(element, m) { m.doc() = "\n对win32软件元素进行各类操作，如元素点击、输入框填写、元素属性值获取\n"; }
