// The dialogs' side of the watch on Tk's X connections (see xserver.hpp): roots made and waits run
// so that an X server going away ends the dialog with tkinter's TclError, never the process.
#pragma once

#include "kit.hpp"
#include "xserver.hpp"

#include <functional>

namespace xserver {

namespace py = pybind11;

// A new Tk root (the module's `tk.Tk()`), its connection spared the exit; TclError instead when
// Tk would give it a connection whose server has gone.
py::object new_root(kit::Call& c);

// Spares the connection of `widget`'s Tk (the default root's for None); TclError when its server
// has gone, before anything is built on it.
Connection usable(kit::Call& c, py::handle widget);

// Runs `wait`, a Tk wait that ends when `window` goes (mainloop, wait_window), with the server
// watched: when it goes away meanwhile, `window` is destroyed (and with `leave_loop` the main loop
// left) and the wait ends with TclError.
void watched(py::module_& m, kit::Call& c, py::handle window, bool leave_loop, const std::function<void()>& wait);

// Runs `show`, a call that opens Tk's standard message box without a parent (on tkinter's default
// root, or on a root that tkinter makes and destroys inside the call), with this thread's servers
// watched: TclError before anything is built when the box's connection has lost its server, and
// when the server goes away meanwhile, the box ends and so does the call, with TclError.
py::object watched_box(kit::Call& c, const std::function<py::object()>& show);

}  // namespace xserver
