#include "dialog.hpp"

namespace dialog {

py::object timer_ms(kit::Call& c, py::handle seconds) {
    py::object ms = c.global("int")(py::reinterpret_borrow<py::object>(seconds) * py::int_(1000));
    return ms < py::int_(0) ? py::int_(0) : ms;
}

void destroy_quietly(kit::Call& c, py::handle window) {
    py::object tk = c.global("tk");
    kit::except(
        tk.attr("TclError"), [&] { window.attr("destroy")(); },
        [&] {
            // Tk went first: tkinter's own bookkeeping did not run, so it may still name this root.
            if (py::getattr(tk, "_default_root", py::none()).is(window)) tk.attr("_default_root") = py::none();
        });
}

}  // namespace dialog
