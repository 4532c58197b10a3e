// Stand-in for pywin32's win32process on X11: the owner of a window.
#include "shim.hpp"

namespace py = pybind11;

PYBIND11_MODULE(win32process, m) {
    m.doc() = "Stand-in for pywin32's win32process on X11.";
    m.def("GetWindowThreadProcessId", [](py::handle hwnd) {
        winshim::Handle h = winshim::to_handle(hwnd);
        auto ids = winshim::api("GetWindowThreadProcessId", [h] { return winshim::thread_process_id(h); });
        return py::make_tuple(ids.first, ids.second);
    }, "GetWindowThreadProcessId(hwnd) -> (threadId, processId); (0, 0) for a window that is gone.");
}
