#include "x11.hpp"

#include "chrome_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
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
constexpr milliseconds kPoll{5};
// How long a rectangle that differs from the one asked for must stay unchanged to be final.
constexpr milliseconds kQuiet{200};

constexpr long kWithdrawn = 0, kNormal = 1, kIconic = 3;

Display* g_display = nullptr;
Window g_root = 0;
Window g_probe = 0;  // our own never-mapped window, for round trips through the window manager
XErrorHandler g_previous_handler = nullptr;
std::map<std::string, Atom> g_atoms;

// Xlib's default handler exits the process; a handle that names a window that has just gone must
// only make that one call fail. Errors of other connections in the process (Tk's) go on to the
// handler that was installed before ours.
int on_x_error(Display* display, XErrorEvent* event) {
    if (display == g_display) return 0;
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

// The connection follows DISPLAY: a process (a test run) that moves to another X server gets a
// new connection. The old one is left as it is, never closed: its server may be gone, and closing
// a dead connection makes Xlib exit the process.
Display* dpy() {
    static std::string opened;
    const char* name = std::getenv("DISPLAY");
    if (g_display && name && opened == name) return g_display;
    if (!name || !*name)
        throw NoDisplay("no X display: the DISPLAY environment variable is not set, and the Windows stand-in "
                        "needs a running X server");
    Display* display = XOpenDisplay(name);
    if (!display)
        throw NoDisplay(std::string("cannot open the X display '") + name +
                        "' named by DISPLAY: the Windows stand-in needs a running X server");
    static bool handler_installed = false;
    if (!handler_installed) {
        g_previous_handler = XSetErrorHandler(on_x_error);
        handler_installed = true;
    }
    g_display = display;
    opened = name;
    g_root = DefaultRootWindow(display);
    g_probe = 0;
    g_atoms.clear();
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

template <class Pred>
bool wait_until(Pred done, milliseconds limit) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// X ids have 29 bits; anything wider can name no window, and asking the server about it would
// only be refused.
bool plausible(Handle h) { return h != 0 && h <= 0x1fffffffUL; }

bool alive(Handle h) {
    if (!plausible(h)) return false;
    XWindowAttributes a;
    return XGetWindowAttributes(dpy(), h, &a) != 0;
}

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;        // format 8
    std::vector<long> longs;  // format 32 (Xlib hands them over as longs)
};

std::optional<Property> read_property(Window w, Atom name) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(dpy(), w, name, 0, 1L << 22, False, AnyPropertyType, &type, &format, &count,
                                    &after, &data);
    if (status != Success || type == None) {
        if (data) XFree(data);
        return std::nullopt;
    }
    Property p;
    p.type = type;
    p.format = format;
    if (format == 8) {
        p.bytes.assign(reinterpret_cast<char*>(data), count);
    } else if (format == 32) {
        auto* values = reinterpret_cast<long*>(data);
        p.longs.assign(values, values + count);
    }
    XFree(data);
    return p;
}

std::optional<std::string> utf8_property(Window w, const char* name) {
    auto p = read_property(w, atom(name));
    if (!p || p->format != 8) return std::nullopt;
    return p->bytes;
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

struct Tree {
    Window parent = 0;
    std::vector<Window> children;  // bottom of the stack (first created) first
};

std::optional<Tree> query_tree(Window w) {
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(dpy(), w, &root_return, &parent, &children, &count)) return std::nullopt;
    Tree t;
    t.parent = parent;
    if (children) {
        t.children.assign(children, children + count);
        XFree(children);
    }
    return t;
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

std::string wm_name(Window w) {
    XTextProperty text{};
    if (!XGetTextProperty(dpy(), w, &text, XA_WM_NAME) || !text.value) return "";
    std::string out;
    if (text.encoding == atom("UTF8_STRING")) {
        out.assign(reinterpret_cast<char*>(text.value), text.nitems);
    } else if (text.encoding == XA_STRING) {
        for (unsigned long i = 0; i < text.nitems; ++i) {
            unsigned char c = text.value[i];
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xc0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3f));
            }
        }
    } else {
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(dpy(), &text, &list, &count) >= Success && list) {
            for (int i = 0; i < count; ++i) out += list[i];
            XFreeStringList(list);
        }
    }
    XFree(text.value);
    return out;
}

std::string title(Window w) {
    if (auto name = utf8_property(w, "_NET_WM_NAME")) return *name;
    return wm_name(w);
}

std::optional<std::string> wm_class(Window w) {
    XClassHint hint{};
    if (!XGetClassHint(dpy(), w, &hint)) return std::nullopt;
    std::string cls = hint.res_class ? hint.res_class : "";
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return cls;
}

