// The pieces the parts of `web` share (common.hpp).
#include "common.hpp"

namespace web {

std::string doc(std::initializer_list<const char*> lines) {
    std::string out = "\n";
    for (const char* line : lines) out += (*line ? std::string(8, ' ') + line : std::string()) + "\n";
    return out + std::string(8, ' ');
}

void pause_if_positive(py::handle seconds) {
    if (py::reinterpret_borrow<py::object>(seconds) > py::int_(0)) kit::sleep(seconds);
}

py::object load_complete_predicate(py::module_& m, const std::string& qualname) {
    return kit::function(m, qualname, {kit::arg("d")}, [](kit::Call& c) -> py::object {
        py::object state = c["d"].attr("execute_script")("return document.readyState");
        return py::bool_(state.equal(py::str("complete")));
    });
}

}  // namespace web
