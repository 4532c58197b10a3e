#include "x11.hpp"

#include "chrome_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace winshim {

WinError::WinError(int c) : std::runtime_error(win_error_text(c)), code(c) {}
WinError::~WinError() = default;
NoDisplay::NoDisplay(const std::string& message) : std::runtime_error(message) {}
NoDisplay::~NoDisplay() = default;
Unsupported::Unsupported(const std::string& message) : std::runtime_error(message) {}
Unsupported::~Unsupported() = default;

const char* win_error_text(int code) {
    switch (code) {
        case 0: return "No error message is available";
        case 8: return "Not enough memory resources are available to process this command.";
        case 87: return "The parameter is incorrect.";
        case 1400: return "Invalid window handle.";
        case 1460: return "This operation returned because the timeout period expired.";
        default: return "Unknown error.";
    }
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a request may take the window manager (or a program acknowledging a click) before the
// call reports a failure instead of hanging the robot.
constexpr milliseconds kWmAnswer{2000};
constexpr milliseconds kProgramAnswer{5000};
// The waits re-read their state after every event the server sends; this bounds the time between
// two readings for a change that sends us none.
constexpr milliseconds kPoll{50};
// How long a rectangle that differs from the one asked for must stay unchanged to be final.
constexpr milliseconds kQuiet{200};

constexpr long kWithdrawn = 0, kNormal = 1, kIconic = 3;

Display* g_display = nullptr;
std::string g_display_name;
Window g_root = 0;
Window g_probe = 0;  // our own never-mapped window, for round trips through the window manager
XErrorHandler g_previous_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
std::map<std::string, Atom> g_atoms;
unsigned long g_round_trips = 0;
// The last X error on our connection, recorded by the handler, and the request it answered.
int g_x_error = 0;
unsigned long g_x_error_serial = 0;
std::optional<bool> g_wm;  // whether a window manager runs, once known within the current call

// A shared-memory segment for captures, attached to the current connection.
struct Shm {
    XShmSegmentInfo info{};
    std::size_t size = 0;
    bool attached = false;
    bool refused = false;  // the server cannot share memory with us (another host, another IPC namespace)
} g_shm;

// Serialises the calls of all threads on the one connection. Recursive, since exported calls
// build on each other; `g_depth` tells the outermost one.
std::recursive_mutex g_lock;
int g_depth = 0;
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

[[noreturn]] void throw_lost() {
    throw NoDisplay("the X server of display '" + g_display_name +
                    "' has gone away: the Windows stand-in connects again once DISPLAY names a running X server");
}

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
    if (xcb_connection_has_error(c)) {
        g_lost = true;
        throw_lost();
    }
}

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
    if (!name || !*name)
        throw NoDisplay("no X display: the DISPLAY environment variable is not set, and the Windows stand-in "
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
    g_display = display;
    g_display_name = name;
    g_xcb_unsent = false;
    g_root = DefaultRootWindow(display);
    g_probe = 0;
    g_atoms.clear();
    // The segment of a former connection is let go (its server may be gone, so it is not asked to
    // detach); a new one is made when a capture needs it.
    if (g_shm.info.shmaddr) shmdt(g_shm.info.shmaddr);
    g_shm = Shm{};
    // The waits for the window manager wake on what it changes on the root and its top-level windows.
    XSelectInput(display, g_root, PropertyChangeMask | SubstructureNotifyMask);
    return display;
}

// Runs one exported call under the core's lock. A connection lost during the call fails it with
// NoDisplay, whatever the dead connection made the call answer; the next call starts afresh.
template <class F>
auto exported(F&& body) -> decltype(body()) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (g_depth == 0) {
        if (g_lost) {
            g_lost = false;
            g_display = nullptr;
        }
        g_wm.reset();
        // Events only wake the waits; those that came in since are of no further use.
        if (g_display)
            while (XEventsQueued(g_display, QueuedAlready) > 0) {
                XEvent ev;
                XNextEvent(g_display, &ev);
            }
    }
    struct Depth {
        Depth() { ++g_depth; }
        ~Depth() { --g_depth; }
    } depth;
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            if (g_lost) throw_lost();
        } else {
            auto result = body();
            if (g_lost) throw_lost();
            return result;
        }
    } catch (const NoDisplay&) {
        throw;
    } catch (...) {
        if (g_lost) throw_lost();
        throw;
    }
}

// Sends the requests of `requests` and waits until the server has handled them: the code of the
// X error it answered one of them with, 0 for none.
template <class F>
int x_error_of(F&& requests) {
    unsigned long first = NextRequest(dpy());
    g_x_error = 0;
    requests();
    XSync(dpy(), False);
    return g_x_error_serial >= first ? g_x_error : 0;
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

// Which events wake a wait: any, unless the wait names the ones that can change its state.
using Wake = std::function<bool(const XEvent&)>;

bool any_event(const XEvent&) { return true; }

// Waits until the server sends an event that `wake` takes, or `until` passes. The events
// themselves are dropped: the waits read again the state they care about.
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

template <class Pred>
bool wait_until(Pred done, milliseconds limit, const Wake& wake = any_event) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        auto now = Clock::now();
        if (now >= end) return false;
        next_event(std::min(end, now + kPoll), wake);
        if (g_lost) throw_lost();
    }
}

// X ids have 29 bits; anything wider can name no window, and asking the server about it would
// only be refused.
bool plausible(Handle h) { return h != 0 && h <= 0x1fffffffUL; }

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;        // format 8
    std::vector<long> longs;  // format 32
};

