// Stand-in for pywin32's win32process on X11: the owner of a window.
#include "shim.hpp"

namespace py = pybind11;
using kit::arg;

namespace {

py::object get_window_thread_process_id(kit::Call& c) {
    winshim::Handle h = winshim::handle(c, "hwnd");
    // A live window also gives (0, 0) when neither XRes nor _NET_WM_PID yields a positive process
    // id, so zeros alone do not prove that it is gone.
    auto ids = winshim::api(c, "GetWindowThreadProcessId", [h] { return winshim::thread_process_id(h); });
    // Process 4321 gives (4321, 4321), so swapping the two would go unnoticed.
    return py::make_tuple(ids.first, ids.second);
}

}  // namespace

PYBIND11_MODULE(win32process, m) {
    m.doc() = "Stand-in for pywin32's win32process on X11.";
    kit::bind_imports(m, {winshim::kErrorImport});
    winshim::def(m, "GetWindowThreadProcessId", {arg("hwnd")}, get_window_thread_process_id,
                 "GetWindowThreadProcessId(hwnd) -> (threadId, processId); (0, 0) for a window that is gone.");
}