// Controls are X child windows that their program tags with a class and a text.
std::optional<std::string> control_class(Window w) { return utf8_property(w, "_ROBOKIT_CONTROL_CLASS"); }

bool wm_running() {
    auto check = cardinal(root(), "_NET_SUPPORTING_WM_CHECK");
    return check && alive(static_cast<Handle>(*check));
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
// publish the frame extents of our own probe window, and waiting for the answer, therefore means
// that everything asked of it before has been handled too.
void wm_round_trip() {
    if (!wm_running()) return;
    if (!g_probe) g_probe = XCreateSimpleWindow(dpy(), root(), -10, -10, 1, 1, 0, 0, 0);
    XDeleteProperty(dpy(), g_probe, atom("_NET_FRAME_EXTENTS"));
    send_to_root(g_probe, "_NET_REQUEST_FRAME_EXTENTS", {0, 0, 0, 0, 0});
    XSync(dpy(), False);
    wait_until([] { return read_property(g_probe, atom("_NET_FRAME_EXTENTS")).has_value(); }, kWmAnswer);
}

// Sends what was asked, lets the window manager handle it, then waits (bounded) for the state
// that the call promises.
template <class Pred>
bool settle(Pred reached) {
    XSync(dpy(), False);
    wm_round_trip();
    return wait_until(reached, kWmAnswer);
}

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

void set_maximized(Window w, bool on) {
    send_to_root(w, "_NET_WM_STATE",
                 {on ? 1 : 0, static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_VERT")),
                  static_cast<long>(atom("_NET_WM_STATE_MAXIMIZED_HORZ")), 2, 0});
    require(settle([w, on] { return maximized(w) == on; }));
}

// The rectangle of `w` itself (border included) in root coordinates.
Rect own_rect(Window w) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy(), w, &a)) throw WinError(1400);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy(), w, root(), 0, 0, &x, &y, &child);
    Rect r;
    r.left = x - a.border_width;
    r.top = y - a.border_width;
    r.right = r.left + a.width + 2L * a.border_width;
    r.bottom = r.top + a.height + 2L * a.border_width;
    return r;
}

// A window manager may hold a window to its minimum size, as Windows does; then the rectangle it
// settles on is the answer. After the round trip it has handled the request, so the wait goes on
// only while the rectangle still changes, not for the whole bound.
void settle_rect(Window w, const Rect& want) {
    XSync(dpy(), False);
    wm_round_trip();
    std::optional<Rect> last;
    auto quiet_since = Clock::now();
    wait_until([&] {
        if (!alive(w)) return true;
        Rect now = own_rect(top_ancestor(w));
        if (now == want) return true;
        if (now != last) {
            last = now;
            quiet_since = Clock::now();
        }
        return Clock::now() - quiet_since >= kQuiet;
    }, kWmAnswer);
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

KeySym keysym_of(unsigned vk) {
    switch (vk) {
        case 0x10: return XK_Shift_L;
        case 0x11: return XK_Control_L;
        case 0x12: return XK_Alt_L;
        case 0x5B: return XK_Super_L;
        case 0x09: return XK_Tab;
        case 0x0D: return XK_Return;
        case 0x20: return XK_space;
        // The US layout's punctuation keys (VK_OEM_*), as VkKeyScan names them.
        case 0xBA: return XK_semicolon;
        case 0xBB: return XK_equal;
        case 0xBC: return XK_comma;
        case 0xBD: return XK_minus;
        case 0xBE: return XK_period;
        case 0xBF: return XK_slash;
        case 0xC0: return XK_grave;
        case 0xDB: return XK_bracketleft;
        case 0xDC: return XK_backslash;
        case 0xDD: return XK_bracketright;
        case 0xDE: return XK_apostrophe;
        default: break;
    }
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    return NoSymbol;
}

}  // namespace

Handle desktop_window() { return root(); }

bool is_window(Handle h) { return chrome::is_render_handle(h) ? chrome::render_alive(h) : alive(h); }

std::vector<Handle> top_level_windows() {
    std::vector<Handle> out;
    auto t = query_tree(root());
    if (!t) return out;
    for (auto it = t->children.rbegin(); it != t->children.rend(); ++it) {
        Window w = *it;
        if (wm_state(w) >= 0) {
            out.push_back(w);
        } else if (Window client = client_in(w)) {
            out.push_back(client);
        } else if (wm_class(w) || !title(w).empty()) {
            // A hidden (withdrawn) window, or one that bypasses the window manager.
            out.push_back(w);
        }
    }
    return out;
}