struct Tree {
    Window parent = 0;
    std::vector<Window> children;  // bottom of the stack (first created) first
};

// Requests sent together and answered in one round trip: the `ask_` calls queue requests, and the
// first `take` waits for the server, by when the answers to the others are on their way too.
// A window that is gone answers with no value; a connection that died fails the call.
class Batch {
public:
    Batch() : c_(XGetXCBConnection(dpy())) {}

    xcb_get_window_attributes_cookie_t ask_attributes(Window w) { return sent(), xcb_get_window_attributes(c_, w); }
    xcb_get_property_cookie_t ask_property(Window w, Atom name) {
        return sent(), xcb_get_property(c_, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1U << 22);
    }
    xcb_query_tree_cookie_t ask_tree(Window w) { return sent(), xcb_query_tree(c_, w); }
    xcb_get_geometry_cookie_t ask_geometry(Window w) { return sent(), xcb_get_geometry(c_, w); }
    xcb_translate_coordinates_cookie_t ask_origin(Window w) { return sent(), xcb_translate_coordinates(c_, w, g_root, 0, 0); }

    std::optional<xcb_get_window_attributes_reply_t> take(xcb_get_window_attributes_cookie_t k) {
        auto r = collect(xcb_get_window_attributes_reply(c_, k, &error_));
        if (!r) return std::nullopt;
        return *r;
    }
    std::optional<Property> take(xcb_get_property_cookie_t k) {
        auto r = collect(xcb_get_property_reply(c_, k, &error_));
        if (!r || r->type == XCB_NONE) return std::nullopt;
        Property p;
        p.type = r->type;
        p.format = r->format;
        auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
        int length = xcb_get_property_value_length(r.get());
        if (r->format == 8) {
            p.bytes.assign(data, static_cast<std::size_t>(length));
        } else if (r->format == 32) {
            auto* values = reinterpret_cast<const std::uint32_t*>(data);
            p.longs.assign(values, values + length / 4);
        }
        return p;
    }
    std::optional<Tree> take(xcb_query_tree_cookie_t k) {
        auto r = collect(xcb_query_tree_reply(c_, k, &error_));
        if (!r) return std::nullopt;
        Tree t;
        t.parent = r->parent;
        auto* children = xcb_query_tree_children(r.get());
        t.children.assign(children, children + xcb_query_tree_children_length(r.get()));
        return t;
    }
    std::optional<xcb_get_geometry_reply_t> take_geometry(xcb_get_geometry_cookie_t k) {
        auto r = collect(xcb_get_geometry_reply(c_, k, &error_));
        if (!r) return std::nullopt;
        return *r;
    }
    // The rectangle of a window (border included) in root coordinates.
    std::optional<Rect> take(xcb_get_geometry_cookie_t g, xcb_translate_coordinates_cookie_t o) {
        auto geometry = collect(xcb_get_geometry_reply(c_, g, &error_));
        auto origin = collect(xcb_translate_coordinates_reply(c_, o, &error_));
        if (!geometry || !origin) return std::nullopt;
        Rect r;
        r.left = origin->dst_x - geometry->border_width;
        r.top = origin->dst_y - geometry->border_width;
        r.right = r.left + geometry->width + 2L * geometry->border_width;
        r.bottom = r.top + geometry->height + 2L * geometry->border_width;
        return r;
    }

private:
    static void sent() { g_xcb_unsent = true; }

    template <class R>
    std::unique_ptr<R, void (*)(void*)> collect(R* reply) {
        if (!waited_) {
            ++g_round_trips;
            waited_ = true;
        }
        std::free(error_);
        error_ = nullptr;
        if (!reply && xcb_connection_has_error(c_)) {
            g_lost = true;
            throw_lost();
        }
        return {reply, &std::free};
    }

    xcb_connection_t* c_;
    xcb_generic_error_t* error_ = nullptr;
    bool waited_ = false;
};

bool alive(Handle h) {
    if (!plausible(h)) return false;
    Batch b;
    return b.take(b.ask_attributes(static_cast<Window>(h))).has_value();
}

std::optional<Property> read_property(Window w, Atom name) {
    Batch b;
    return b.take(b.ask_property(w, name));
}

std::optional<long> cardinal(Window w, const char* name) {
    auto p = read_property(w, atom(name));
    if (!p || p->format != 32 || p->longs.empty()) return std::nullopt;
    return p->longs[0];
}

void set_utf8_property(Window w, const char* name, const std::string& value) {
    XChangeProperty(dpy(), w, atom(name), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

// The ICCCM state that the window manager keeps on a client, -1 when it keeps none.
long wm_state(Window w) {
    auto p = read_property(w, atom("WM_STATE"));
    if (!p || p->format != 32 || p->longs.empty()) return -1;
    return p->longs[0];
}

std::optional<Tree> query_tree(Window w) {
    Batch b;
    return b.take(b.ask_tree(w));
}

Window parent_of(Window w) {
    auto t = query_tree(w);
    return t ? t->parent : 0;
}

// The window that holds `w` directly below the root: the window manager's frame of a managed
// client, or the window itself.
Window top_ancestor(Window w) {
    Window current = w;
    for (;;) {
        Window parent = parent_of(current);
        if (parent == 0 || parent == root()) return current;
        current = parent;
    }
}

bool is_client(Window w) { return w != root() && (wm_state(w) >= 0 || parent_of(w) == root()); }

// WM_NAME as UTF-8, whichever of the ICCCM's encodings its program wrote it in.
std::string decode_wm_name(const std::optional<Property>& p) {
    if (!p || p->format != 8) return "";
    std::string out;
    if (p->type == atom("UTF8_STRING")) return p->bytes;
    if (p->type == XA_STRING) {
        for (unsigned char c : p->bytes) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xc0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3f));
            }
        }
        return out;
    }
    XTextProperty text{};
    std::string bytes = p->bytes;
    text.value = reinterpret_cast<unsigned char*>(bytes.data());
    text.encoding = p->type;
    text.format = 8;
    text.nitems = bytes.size();
    char** list = nullptr;
    int count = 0;
    if (Xutf8TextPropertyToTextList(dpy(), &text, &list, &count) >= Success && list) {
        for (int i = 0; i < count; ++i) out += list[i];
        XFreeStringList(list);
    }
    return out;
}

