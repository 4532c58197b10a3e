// Stand-in for pywin32's win32api on X11: synthetic key events through XTEST.
#include "shim.hpp"

namespace py = pybind11;

PYBIND11_MODULE(win32api, m) {
    m.doc() = "Stand-in for pywin32's win32api on X11.";
    m.def("keybd_event", [](unsigned vk, unsigned scan, unsigned flags, unsigned long extra) {
        (void)scan;
        (void)extra;
        winshim::api("keybd_event", [&] { winshim::key_event(vk, flags); });
    }, py::arg("bVk"), py::arg("bScan"), py::arg("dwFlags") = 0, py::arg("dwExtraInfo") = 0,
       "keybd_event(bVk, bScan, dwFlags=0, dwExtraInfo=0): a key goes down (or up with KEYEVENTF_KEYUP); "
       "the X server has it when the call returns.");
}
