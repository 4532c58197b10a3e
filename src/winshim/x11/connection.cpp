#include "connection.hpp"

#include <X11/Xlib-xcb.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace winshim::x11 {

namespace {

Display* g_display = nullptr;
std::string g_display_name;
Window g_root = 0;
unsigned long g_connection = 0;  // counts the connections opened
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::map<std::string, Atom> g_atoms;
unsigned long g_round_trips = 0;
// The last X error on our connection, recorded by the handler, and the request it answered.
int g_x_error = 0;
unsigned long g_x_error_serial = 0;

// Serialises the calls of all threads on the one connection; `g_depth` tells the outermost one.
std::recursive_mutex g_lock;
int g_depth = 0;
unsigned long g_call = 0;  // counts the outermost calls
// Set by Xlib's I/O-error path when the server of our connection has gone.
bool g_lost = false;
// Whether requests sent through XCB (a Batch) may still sit in its buffer.
bool g_xcb_unsent = false;

// Xlib's default handler exits the process; a handle that names a window that has just gone must
// only make that one call fail. Errors of other connections in the process (Tk's) go on to the
// handler that was installed before ours.
int on_x_error(Display* display, XErrorEvent* event) {
    if (display == g_display) {
        g_x_error = event->error_code;
        g_x_error_serial = event->serial;
        return 0;
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// The server of a connection has gone. For ours, the connection is marked lost and abandoned;
// Xlib then fails every request on it instead of exiting, because our exit handler returns.
// Other connections (Tk's) get what they had before.
int on_io_error(Display* display) {
    if (display == g_display) {
        g_lost = true;
        return 0;
    }
    return g_previous_io_handler ? g_previous_io_handler(display) : 0;
}

void on_io_exit(Display*, void*) {}

// Before each request of its own, Xlib takes the socket back from XCB; on a connection that XCB
// has found dead that fails, and Xlib then writes the request into a buffer it never set up (a
// segfault). So no Xlib request goes out on such a connection, and what XCB still holds is sent
// first, so that a server gone meanwhile shows here rather than inside Xlib.
void require_xcb_alive() {
    xcb_connection_t* c = XGetXCBConnection(g_display);
    if (g_xcb_unsent) {
        g_xcb_unsent = false;
        xcb_flush(c);
    }
    if (xcb_connection_has_error(c)) lose_connection();
}

Display* open_display(const char* name) {
    if (!name || !*name)
        throw NoDisplay(
            "no X display: the DISPLAY environment variable is not set, and the Windows stand-in "
            "needs a running X server");
    Display* display = XOpenDisplay(name);
    if (!display)
        throw NoDisplay(std::string("cannot open the X display '") + name +
                        "' named by DISPLAY: the Windows stand-in needs a running X server");
    static bool handlers_installed = false;
    if (!handlers_installed) {
        g_previous_handler = XSetErrorHandler(on_x_error);
        g_previous_io_handler = XSetIOErrorHandler(on_io_error);
        handlers_installed = true;
    }
    XSetIOErrorExitHandler(display, on_io_exit, nullptr);
    return display;
}

}  // namespace

[[noreturn]] void throw_lost() {
    throw NoDisplay("the X server of display '" + g_display_name +
                    "' has gone away: the Windows stand-in connects again once DISPLAY names a running X server");
}

[[noreturn]] void lose_connection() {
    g_lost = true;
    throw_lost();
}

bool lost() { return g_lost; }

// The connection follows DISPLAY: a process (a test run) that moves to another X server gets a
// new connection. The old one is left as it is, never closed: its server may be gone, and closing
// a dead connection makes Xlib exit the process.
Display* dpy() {
    if (g_lost) throw_lost();
    const char* name = std::getenv("DISPLAY");
    if (g_display && name && g_display_name == name) {
        require_xcb_alive();
        return g_display;
    }
    Display* display = open_display(name);
    g_display = display;
    g_display_name = name;
    g_root = DefaultRootWindow(display);
    g_xcb_unsent = false;
    g_atoms.clear();
    ++g_connection;
    // The waits for the window manager wake on what it changes on the root and its top-level windows.
    XSelectInput(display, g_root, PropertyChangeMask | SubstructureNotifyMask);
    return display;
}

Window root() {
    dpy();
    return g_root;
}

Atom atom(const char* name) {
    auto it = g_atoms.find(name);
    if (it != g_atoms.end()) return it->second;
    Atom a = XInternAtom(dpy(), name, False);
    g_atoms.emplace(name, a);
    return a;
}

unsigned long connection_number() { return g_connection; }
unsigned long call_number() { return g_call; }

void sent_through_xcb() { g_xcb_unsent = true; }
void count_round_trip() { ++g_round_trips; }

int x_error_of(const std::function<void()>& requests) {
    unsigned long first = NextRequest(dpy());
    g_x_error = 0;
    requests();
    XSync(dpy(), False);
    return g_x_error_serial >= first ? g_x_error : 0;
}

CallScope::CallScope() {
    g_lock.lock();
    if (g_depth++ > 0) return;
    ++g_call;
    if (g_lost) {
        g_lost = false;
        g_display = nullptr;
    }
    // Events only wake the waits; those that came in since are of no further use.
    if (g_display)
        while (XEventsQueued(g_display, QueuedAlready) > 0) {
            XEvent ev;
            XNextEvent(g_display, &ev);
        }
}

CallScope::~CallScope() {
    --g_depth;
    g_lock.unlock();
}

void next_event(Clock::time_point until, const Wake& wake) {
    Display* d = dpy();
    auto drain = [d, &wake] {
        bool woke = false;
        while (!g_lost && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            woke = woke || wake(ev);
        }
        return woke;
    };
    for (;;) {
        if (drain() || g_lost) return;
        auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        pollfd fd{ConnectionNumber(d), POLLIN, 0};
        poll(&fd, 1, static_cast<int>(left) + 1);
    }
}

}  // namespace winshim::x11

namespace winshim {

unsigned long round_trips() { return x11::g_round_trips; }

}  // namespace winshim