// WM_CLASS's class part, as XGetClassHint reads it; nullopt when the window has no such hint.
std::optional<std::string> decode_wm_class(const std::optional<Property>& p) {
    if (!p || p->type != XA_STRING || p->format != 8) return std::nullopt;
    const std::string& b = p->bytes;
    std::size_t name_end = b.find('\0');
    if (name_end == std::string::npos) return std::string();
    std::size_t class_end = b.find('\0', name_end + 1);
    return b.substr(name_end + 1, (class_end == std::string::npos ? b.size() : class_end) - name_end - 1);
}

std::optional<std::string> text_property(const std::optional<Property>& p) {
    if (!p || p->format != 8) return std::nullopt;
    return p->bytes;
}

// What a window's class and text are made of, read for many windows in one round trip. Controls
// are X child windows that their program tags with a class and a text.
struct Facts {
    bool exists = false;
    std::optional<Property> control_class, control_text, net_wm_name, wm_name, wm_class;

    std::string title() const {
        if (auto name = text_property(net_wm_name)) return *name;
        return decode_wm_name(wm_name);
    }
    std::optional<std::string> cls() const { return decode_wm_class(wm_class); }
    // GetWindowText: a control's text, else the title; "" for a window that is gone.
    std::string text() const {
        if (!exists) return "";
        if (text_property(control_class)) return text_property(control_text).value_or("");
        return title();
    }
    // GetClassName: a control's class, else WM_CLASS's class.
    std::string class_name() const {
        if (auto control = text_property(control_class)) return *control;
        return chrome::top_level_class(cls().value_or(""));
    }
    // Whether the enumeration takes the window for a program's: it has a class or a title.
    bool named() const { return cls().has_value() || !title().empty(); }
};

std::vector<Facts> facts_of(const std::vector<Window>& windows) {
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t control_class, control_text, net_wm_name, wm_name, wm_class;
    };
    Atom names[] = {atom("_ROBOKIT_CONTROL_CLASS"), atom("_ROBOKIT_CONTROL_TEXT"), atom("_NET_WM_NAME"), XA_WM_NAME,
                    XA_WM_CLASS};
    Batch b;
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (Window w : windows) {
        Asked a{};
        if (plausible(w))
            a = {b.ask_attributes(w),      b.ask_property(w, names[0]), b.ask_property(w, names[1]),
                 b.ask_property(w, names[2]), b.ask_property(w, names[3]), b.ask_property(w, names[4])};
        asked.push_back(a);
    }
    std::vector<Facts> out(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (!plausible(windows[i])) continue;
        Facts& f = out[i];
        f.exists = b.take(asked[i].attributes).has_value();
        f.control_class = b.take(asked[i].control_class);
        f.control_text = b.take(asked[i].control_text);
        f.net_wm_name = b.take(asked[i].net_wm_name);
        f.wm_name = b.take(asked[i].wm_name);
        f.wm_class = b.take(asked[i].wm_class);
    }
    return out;
}

Facts facts_of(Window w) { return facts_of(std::vector<Window>{w})[0]; }

std::string title(Window w) { return facts_of(w).title(); }
std::optional<std::string> wm_class(Window w) { return facts_of(w).cls(); }
std::optional<std::string> control_class(Window w) { return text_property(facts_of(w).control_class); }

bool wm_running() {
    if (!g_wm) {
        auto check = cardinal(root(), "_NET_SUPPORTING_WM_CHECK");
        g_wm = check && alive(static_cast<Handle>(*check));
    }
    return *g_wm;
}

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

// The window manager handles requests in the order the server delivers them. Asking it to
// publish the frame extents of our own probe window, and seeing the answer, therefore means that
// everything asked of it before has been handled too. The question goes out with the request it
// follows; the waits look for the answer beside the state they wait for.
void ask_wm_round_trip() {
    if (!g_probe) {
        g_probe = XCreateSimpleWindow(dpy(), root(), -10, -10, 1, 1, 0, 0, 0);
        XSelectInput(dpy(), g_probe, PropertyChangeMask);
    }
    XDeleteProperty(dpy(), g_probe, atom("_NET_FRAME_EXTENTS"));
    send_to_root(g_probe, "_NET_REQUEST_FRAME_EXTENTS", {0, 0, 0, 0, 0});
    XFlush(dpy());
}

bool wm_answered() { return read_property(g_probe, atom("_NET_FRAME_EXTENTS")).has_value(); }

// Sends what was asked, then waits (bounded) until the state that the call promises holds and the
// window manager has handled the request, so that what it does in the same turn is done too.
template <class Pred>
bool settle(Pred reached, const Wake& wake = any_event) {
    bool answered = !wm_running();
    if (!answered) ask_wm_round_trip();
    XFlush(dpy());
    Window probe = g_probe;
    bool both = wait_until([&] {
        if (!reached()) return false;
        if (!answered) answered = wm_answered();
        return answered;
    }, kWmAnswer, [&](const XEvent& ev) { return ev.xany.window == probe || wake(ev); });
    return both || reached();
}

