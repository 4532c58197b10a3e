// Tk's connections to the X server, watched by the dialogs of both modules (`dialog`, `daypick`).
//
// When an X server goes away, Xlib's default I/O-error handler prints "X connection to :N broken"
// and exits the process. For a connection that a dialog's Tk draws on, the robot must go on
// instead: the dialog ends with a Python error. Two facts of the libraries shape this:
// - Xlib (1.7 and later) lets an I/O-error handler return; it then calls the connection's own exit
//   handler, and when that returns too, the connection is marked broken: later requests stay in
//   its output buffer, never sent, and replies come back empty. Once that buffer is full Xlib
//   refuses requests ("would exceed buffer size") and Tk crashes on the refusal. So Tk must stop
//   watching the dead socket at once (at every wake on it Tk sends a no-op request), may close
//   what it has (destroying windows asks little), and must build nothing more on that connection.
// - Tk keeps one connection per display and thread, never closes it, and gives it to every root
//   that thread makes later for the same display: a new root on a broken connection aborts the
//   process inside Tk. So a dialog asks first whether the connection it would get is broken.
//
// connection.cpp holds the X and Tk side (no Python), watch.cpp the dialogs' side. Each module
// links its own copy: their I/O-error handlers chain, each handing on what it does not spare.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xserver {

// A Tk connection (Xlib's Display*), or 0 for none.
using Connection = std::uintptr_t;

// The connection that the main window of a Tcl interpreter (tkinter's `interpaddr()`) draws on,
// from now on spared the exit: its I/O error returns to Tk. 0 when the interpreter has no main
// window any more (its root is destroyed).
Connection spare(std::uintptr_t interp);

// Whether the server behind a connection has gone.
bool gone(Connection connection);

// The display a connection was opened for, as DISPLAY named it (":3").
std::string display_name(Connection connection);

// A watch on every Tk connection of this thread, for a wait that no dialog of ours runs: Tk's
// standard message box (tk_messageBox), shown on a root that may not exist yet when the watch
// starts (tkinter makes one inside the call when there is no default root). Each connection is
// spared as the watch first sees it; when a server goes, the standard box of each application on
// it is destroyed, which ends that box's wait.
struct BoxWatch {
    void* timer = nullptr;  // the Tcl timer of the next look
    std::vector<Connection> seen;
    Connection gone = 0;
};

// Starts the watch; it looks first as soon as a wait runs this thread's events.
void watch_boxes(BoxWatch& watch);

// Ends the watch: the connection seen whose server has gone, or 0.
Connection stop_watching_boxes(BoxWatch& watch);

// The broken connection that a Tk root made now on this thread, for the display that DISPLAY
// names, would be given; 0 when it would get a sound one (or a new one).
Connection broken_for_new_root();

}  // namespace xserver
