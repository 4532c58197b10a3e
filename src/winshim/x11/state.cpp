// The show state of windows, the foreground window, and closing: what ShowWindow,
// SetForegroundWindow and WM_CLOSE ask of the window manager.
#include <algorithm>
#include <optional>
#include <string>

#include "batch.hpp"
#include "facts.hpp"
#include "tree.hpp"
#include "wm.hpp"

namespace winshim::x11 {

namespace {

// The ICCCM states in WM_STATE.
constexpr long kNormal = 1, kIconic = 3;

enum class Shown { withdrawn, normal, iconic };

Shown shown(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy(), w, &a)) return Shown::withdrawn;
    if (!wm_running()) return a.map_state == IsUnmapped ? Shown::withdrawn : Shown::normal;
    long state = wm_state(w);
    if (state == kIconic) return Shown::iconic;
    if (state == kNormal && a.map_state != IsUnmapped) return Shown::normal;
    return Shown::withdrawn;
}

bool maximized(Window w) {
    auto p = read_property(w, atom("_NET_WM_STATE"));
    if (!p) return false;
    auto has = [&](const char* name) {
        return std::find(p->longs.begin(), p->longs.end(), static_cast<long>(atom(name))) != p->longs.end();
    };
    return has("_NET_WM_STATE_MAXIMIZED_VERT") && has("_NET_WM_STATE_MAXIMIZED_HORZ");
}

void map_shown(Window w) {
    XMapWindow(dpy(), w);
    require(settle([w] { return shown(w) == Shown::normal; }));
}

// A window manager refuses to maximise a window of fixed size; ShowWindow then leaves it as it is
// and answers as usual. The state is in place by the time the window manager has handled the
// request, so a refusal costs a short wait, not the whole bound.
void set_maximized(Window w, bool on) {
    send_to_root(w, "_NET_WM_STATE",
                 {on ? 1 : 0, static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                  static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ")), 2, 0});
    bool wm = wm_running();
    if (wm) ask_wm_round_trip();
    XFlush(dpy());
    // Done once the window manager has handled the request (with the new size it gives the
    // frame), and the state is there or has stayed away a little longer.
    std::optional<Clock::time_point> answered;
    wait_until(
        [&] {
            if (!answered && (!wm || wm_answered())) answered = Clock::now();
            if (!answered) return false;
            return maximized(w) == on || Clock::now() - *answered >= kQuiet;
        },
        kWmAnswer);
}

}  // namespace

}  // namespace winshim::x11

namespace winshim {

using namespace x11;

Handle foreground_window() {
    return exported([&]() -> Handle {
        auto active = cardinal(root(), "_NET_ACTIVE_WINDOW");
        if (!active || *active == 0) return 0;
        Handle h = static_cast<Handle>(*active);
        return alive(h) ? h : 0;
    });
}

void set_foreground_window(Handle h) {
    return exported([&]() -> void {
        if (!plausible(h)) throw WinError(1400);
        Window r = root();
        Atom active = atom("_NET_ACTIVE_WINDOW");
        Batch b;
        auto window_asked = b.ask_attributes(h);
        auto active_asked = b.ask_property(r, active);
        auto check_asked = b.ask_property(r, atom("_NET_SUPPORTING_WM_CHECK"));
        bool exists = b.take(window_asked).has_value();
        auto now = b.take(active_asked);
        auto check = b.take(check_asked);
        if (!exists) throw WinError(1400);
        auto is_active = [h](const std::optional<Property>& p) { return first_long(p) == static_cast<long>(h); };
        if (is_active(now)) return;
        know_wm_running(wm_check_alive(first_long(check)));
        // Source 2 ("pager"): a request on the user's behalf, which focus-stealing prevention obeys.
        send_to_root(h, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
        // A refusal reads as pywin32 reports one: error 0.
        auto active_changed = [r, active](const XEvent& ev) {
            return ev.type == PropertyNotify && ev.xproperty.window == r && ev.xproperty.atom == active;
        };
        bool reached = settle([&] { return is_active(read_property(r, active)); }, active_changed);
        if (!reached) throw WinError(0);
    });
}

bool show_window(Handle h, int command) {
    return exported([&]() -> bool {
        if (!alive(h)) return false;
        if (!is_client(h)) {
            XWindowAttributes a;
            XGetWindowAttributes(dpy(), h, &a);
            bool was_visible = a.map_state != IsUnmapped;
            if (command == con::SW_HIDE) {
                XUnmapWindow(dpy(), h);
            } else {
                XMapWindow(dpy(), h);
            }
            XSync(dpy(), False);
            return was_visible;
        }
        watch(h);
        Shown before = shown(h);
        switch (command) {
            case con::SW_HIDE:
                if (before != Shown::withdrawn) {
                    XWithdrawWindow(dpy(), h, DefaultScreen(dpy()));
                    require(settle([h] { return shown(h) == Shown::withdrawn; }));
                }
                break;
            case con::SW_SHOW:
                // A minimized window stays minimized, as on Windows.
                if (before == Shown::withdrawn) map_shown(h);
                break;
            case con::SW_MINIMIZE:
                if (before == Shown::withdrawn) map_shown(h);
                if (shown(h) != Shown::iconic) {
                    XIconifyWindow(dpy(), h, DefaultScreen(dpy()));
                    require(settle([h] { return shown(h) == Shown::iconic; }));
                }
                break;
            case con::SW_MAXIMIZE:
                if (before != Shown::normal) map_shown(h);
                if (!maximized(h)) set_maximized(h, true);
                break;
            case con::SW_RESTORE:
                if (before != Shown::normal) map_shown(h);
                if (maximized(h)) set_maximized(h, false);
                break;
            default:
                throw Unsupported("ShowWindow: the show command " + std::to_string(command) +
                                  " is not one the stand-in carries out (SW_HIDE, SW_SHOW, SW_MINIMIZE, "
                                  "SW_MAXIMIZE, SW_RESTORE)");
        }
        return before != Shown::withdrawn;
    });
}

void close_window(Handle h) {
    return exported([&]() -> void {
        if (!alive(h) || !program_window(h)) throw WinError(1400);
        Atom* protocols = nullptr;
        int count = 0;
        bool polite = false;
        if (XGetWMProtocols(dpy(), h, &protocols, &count)) {
            polite = std::find(protocols, protocols + count, atom("WM_DELETE_WINDOW")) != protocols + count;
            XFree(protocols);
        }
        if (polite) {
            // The program decides, as a window procedure does with WM_CLOSE.
            XEvent ev{};
            ev.xclient.type = ClientMessage;
            ev.xclient.window = h;
            ev.xclient.message_type = atom("WM_PROTOCOLS");
            ev.xclient.format = 32;
            ev.xclient.data.l[0] = static_cast<long>(atom("WM_DELETE_WINDOW"));
            ev.xclient.data.l[1] = CurrentTime;
            XSendEvent(dpy(), h, False, NoEventMask, &ev);
        } else {
            // The window manager's own close request, as its close button sends it: it decides
            // what a program that takes no close request gets. Destroying the window ourselves
            // would pull it away from under its program.
            send_to_root(h, "_NET_CLOSE_WINDOW", {CurrentTime, 2, 0, 0, 0});
        }
        XSync(dpy(), False);
    });
}

}  // namespace winshim