// Makes the waits wake on what changes on `w` itself: its properties and its geometry.
void watch(Window w) { XSelectInput(dpy(), w, PropertyChangeMask | StructureNotifyMask); }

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

void require(bool reached) {
    if (!reached) throw WinError(1460);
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
    wait_until([&] {
        if (!answered && (!wm || wm_answered())) answered = Clock::now();
        if (!answered) return false;
        return maximized(w) == on || Clock::now() - *answered >= kQuiet;
    }, kWmAnswer);
}

// The rectangle of `w` itself (border included) in root coordinates.
Rect own_rect(Window w) {
    Batch b;
    auto geometry = b.ask_geometry(w);
    auto origin = b.ask_origin(w);
    auto r = b.take(geometry, origin);
    if (!r) throw WinError(1400);
    return *r;
}

std::optional<std::pair<long, long>> collect_size(Batch& b, xcb_get_geometry_cookie_t k) {
    auto g = b.take_geometry(k);
    if (!g) return std::nullopt;
    return std::pair<long, long>{g->width, g->height};
}

// The frame takes `want` and `client` gets `size` inside it: once both are there, the window
// manager is done with the request. A window manager may hold a window to its minimum size, as
// Windows does; then the rectangle it settles on is the answer: once it has answered the probe it
// has handled the request, so the wait goes on only while the rectangle still changes, not for the
// whole bound. The events the server sends carry the new geometry, so the wait reads the server
// again only when none came for a while.
void settle_rect(Window frame, const Rect& want, Window client, std::pair<long, long> size, Rect known,
                 std::pair<long, long> known_size) {
    watch(client);
    // The probe goes out only once the answer is not the one asked for: handling it costs the
    // window manager time that the request itself would otherwise have.
    bool asked = false, informed = false;
    Atom extents = atom("_NET_FRAME_EXTENTS");
    bool answered = false, gone = false;
    std::optional<Rect> last;
    auto quiet_since = Clock::now(), heard = Clock::now();
    auto reread = [&] {
        Batch b;
        auto geometry = b.ask_geometry(frame);
        auto origin = b.ask_origin(frame);
        auto inner = b.ask_geometry(client);
        auto now = b.take(geometry, origin);
        auto got = collect_size(b, inner);
        if (asked && !answered) answered = wm_answered();
        gone = !now || !got;
        if (!gone) {
            known = *now;
            known_size = *got;
        }
        informed = true;
    };
    wait_until([&] {
        if (Clock::now() - heard >= kPoll) {
            reread();
            heard = Clock::now();
        }
        if (gone) return true;
        if (known == want && known_size == size) return true;
        if (!informed) return false;
        if (!asked) {
            ask_wm_round_trip();
            asked = true;
        }
        if (!answered) return false;
        if (known == want) return true;
        if (known != last) {
            last = known;
            quiet_since = Clock::now();
        }
        return Clock::now() - quiet_since >= kQuiet;
    }, kWmAnswer, [&](const XEvent& ev) {
        bool heard_now = true;
        if (ev.type == ConfigureNotify && !ev.xconfigure.send_event && ev.xconfigure.window == frame) {
            const XConfigureEvent& c = ev.xconfigure;
            known = {c.x, c.y, c.x + c.width + 2L * c.border_width, c.y + c.height + 2L * c.border_width};
        } else if (ev.type == ConfigureNotify && !ev.xconfigure.send_event && ev.xconfigure.window == client) {
            known_size = {ev.xconfigure.width, ev.xconfigure.height};
        } else if (ev.type == PropertyNotify && ev.xproperty.window == g_probe && ev.xproperty.atom == extents &&
                   ev.xproperty.state == PropertyNewValue) {
            answered = true;
        } else if (ev.type == DestroyNotify && (ev.xdestroywindow.window == frame || ev.xdestroywindow.window == client)) {
            gone = true;
        } else {
            heard_now = false;
        }
        if (heard_now) {
            heard = Clock::now();
            informed = true;
        }
        return heard_now;
    });
}

// The X client that created `w` (the base of its resource ids), 0 when the server cannot tell.
XID creator_of(Window w) {
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(dpy(), &event_base, &error_base)) return 0;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_XID_MASK};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    XID client = 0;
    if (XResQueryClientIds(dpy(), 1, &spec, &count, &ids) == Success) {
        if (count > 0) client = ids[0].spec.client;
        XResClientIdsDestroy(count, ids);
    }
    return client;
}

Window client_in(Window frame);

// A window of some program, as opposed to the desktop and the window manager's own windows (its
// frames with their decorations, its check window): only a program's window may be asked to close.
bool program_window(Window w) {
    if (w == root()) return false;
    auto check = cardinal(root(), "_NET_SUPPORTING_WM_CHECK");
    if (!check || !alive(static_cast<Handle>(*check))) return true;
    Window wm = static_cast<Window>(*check);
    if (w == wm) return false;
    XID creator = creator_of(w);
    if (creator) return creator != creator_of(wm);
    // Without the server's word, the tree tells: a window inside a frame but outside its client
    // is the window manager's.
    for (Window up = w; up && up != root(); up = parent_of(up))
        if (wm_state(up) >= 0) return true;
    Window top = top_ancestor(w);
    return client_in(top) == 0;
}

