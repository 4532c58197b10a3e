// Stand-in for pywin32's pywintypes: its exception `error(winerror, funcname, strerror)`.
#include "kit.hpp"

namespace py = pybind11;
using kit::arg;
using kit::star;

namespace {

// As in pywin32: the three values are both the exception's args and its named attributes.
py::object init(kit::Call& c) {
    py::object self = c.self();
    py::tuple args = c["args"];
    c.global("Exception").attr("__init__")(self, *args);
    const char* names[] = {"winerror", "funcname", "strerror"};
    for (std::size_t i = 0; i < 3; ++i)
        self.attr(names[i]) = i < args.size() ? py::object(args[i]) : py::object(py::none());
    return py::none();
}

}  // namespace

PYBIND11_MODULE(pywintypes, m) {
    m.doc() = "Stand-in for pywin32's pywintypes on X11: the Windows API error type.";
    kit::ClassBuilder error(m, "error", py::make_tuple(kit::builtin("Exception")));
    error.doc("A Windows API call failed: (winerror, funcname, strerror).");
    error.def("__init__", {arg("self"), star("args")}, init);
    m.attr("error") = error.build();
}