std::vector<Handle> child_windows(Handle parent) {
    // Windows enumerates the top-level windows for a parent of 0, as EnumWindows does.
    if (parent == 0) return top_level_windows();
    std::vector<Handle> out;
    if (alive(parent)) collect_children(parent, out);
    return out;
}

std::string window_text(Handle h) {
    if (!alive(h)) return "";
    if (control_class(h)) return utf8_property(h, "_ROBOKIT_CONTROL_TEXT").value_or("");
    return title(h);
}

std::string class_name(Handle h) {
    if (chrome::is_render_handle(h)) return chrome::render_class_name(h);
    if (!alive(h)) throw WinError(1400);
    if (auto cls = control_class(h)) return *cls;
    return chrome::top_level_class(wm_class(h).value_or(""), wm_state(h) >= 0);
}

Rect window_rect(Handle h) {
    if (!alive(h)) throw WinError(1400);
    if (h == root()) return own_rect(h);
    return own_rect(is_client(h) ? top_ancestor(h) : h);
}

std::pair<long, long> thread_process_id(Handle h) {
    if (!alive(h)) return {0, 0};
    long pid = process_of(h);
    // X knows processes, not threads; the process's main thread has the process's id.
    return {pid, pid};
}

Handle foreground_window() {
    auto active = cardinal(root(), "_NET_ACTIVE_WINDOW");
    if (!active || *active == 0) return 0;
    Handle h = static_cast<Handle>(*active);
    return alive(h) ? h : 0;
}

void set_foreground_window(Handle h) {
    if (!alive(h)) throw WinError(1400);
    if (foreground_window() == h) return;
    // Source 2 ("pager"): a request on the user's behalf, which focus-stealing prevention obeys.
    send_to_root(h, "_NET_ACTIVE_WINDOW", {2, CurrentTime, 0, 0, 0});
    // A refusal reads as pywin32 reports one: error 0.
    if (!settle([h] { return foreground_window() == h; })) throw WinError(0);
}

bool show_window(Handle h, int command) {
    if (!alive(h)) return false;
    if (!is_client(h)) {
        XWindowAttributes a;
        XGetWindowAttributes(dpy(), h, &a);
        bool was_visible = a.map_state != IsUnmapped;
        if (command == sw::hide) {
            XUnmapWindow(dpy(), h);
        } else {
            XMapWindow(dpy(), h);
        }
        XSync(dpy(), False);
        return was_visible;
    }
    Shown before = shown(h);
    switch (command) {
        case sw::hide:
            if (before != Shown::withdrawn) {
                XWithdrawWindow(dpy(), h, DefaultScreen(dpy()));
                require(settle([h] { return shown(h) == Shown::withdrawn; }));
            }
            break;
        case sw::show:
            // A minimized window stays minimized, as on Windows.
            if (before == Shown::withdrawn) map_shown(h);
            break;
        case sw::minimize:
            if (before == Shown::withdrawn) map_shown(h);
            if (shown(h) != Shown::iconic) {
                XIconifyWindow(dpy(), h, DefaultScreen(dpy()));
                require(settle([h] { return shown(h) == Shown::iconic; }));
            }
            break;
        case sw::maximize:
            if (before != Shown::normal) map_shown(h);
            if (!maximized(h)) set_maximized(h, true);
            break;
        case sw::restore:
            if (before != Shown::normal) map_shown(h);
            if (maximized(h)) set_maximized(h, false);
            break;
        default:
            throw Unsupported("ShowWindow: the show command " + std::to_string(command) +
                              " is not one the stand-in carries out (SW_HIDE, SW_SHOW, SW_MINIMIZE, "
                              "SW_MAXIMIZE, SW_RESTORE)");
    }
    return before != Shown::withdrawn;
}