long process_of(Window w) {
    int event_base = 0, error_base = 0;
    long pid = 0;
    if (XResQueryExtension(dpy(), &event_base, &error_base)) {
        XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
        long count = 0;
        XResClientIdValue* ids = nullptr;
        if (XResQueryClientIds(dpy(), 1, &spec, &count, &ids) == Success) {
            for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&ids[i]);
            XResClientIdsDestroy(count, ids);
        }
    }
    if (pid <= 0) pid = cardinal(w, "_NET_WM_PID").value_or(0);
    return pid > 0 ? pid : 0;
}

void collect_children(Window w, std::vector<Handle>& out) {
    auto t = query_tree(w);
    if (!t) return;
    for (Window child : t->children) {
        out.push_back(child);
        collect_children(child, out);
    }
}

// The client inside a window manager's frame: the nearest descendant that carries WM_STATE. While
// the window manager is still taking a window in, the client sits in its frame without WM_STATE
// yet; then the nearest descendant with a class or a title is the client.
Window client_in(Window frame) {
    std::vector<Window> level{frame};
    Window named = 0;
    for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
        std::vector<Window> next;
        for (Window w : level) {
            auto t = query_tree(w);
            if (!t) continue;
            for (Window child : t->children) {
                if (wm_state(child) >= 0) return child;
                if (!named && (wm_class(child) || !title(child).empty())) named = child;
                next.push_back(child);
            }
        }
        level = std::move(next);
    }
    return named;
}

// For top-level windows that are neither clients nor frames of a listed client: the nearest
// descendant (three levels down at most) that carries WM_STATE, else the nearest one with a class
// or a title, else the window itself when it has one; 0 for none. A window manager that is still
// taking a window in has put the client in its frame without WM_STATE yet. Level by level for all
// windows at once, a few round trips in all.
std::map<Window, Window> clients_within(const std::vector<Window>& tops) {
    struct Walk {
        std::vector<Window> level, visited;
        Window found = 0;
    };
    std::map<Window, Walk> walks;
    for (Window w : tops) walks[w].level = {w};
    Atom state = atom("WM_STATE");
    for (int depth = 0; depth < 3; ++depth) {
        Batch trees;
        std::vector<std::pair<Walk*, xcb_query_tree_cookie_t>> asked;
        for (auto& [top, walk] : walks)
            if (!walk.found)
                for (Window w : walk.level) asked.emplace_back(&walk, trees.ask_tree(w));
        if (asked.empty()) break;
        std::map<Walk*, std::vector<Window>> next;
        for (auto& [walk, k] : asked)
            if (auto t = trees.take(k)) next[walk].insert(next[walk].end(), t->children.begin(), t->children.end());
        Batch states;
        std::vector<std::tuple<Walk*, Window, xcb_get_property_cookie_t>> looked;
        for (auto& [walk, children] : next)
            for (Window child : children) looked.emplace_back(walk, child, states.ask_property(child, state));
        for (auto& [walk, child, k] : looked) {
            auto p = states.take(k);
            if (!walk->found && p && p->format == 32 && !p->longs.empty()) walk->found = child;
        }
        for (auto& [top, walk] : walks) {
            walk.level = std::move(next[&walk]);
            walk.visited.insert(walk.visited.end(), walk.level.begin(), walk.level.end());
        }
    }
    std::vector<Window> named_asked;
    for (auto& [top, walk] : walks)
        if (!walk.found) {
            named_asked.insert(named_asked.end(), walk.visited.begin(), walk.visited.end());
            named_asked.push_back(top);
        }
    std::vector<Facts> facts = facts_of(named_asked);
    std::size_t at = 0;
    std::map<Window, Window> out;
    for (auto& [top, walk] : walks) {
        out[top] = walk.found;
        if (walk.found) continue;
        for (Window child : walk.visited) {
            if (!out[top] && facts[at].named()) out[top] = child;
            ++at;
        }
        if (!out[top] && facts[at].named()) out[top] = top;
        ++at;
    }
    return out;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask) {
    if (!mask) return 0;
    int shift = __builtin_ctzl(mask);
    unsigned long top = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / top);
}

void release_shm() {
    if (g_shm.attached && !g_lost) XShmDetach(dpy(), &g_shm.info);
    if (g_shm.info.shmaddr) shmdt(g_shm.info.shmaddr);
    bool refused = g_shm.refused;
    g_shm = Shm{};
    g_shm.refused = refused;
}

// A segment of at least `size` bytes that the server has attached; false where it cannot share
// memory with us (a remote server, another IPC namespace), which is then not asked again.
bool shm_segment(std::size_t size) {
    if (g_shm.refused) return false;
    if (g_shm.attached && g_shm.size >= size) return true;
    release_shm();
    int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (id < 0) {
        g_shm.refused = true;
        return false;
    }
    void* at = shmat(id, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) {
        shmctl(id, IPC_RMID, nullptr);
        g_shm.refused = true;
        return false;
    }
    g_shm.info.shmid = id;
    g_shm.info.shmaddr = static_cast<char*>(at);
    g_shm.info.readOnly = False;
    int refused = x_error_of([] { XShmAttach(dpy(), &g_shm.info); });
    // Once both sides hold it, the segment goes with the last of them.
    shmctl(id, IPC_RMID, nullptr);
    g_shm.attached = refused == 0;
    g_shm.size = size;
    if (!g_shm.attached) {
        release_shm();
        g_shm.refused = true;
    }
    return g_shm.attached;
}

// The screen's pixels in a rectangle: through shared memory where the server offers it (no copy
// through the socket), else a plain GetImage.
struct Grab {
    XImage* image = nullptr;

