#include "watch.hpp"

namespace xserver {

namespace {

// How often a wait looks at its server: the error arrives inside Tk, which must not be re-entered
// from Xlib's handler, so the wait's own event loop finds it out.
constexpr int kPollMs = 100;

[[noreturn]] void raise_gone(kit::Call& c, Connection connection) {
    kit::raise(c.global("tk").attr("TclError"),
               kit::text("the X server of display '", display_name(connection), "' has gone away"));
}

Connection spare_widget(py::handle widget) {
    return spare(widget.attr("tk").attr("interpaddr")().cast<std::uintptr_t>());
}

// One look, then the next one is booked; its closure is (window, connection, leave_loop, booked),
// `booked` holding the id of the next look until the wait is over.
py::object look(kit::Call& c) {
    py::tuple state = c.closure();
    py::object window = state[0];
    py::list booked = state[3];
    if (booked.empty()) return py::none();
    if (!gone(state[1].cast<Connection>())) {
        booked[0] = window.attr("after")(kPollMs, c.function());
        return py::none();
    }
    booked.attr("clear")();
    if (kit::truthy(state[2])) window.attr("quit")();
    kit::except(
        c.global("tk").attr("TclError"), [&] { window.attr("destroy")(); }, [] {});
    return py::none();
}

void stop_looking(py::handle window, py::list booked) {
    if (booked.empty()) return;
    py::object id = booked[0];
    booked.attr("clear")();
    kit::best_effort([&] { window.attr("after_cancel")(id); });
}

}  // namespace

py::object new_root(kit::Call& c) {
    if (Connection broken = broken_for_new_root()) raise_gone(c, broken);
    py::object root = c.global("tk").attr("Tk")();
    spare_widget(root);
    return root;
}

Connection usable(kit::Call& c, py::handle widget) {
    // No widget means the default root, as tkinter takes it; what has no Tk is left to tkinter.
    py::object owner = widget.is_none() ? py::getattr(c.global("tk"), "_default_root", py::none())
                                        : py::reinterpret_borrow<py::object>(widget);
    if (!py::hasattr(owner, "tk")) return 0;
    Connection connection = spare_widget(owner);
    if (gone(connection)) raise_gone(c, connection);
    return connection;
}

void watched(py::module_& m, kit::Call& c, py::handle window, bool leave_loop, const std::function<void()>& wait) {
    Connection connection = usable(c, window);
    py::list booked;
    py::object first = kit::function(m, "watch_server", {}, look, nullptr, py::object(),
                                     py::make_tuple(window, connection, leave_loop, booked));
    booked.append(window.attr("after")(kPollMs, first));
    kit::finally(wait, [&] {
        stop_looking(window, booked);
        if (gone(connection)) raise_gone(c, connection);
    });
}

py::object watched_box(kit::Call& c, const std::function<py::object()>& show) {
    // tkinter's choice of the box's root: the default root, else a new one.
    py::object owner = py::getattr(c.global("tk"), "_default_root", py::none());
    if (py::hasattr(owner, "tk")) {
        usable(c, owner);
    } else if (Connection broken = broken_for_new_root()) {
        raise_gone(c, broken);
    }
    BoxWatch watch;
    watch_boxes(watch);
    return kit::finally(show, [&] {
        if (Connection connection = stop_watching_boxes(watch)) raise_gone(c, connection);
    });
}

}  // namespace xserver
