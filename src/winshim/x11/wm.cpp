#include "wm.hpp"

#include "batch.hpp"
#include "facts.hpp"
#include "tree.hpp"

namespace winshim::x11 {

namespace {

// What is known of the window manager, and for which call: a later call reads it again.
struct {
    unsigned long call = 0;
    bool running = false;
} g_wm;

// The probe window, and the connection it was made on: a new connection makes a new one.
struct {
    unsigned long connection = 0;
    Window window = 0;
} g_probe;

}  // namespace

bool wm_check_alive(const std::optional<long>& check) { return check && alive(static_cast<Handle>(*check)); }

bool wm_running() {
    if (g_wm.call != call_number()) know_wm_running(wm_check_alive(cardinal(root(), "_NET_SUPPORTING_WM_CHECK")));
    return g_wm.running;
}

void know_wm_running(bool running) { g_wm = {call_number(), running}; }

void send_to_root(Window about, const char* type, std::initializer_list<long> data) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = about;
    ev.xclient.message_type = atom(type);
    ev.xclient.format = 32;
    int i = 0;
    for (long v : data) ev.xclient.data.l[i++] = v;
    XSendEvent(dpy(), root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

Window probe() { return g_probe.connection == connection_number() ? g_probe.window : 0; }

void ask_wm_round_trip() {
    Display* d = dpy();
    if (!probe()) {
        g_probe = {connection_number(), XCreateSimpleWindow(d, root(), -10, -10, 1, 1, 0, 0, 0)};
        XSelectInput(d, g_probe.window, PropertyChangeMask);
    }
    XDeleteProperty(d, g_probe.window, atom("_NET_FRAME_EXTENTS"));
    send_to_root(g_probe.window, "_NET_REQUEST_FRAME_EXTENTS", {0, 0, 0, 0, 0});
    XFlush(d);
}

bool wm_answered() { return read_property(probe(), atom("_NET_FRAME_EXTENTS")).has_value(); }

void watch(Window w) { XSelectInput(dpy(), w, PropertyChangeMask | StructureNotifyMask); }

void require(bool reached) {
    if (!reached) throw WinError(1460);
}

bool program_window(Window w) {
    if (w == root()) return false;
    auto check = cardinal(root(), "_NET_SUPPORTING_WM_CHECK");
    if (!wm_check_alive(check)) return true;
    Window wm = static_cast<Window>(*check);
    if (w == wm) return false;
    XID creator = creator_of(w);
    if (creator) return creator != creator_of(wm);
    // Without the server's word, the tree tells: a window inside a frame but outside its client
    // is the window manager's.
    for (Window up = w; up && up != root(); up = parent_of(up))
        if (wm_state(up) >= 0) return true;
    return client_in(top_ancestor(w)) == 0;
}

}  // namespace winshim::x11