    Grab(int x, int y, unsigned width, unsigned height) {
        Display* d = dpy();
        int screen = DefaultScreen(d);
        if (XShmQueryExtension(d)) {
            image = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)),
                                    ZPixmap, nullptr, &g_shm.info, width, height);
            if (image && shm_segment(static_cast<std::size_t>(image->bytes_per_line) * height)) {
                image->data = g_shm.info.shmaddr;
                image->obdata = reinterpret_cast<char*>(&g_shm.info);
                ++g_round_trips;
                if (XShmGetImage(d, root(), image, x, y, AllPlanes)) return;
            }
            drop();
        }
        ++g_round_trips;
        image = XGetImage(d, root(), x, y, width, height, AllPlanes, ZPixmap);
    }
    ~Grab() { drop(); }
    Grab(const Grab&) = delete;
    Grab& operator=(const Grab&) = delete;

    void drop() {
        if (!image) return;
        // The segment and its description are ours, not the image's to free.
        if (image->obdata == reinterpret_cast<char*>(&g_shm.info)) {
            image->data = nullptr;
            image->obdata = nullptr;
        }
        XDestroyImage(image);
        image = nullptr;
    }
};

KeySym keysym_of(unsigned vk) {
    switch (vk) {
        case con::VK_SHIFT: return XK_Shift_L;
        case con::VK_CONTROL: return XK_Control_L;
        case con::VK_MENU: return XK_Alt_L;
        case con::VK_LWIN: return XK_Super_L;
        case con::VK_TAB: return XK_Tab;
        case con::VK_RETURN: return XK_Return;
        case con::VK_SPACE: return XK_space;
        default: break;
    }
    // The keysyms of the US layout's punctuation keys are the codes of the characters they type.
    for (const auto& key : con::oem_keys)
        if (static_cast<unsigned>(key.vk) == vk) return static_cast<KeySym>(static_cast<unsigned char>(key.plain));
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    return NoSymbol;
}

}  // namespace

Handle desktop_window() {
    return exported([] { return root(); });
}

bool is_window(Handle h) {
    if (chrome::is_render_handle(h)) return chrome::render_alive(h);
    return exported([h] { return alive(h); });
}

std::vector<Handle> top_level_windows() {
    return exported([&]() -> std::vector<Handle> {
        Window r = root();
        Batch first;
        auto tree_asked = first.ask_tree(r);
        auto list_asked = first.ask_property(r, atom("_NET_CLIENT_LIST"));
        auto tree = first.take(tree_asked);
        auto list = first.take(list_asked);
        if (!tree) return {};
        const std::vector<Window>& tops = tree->children;

        // The window manager's list names its clients; the tree confirms each one (WM_STATE, and
        // the frame right below the root that holds it), so a stale or forged list changes nothing.
        std::vector<Window> listed;
        if (list && list->format == 32) listed.assign(list->longs.begin(), list->longs.end());
        Atom state = atom("WM_STATE");
        Batch second;
        std::vector<xcb_get_property_cookie_t> top_states, listed_states;
        std::vector<xcb_query_tree_cookie_t> listed_trees;
        for (Window w : tops) top_states.push_back(second.ask_property(w, state));
        for (Window c : listed) {
            listed_states.push_back(second.ask_property(c, state));
            listed_trees.push_back(second.ask_tree(c));
        }
        std::vector<bool> managed;
        for (auto& k : top_states) {
            auto p = second.take(k);
            managed.push_back(p && p->format == 32 && !p->longs.empty());
        }
        std::map<Window, Window> client_of_frame;  // 0: more than one client, left to the tree walk
        for (std::size_t i = 0; i < listed.size(); ++i) {
            auto p = second.take(listed_states[i]);
            auto t = second.take(listed_trees[i]);
            if (!p || p->format != 32 || p->longs.empty() || !t || t->parent == r) continue;
            auto [at, fresh] = client_of_frame.emplace(t->parent, listed[i]);
            if (!fresh) at->second = 0;
        }

        std::vector<Window> rest;
        for (std::size_t i = 0; i < tops.size(); ++i) {
            auto at = client_of_frame.find(tops[i]);
            if (!managed[i] && (at == client_of_frame.end() || at->second == 0)) rest.push_back(tops[i]);
        }
        std::map<Window, Window> found = clients_within(rest);

        std::vector<Handle> out;
        for (std::size_t i = tops.size(); i-- > 0;) {
            Window w = tops[i];
            auto framed = client_of_frame.find(w);
            if (managed[i]) {
                out.push_back(w);
            } else if (framed != client_of_frame.end() && framed->second) {
                out.push_back(framed->second);
            } else if (Window client = found[w]) {
                // Also a hidden (withdrawn) window, or one that bypasses the window manager.
                out.push_back(client);
            }
        }
        return out;
    });
}

std::vector<Names> names_of(const std::vector<Handle>& windows) {
    return exported([&]() -> std::vector<Names> {
        std::vector<Window> ids(windows.begin(), windows.end());
        std::vector<Names> out;
        for (const Facts& f : facts_of(ids)) out.push_back({f.exists, f.exists ? f.class_name() : "", f.text()});
        return out;
    });
}

unsigned long round_trips() { return g_round_trips; }

std::vector<Handle> child_windows(Handle parent) {
    return exported([&]() -> std::vector<Handle> {
        // Windows enumerates the top-level windows for a parent of 0, as EnumWindows does.
        if (parent == 0) return top_level_windows();
        std::vector<Handle> out;
        if (alive(parent)) collect_children(parent, out);
        return out;
    });
}