void set_window_pos(Handle h, long insert_after, long x, long y, long cx, long cy, unsigned flags) {
    if (flags & ~(swp::nosize | swp::nomove | swp::nozorder))
        throw Unsupported("SetWindowPos: only the flags SWP_NOSIZE, SWP_NOMOVE and SWP_NOZORDER are carried out");
    bool restack = !(flags & swp::nozorder);
    if (restack && insert_after != 0)
        throw Unsupported("SetWindowPos: only HWND_TOP is carried out as the window to insert after");
    if (!alive(h)) throw WinError(1400);

    Rect now = window_rect(h);
    Rect want;
    want.left = (flags & swp::nomove) ? now.left : x;
    want.top = (flags & swp::nomove) ? now.top : y;
    want.right = want.left + ((flags & swp::nosize) ? now.right - now.left : cx);
    want.bottom = want.top + ((flags & swp::nosize) ? now.bottom - now.top : cy);

    Window frame = is_client(h) ? top_ancestor(h) : h;
    if (frame != h && wm_running()) {
        // The frame takes the outer size asked for; the client gets what the decorations leave.
        Rect inner = own_rect(h);
        long width = (want.right - want.left) - (inner.left - now.left) - (now.right - inner.right);
        long height = (want.bottom - want.top) - (inner.top - now.top) - (now.bottom - inner.bottom);
        // North-west gravity: x and y place the frame's outer top-left corner. Source 2, as above.
        send_to_root(h, "_NET_MOVERESIZE_WINDOW",
                     {1 | (0xf << 8) | (2 << 12), want.left, want.top, std::max(1L, width), std::max(1L, height)});
        if (restack) XRaiseWindow(dpy(), h);
        settle_rect(h, want);
        return;
    }
    XWindowAttributes a;
    XGetWindowAttributes(dpy(), h, &a);
    long border = 2L * a.border_width;
    // Unmanaged windows take parent coordinates, as child windows do on Windows.
    long px = (flags & swp::nomove) ? a.x : x;
    long py = (flags & swp::nomove) ? a.y : y;
    XMoveResizeWindow(dpy(), h, static_cast<int>(px), static_cast<int>(py),
                      static_cast<unsigned>(std::max(1L, want.right - want.left - border)),
                      static_cast<unsigned>(std::max(1L, want.bottom - want.top - border)));
    if (restack) XRaiseWindow(dpy(), h);
    XSync(dpy(), False);
}

void close_window(Handle h) {
    if (!alive(h)) throw WinError(1400);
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
        // What the default window procedure does with a WM_CLOSE it is not told to refuse.
        XDestroyWindow(dpy(), h);
    }
    XSync(dpy(), False);
}

bool set_window_text(Handle h, const std::string& text) {
    if (!alive(h)) return false;
    if (control_class(h)) {
        set_utf8_property(h, "_ROBOKIT_CONTROL_TEXT", text);
    } else {
        set_utf8_property(h, "_NET_WM_NAME", text);
        set_utf8_property(h, "WM_NAME", text);
    }
    XSync(dpy(), False);
    return true;
}

bool click_button(Handle h) {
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
}

void key_event(unsigned virtual_key, unsigned flags) {
    KeySym sym = keysym_of(virtual_key);
    if (sym == NoSymbol)
        throw Unsupported("keybd_event: the virtual key " + std::to_string(virtual_key) +
                          " has no X11 key in the stand-in");
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(dpy(), &event_base, &error_base, &major, &minor))
        throw Unsupported("keybd_event: the X server has no XTEST extension");
    KeyCode code = XKeysymToKeycode(dpy(), sym);
    if (code == 0) throw Unsupported("keybd_event: the X keyboard has no key for virtual key " + std::to_string(virtual_key));
    XTestFakeKeyEvent(dpy(), code, (flags & keyeventf_keyup) ? False : True, CurrentTime);
    // Once the server has the event, input that another connection sends afterwards comes after it.
    XSync(dpy(), False);
}

Capture capture(const Rect& r) {
    Capture out;
    out.width = std::max(0L, r.right - r.left);
    out.height = std::max(0L, r.bottom - r.top);
    out.bgr.assign(static_cast<std::size_t>(out.width * out.height * 3), 0);
    XWindowAttributes screen;
    XGetWindowAttributes(dpy(), root(), &screen);
    long x0 = std::max(r.left, 0L), y0 = std::max(r.top, 0L);
    long x1 = std::min(r.right, static_cast<long>(screen.width)), y1 = std::min(r.bottom, static_cast<long>(screen.height));
    if (x1 <= x0 || y1 <= y0) return out;
    XImage* image = XGetImage(dpy(), root(), static_cast<int>(x0), static_cast<int>(y0), static_cast<unsigned>(x1 - x0),
                              static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!image) throw std::runtime_error("the X server refused to read the screen");
    auto channel = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
        if (!mask) return 0;
        int shift = __builtin_ctzl(mask);
        unsigned long top = mask >> shift;
        return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / top);
    };
    for (long y = y0; y < y1; ++y) {
        for (long x = x0; x < x1; ++x) {
            unsigned long pixel = XGetPixel(image, static_cast<int>(x - x0), static_cast<int>(y - y0));
            std::size_t at = static_cast<std::size_t>(((y - r.top) * out.width + (x - r.left)) * 3);
            out.bgr[at] = channel(pixel, image->blue_mask);
            out.bgr[at + 1] = channel(pixel, image->green_mask);
            out.bgr[at + 2] = channel(pixel, image->red_mask);
        }
    }
    XDestroyImage(image);
    return out;
}

}  // namespace winshim
