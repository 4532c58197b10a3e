// The conversation with the window manager: whether one runs, the requests sent to it through
// the root, and the waits until it has handled them.
#pragma once

#include <initializer_list>
#include <optional>

#include "connection.hpp"

namespace winshim::x11 {

// Whether a window manager runs: read once per call, or told by a call that read it already.
bool wm_running();
void know_wm_running(bool running);
// The window manager's check window, when it names one that is there.
bool wm_check_alive(const std::optional<long>& check);

void send_to_root(Window about, const char* type, std::initializer_list<long> data);

// The window manager handles requests in the order the server delivers them. Asking it to
// publish the frame extents of our own probe window, and seeing the answer, therefore means that
// everything asked of it before has been handled too. The question goes out with the request it
// follows; the waits look for the answer beside the state they wait for.
void ask_wm_round_trip();
bool wm_answered();
// Our own never-mapped window that the question is about; 0 until one was asked on this connection.
Window probe();

// Makes the waits wake on what changes on `w` itself: its properties and its geometry.
void watch(Window w);

// Fails the call as a request the window manager did not carry out in time.
void require(bool reached);

// Sends what was asked, then waits (bounded) until the state that the call promises holds and the
// window manager has handled the request, so that what it does in the same turn is done too.
template <class Pred>
bool settle(Pred reached, const Wake& wake = any_event) {
    bool answered = !wm_running();
    if (!answered) ask_wm_round_trip();
    XFlush(dpy());
    Window asked_about = probe();
    bool both = wait_until(
        [&] {
            if (!reached()) return false;
            if (!answered) answered = wm_answered();
            return answered;
        },
        kWmAnswer, [&](const XEvent& ev) { return ev.xany.window == asked_about || wake(ev); });
    return both || reached();
}

// A window of some program, as opposed to the desktop and the window manager's own windows (its
// frames with their decorations, its check window): only a program's window may be asked to close.
bool program_window(Window w);

}  // namespace winshim::x11