std::string window_text(Handle h) {
    return exported([&]() -> std::string {
        return facts_of(h).text();
    });
}

std::string class_name(Handle h) {
    if (chrome::is_render_handle(h)) return chrome::render_class_name(h);
    return exported([&]() -> std::string {
        Facts f = facts_of(h);
        if (!f.exists) throw WinError(1400);
        return f.class_name();
    });
}

Rect window_rect(Handle h) {
    return exported([&]() -> Rect {
        if (!alive(h)) throw WinError(1400);
        if (h == root()) return own_rect(h);
        return own_rect(is_client(h) ? top_ancestor(h) : h);
    });
}

std::pair<long, long> thread_process_id(Handle h) {
    return exported([&]() -> std::pair<long, long> {
        if (!alive(h)) return {0, 0};
        long pid = process_of(h);
        // X knows processes, not threads; the process's main thread has the process's id.
        return {pid, pid};
    });
}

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
        auto is_active = [](const std::optional<Property>& p, Handle w) {
            return p && p->format == 32 && !p->longs.empty() && static_cast<Handle>(p->longs[0]) == w;
        };
        if (is_active(now, h)) return;
        g_wm = check && check->format == 32 && !check->longs.empty() && alive(static_cast<Handle>(check->longs[0]));
        // Source 2 ("pager"): a request on the user's behalf, which focus-stealing prevention obeys.
        send_to_root(h, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
        // A refusal reads as pywin32 reports one: error 0.
        bool reached = settle([&] { return is_active(read_property(r, active), h); }, [r, active](const XEvent& ev) {
            return ev.type == PropertyNotify && ev.xproperty.window == r && ev.xproperty.atom == active;
        });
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

void set_window_pos(Handle h, long insert_after, long x, long y, long cx, long cy, unsigned flags) {
    return exported([&]() -> void {
        if (flags & ~(con::SWP_NOSIZE | con::SWP_NOMOVE | con::SWP_NOZORDER))
            throw Unsupported("SetWindowPos: only the flags SWP_NOSIZE, SWP_NOMOVE and SWP_NOZORDER are carried out");
        bool restack = !(flags & con::SWP_NOZORDER);
        if (restack && insert_after != 0)
            throw Unsupported("SetWindowPos: only HWND_TOP is carried out as the window to insert after");
        Window r = root();
        if (!plausible(h)) throw WinError(1400);
        // Where the window is, what holds it and whether a window manager runs, in two round
        // trips for a managed client.
        Batch b;
        auto state_asked = b.ask_property(h, atom("WM_STATE"));
        auto tree_asked = b.ask_tree(h);
        auto inner_asked = std::pair{b.ask_geometry(h), b.ask_origin(h)};
        auto size_asked = b.ask_geometry(h);
        auto check_asked = b.ask_property(r, atom("_NET_SUPPORTING_WM_CHECK"));
        auto state = b.take(state_asked);
        auto tree = b.take(tree_asked);
        auto inner = b.take(inner_asked.first, inner_asked.second);
        auto inner_size = collect_size(b, size_asked);
        auto check = b.take(check_asked);
        if (!tree || !inner || !inner_size) throw WinError(1400);
        bool client = h != r && ((state && state->format == 32 && !state->longs.empty()) || tree->parent == r);
        Window frame = h;
        Rect now = *inner;
        if (client && tree->parent != r) {
            Batch up;
            auto parent_tree = up.ask_tree(tree->parent);
            auto parent_rect = std::pair{up.ask_geometry(tree->parent), up.ask_origin(tree->parent)};
            std::optional<xcb_get_window_attributes_cookie_t> check_alive;
            if (check && check->format == 32 && !check->longs.empty() && plausible(check->longs[0]))
                check_alive = up.ask_attributes(static_cast<Window>(check->longs[0]));
            auto t = up.take(parent_tree);
            auto rect = up.take(parent_rect.first, parent_rect.second);
            if (check_alive) g_wm = up.take(*check_alive).has_value();
            if (t && t->parent == r && rect) {
                frame = tree->parent;
                now = *rect;
            } else {
                frame = top_ancestor(h);
                now = own_rect(frame);
            }
        }
        Rect want;
        want.left = (flags & con::SWP_NOMOVE) ? now.left : x;
        want.top = (flags & con::SWP_NOMOVE) ? now.top : y;
        want.right = want.left + ((flags & con::SWP_NOSIZE) ? now.right - now.left : cx);
        want.bottom = want.top + ((flags & con::SWP_NOSIZE) ? now.bottom - now.top : cy);

        if (frame != h && wm_running()) {
            // The frame takes the outer size asked for; the client gets what the decorations leave.
            long width = (want.right - want.left) - (inner->left - now.left) - (now.right - inner->right);
            long height = (want.bottom - want.top) - (inner->top - now.top) - (now.bottom - inner->bottom);
            // North-west gravity: x and y place the frame's outer top-left corner. Source 2, as above.
            width = std::max(1L, width);
            height = std::max(1L, height);
            // Only what changes is asked for: a size asked again costs the window manager a resize.
            long fields = 0;
            if (!(flags & con::SWP_NOMOVE)) fields |= 0x3 << 8;
            if (!(flags & con::SWP_NOSIZE)) fields |= 0xc << 8;
            send_to_root(h, "_NET_MOVERESIZE_WINDOW", {1 | fields | (2 << 12), want.left, want.top, width, height});
            if (restack) XRaiseWindow(dpy(), h);
            settle_rect(frame, want, h, {width, height}, now, *inner_size);
            return;
        }
        XWindowAttributes a;
        XGetWindowAttributes(dpy(), h, &a);
        long border = 2L * a.border_width;
        // Unmanaged windows take parent coordinates, as child windows do on Windows.
        long px = (flags & con::SWP_NOMOVE) ? a.x : x;
        long py = (flags & con::SWP_NOMOVE) ? a.y : y;
        XMoveResizeWindow(dpy(), h, static_cast<int>(px), static_cast<int>(py),
                          static_cast<unsigned>(std::max(1L, want.right - want.left - border)),
                          static_cast<unsigned>(std::max(1L, want.bottom - want.top - border)));
        if (restack) XRaiseWindow(dpy(), h);
        XSync(dpy(), False);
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

bool set_window_text(Handle h, const std::string& text) {
    return exported([&]() -> bool {
        if (!alive(h)) return false;
        bool control = control_class(h).has_value();
        int refused = x_error_of([&] {
            if (control) {
                set_utf8_property(h, "_ROBOKIT_CONTROL_TEXT", text);
            } else {
                set_utf8_property(h, "_NET_WM_NAME", text);
                set_utf8_property(h, "WM_NAME", text);
            }
        });
        // A window gone meanwhile answers as one gone before; a text the server would not take
        // (longer than its requests may be) is an edit control's "no room", never a success.
        if (refused == BadWindow) return false;
        if (refused) throw WinError(8);
        return true;
    });
}

bool click_button(Handle h) {
    return exported([&]() -> bool {
        if (!alive(h)) return false;
        auto cls = control_class(h);
        if (!cls) return false;
        std::string lower = *cls;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower != "button") return false;

        static unsigned long counter = 0;
        long serial = static_cast<long>(((static_cast<unsigned long>(getpid()) << 12) + ++counter) & 0x7fffffffUL);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = h;
        ev.xclient.message_type = atom("_ROBOKIT_BM_CLICK");
        watch(h);  // the acknowledgement is a property the program sets on the button
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = serial;
        XSendEvent(dpy(), h, False, NoEventMask, &ev);
        XSync(dpy(), False);
        // SendMessage returns once the window has handled the message; a program that closes its
        // dialog from the click may destroy the button right after acknowledging it.
        bool answered = wait_until(
            [h, serial] { return !alive(h) || cardinal(h, "_ROBOKIT_BM_CLICK_ACK") == serial; }, kProgramAnswer);
        if (!answered) throw WinError(1460);
        return true;
    });
}

void key_event(unsigned virtual_key, unsigned flags) {
    return exported([&]() -> void {
        KeySym sym = keysym_of(virtual_key);
        if (sym == NoSymbol)
            throw Unsupported("keybd_event: the virtual key " + std::to_string(virtual_key) +
                              " has no X11 key in the stand-in");
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(dpy(), &event_base, &error_base, &major, &minor))
            throw Unsupported("keybd_event: the X server has no XTEST extension");
        KeyCode code = XKeysymToKeycode(dpy(), sym);
        if (code == 0) throw Unsupported("keybd_event: the X keyboard has no key for virtual key " + std::to_string(virtual_key));
        XTestFakeKeyEvent(dpy(), code, (flags & con::KEYEVENTF_KEYUP) ? False : True, CurrentTime);
        // Once the server has the event, input that another connection sends afterwards comes after it.
        XSync(dpy(), False);
    });
}

Capture capture(const Rect& r) {
    return exported([&]() -> Capture {
        Capture out;
        out.width = std::max(0L, r.right - r.left);
        out.height = std::max(0L, r.bottom - r.top);
        out.bgr.assign(static_cast<std::size_t>(out.width * out.height * 3), 0);
        Batch b;
        auto screen = b.take(b.ask_geometry(root()), b.ask_origin(root()));
        if (!screen) throw std::runtime_error("the X server refused to read the screen");
        long x0 = std::max(r.left, 0L), y0 = std::max(r.top, 0L);
        long x1 = std::min(r.right, screen->right), y1 = std::min(r.bottom, screen->bottom);
        if (x1 <= x0 || y1 <= y0) return out;
        Grab grab(static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                  static_cast<unsigned>(y1 - y0));
        XImage* image = grab.image;
        if (!image) throw std::runtime_error("the X server refused to read the screen");
        std::size_t stride = static_cast<std::size_t>(out.width) * 3;
        std::size_t left = static_cast<std::size_t>(x0 - r.left) * 3;
        bool bgrx = image->bits_per_pixel == 32 && image->byte_order == LSBFirst && image->red_mask == 0xff0000 &&
                    image->green_mask == 0xff00 && image->blue_mask == 0xff;
        for (long y = y0; y < y1; ++y) {
            std::uint8_t* to = out.bgr.data() + static_cast<std::size_t>(y - r.top) * stride + left;
            if (bgrx) {
                // The common 24-bit visual: blue, green, red and a padding byte a pixel.
                const auto* from = reinterpret_cast<const std::uint8_t*>(image->data) +
                                   static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(image->bytes_per_line);
                for (long x = x0; x < x1; ++x, from += 4, to += 3) {
                    to[0] = from[0];
                    to[1] = from[1];
                    to[2] = from[2];
                }
                continue;
            }
            for (long x = x0; x < x1; ++x, to += 3) {
                unsigned long pixel = XGetPixel(image, static_cast<int>(x - x0), static_cast<int>(y - y0));
                to[0] = channel(pixel, image->blue_mask);
                to[1] = channel(pixel, image->green_mask);
                to[2] = channel(pixel, image->red_mask);
            }
        }
        return out;
    });
}

}  // namespace winshim
