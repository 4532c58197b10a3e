// Where windows are: GetWindowRect, and SetWindowPos with the wait until the window manager has
// placed the frame.
#include <algorithm>
#include <optional>
#include <utility>

#include "batch.hpp"
#include "providers.hpp"
#include "tree.hpp"
#include "wm.hpp"

namespace winshim::x11 {

namespace {

using Size = std::pair<long, long>;

// The frame takes `want` and `client` gets `size` inside it: once both are there, the window
// manager is done with the request. A window manager may hold a window to its minimum size, as
// Windows does; then the rectangle it settles on is the answer: once it has answered the probe it
// has handled the request, so the wait goes on only while the rectangle still changes, not for the
// whole bound. The events the server sends carry the new geometry, so the wait reads the server
// again only when none came for a while.
class RectSettling {
public:
    RectSettling(Window frame, const Rect& want, Window client, Size size, Rect known, Size known_size)
        : frame_(frame), client_(client), want_(want), size_(size), known_(known), known_size_(known_size) {}

    void wait() {
        watch(client_);
        wait_until([this] { return done(); }, kWmAnswer, [this](const XEvent& ev) { return heard(ev); });
    }

private:
    void reread() {
        Batch b;
        auto geometry = b.ask_geometry(frame_);
        auto origin = b.ask_origin(frame_);
        auto inner = b.ask_geometry(client_);
        auto now = b.take(geometry, origin);
        auto got = b.take_size(inner);
        if (asked_ && !answered_) answered_ = wm_answered();
        gone_ = !now || !got;
        if (!gone_) {
            known_ = *now;
            known_size_ = *got;
        }
        informed_ = true;
    }

    bool done() {
        if (Clock::now() - heard_at_ >= kPoll) {
            reread();
            heard_at_ = Clock::now();
        }
        if (gone_) return true;
        if (known_ == want_ && known_size_ == size_) return true;
        if (!informed_) return false;
        // The probe goes out only once the answer is not the one asked for: handling it costs the
        // window manager time that the request itself would otherwise have.
        if (!asked_) {
            ask_wm_round_trip();
            asked_ = true;
        }
        if (!answered_) return false;
        if (known_ == want_) return true;
        if (known_ != last_) {
            last_ = known_;
            quiet_since_ = Clock::now();
        }
        return Clock::now() - quiet_since_ >= kQuiet;
    }

    // Takes in what an event tells of the frame, the client or the probe; true when it told any.
    bool heard(const XEvent& ev) {
        bool configured = ev.type == ConfigureNotify && !ev.xconfigure.send_event;
        if (configured && ev.xconfigure.window == frame_) {
            const XConfigureEvent& c = ev.xconfigure;
            known_ = {c.x, c.y, c.x + c.width + 2L * c.border_width, c.y + c.height + 2L * c.border_width};
        } else if (configured && ev.xconfigure.window == client_) {
            known_size_ = {ev.xconfigure.width, ev.xconfigure.height};
        } else if (ev.type == PropertyNotify && ev.xproperty.window == probe() && ev.xproperty.atom == extents_ &&
                   ev.xproperty.state == PropertyNewValue) {
            answered_ = true;
        } else if (ev.type == DestroyNotify &&
                   (ev.xdestroywindow.window == frame_ || ev.xdestroywindow.window == client_)) {
            gone_ = true;
        } else {
            return false;
        }
        heard_at_ = Clock::now();
        informed_ = true;
        return true;
    }

    Window frame_, client_;
    Rect want_;
    Size size_;
    Rect known_;
    Size known_size_;
    Atom extents_ = atom("_NET_FRAME_EXTENTS");
    bool asked_ = false, informed_ = false, answered_ = false, gone_ = false;
    std::optional<Rect> last_;
    Clock::time_point quiet_since_ = Clock::now(), heard_at_ = Clock::now();
};

// Where a window is, read for SetWindowPos: the window that moves (a managed client's frame, or
// the window itself), its rectangle, and the client's own rectangle and size inside it.
struct Placement {
    Window frame = 0;
    Rect now, inner;
    Size inner_size;
};

// What holds a managed client that is not right below the root: the frame, when it is, else the
// top ancestor. Learns on the way whether a window manager runs. One round trip.
void find_frame(Window h, Window parent, const std::optional<long>& check, Placement& p) {
    Window r = root();
    Batch up;
    auto parent_tree = up.ask_tree(parent);
    auto parent_rect = std::pair{up.ask_geometry(parent), up.ask_origin(parent)};
    std::optional<xcb_get_window_attributes_cookie_t> check_alive;
    if (check && plausible(static_cast<Handle>(*check))) check_alive = up.ask_attributes(static_cast<Window>(*check));
    auto t = up.take(parent_tree);
    auto rect = up.take(parent_rect.first, parent_rect.second);
    if (check_alive) know_wm_running(up.take(*check_alive).has_value());
    if (t && t->parent == r && rect) {
        p.frame = parent;
        p.now = *rect;
    } else {
        p.frame = top_ancestor(h);
        p.now = own_rect(p.frame);
    }
}

// Where the window is, what holds it and whether a window manager runs, in two round trips for a
// managed client.
Placement locate(Window h) {
    Window r = root();
    Batch b;
    auto state_asked = b.ask_property(h, atom("WM_STATE"));
    auto tree_asked = b.ask_tree(h);
    auto inner_asked = std::pair{b.ask_geometry(h), b.ask_origin(h)};
    auto size_asked = b.ask_geometry(h);
    auto check_asked = b.ask_property(r, atom("_NET_SUPPORTING_WM_CHECK"));
    auto state = b.take(state_asked);
    auto tree = b.take(tree_asked);
    auto inner = b.take(inner_asked.first, inner_asked.second);
    auto inner_size = b.take_size(size_asked);
    auto check = b.take(check_asked);
    if (!tree || !inner || !inner_size) throw WinError(1400);
    Placement p{h, *inner, *inner, *inner_size};
    bool client = h != r && (first_long(state) || tree->parent == r);
    if (client && tree->parent != r) find_frame(h, tree->parent, first_long(check), p);
    return p;
}

Rect wanted(const Rect& now, long x, long y, long cx, long cy, unsigned flags) {
    Rect want;
    want.left = (flags & con::SWP_NOMOVE) ? now.left : x;
    want.top = (flags & con::SWP_NOMOVE) ? now.top : y;
    want.right = want.left + ((flags & con::SWP_NOSIZE) ? now.right - now.left : cx);
    want.bottom = want.top + ((flags & con::SWP_NOSIZE) ? now.bottom - now.top : cy);
    return want;
}

// A managed client: the window manager moves its frame, which takes the outer size asked for;
// the client gets what the decorations leave.
void move_frame(Window h, const Placement& p, const Rect& want, unsigned flags, bool restack) {
    long width = (want.right - want.left) - (p.inner.left - p.now.left) - (p.now.right - p.inner.right);
    long height = (want.bottom - want.top) - (p.inner.top - p.now.top) - (p.now.bottom - p.inner.bottom);
    width = std::max(1L, width);
    height = std::max(1L, height);
    // Only what changes is asked for: a size asked again costs the window manager a resize.
    long fields = 0;
    if (!(flags & con::SWP_NOMOVE)) fields |= 0x3 << 8;
    if (!(flags & con::SWP_NOSIZE)) fields |= 0xc << 8;
    // North-west gravity: x and y place the frame's outer top-left corner. Source 2: a request on
    // the user's behalf.
    send_to_root(h, "_NET_MOVERESIZE_WINDOW", {1 | fields | (2 << 12), want.left, want.top, width, height});
    if (restack) XRaiseWindow(dpy(), h);
    RectSettling(p.frame, want, h, {width, height}, p.now, p.inner_size).wait();
}

// A window no window manager places takes parent coordinates, as child windows do on Windows.
void move_unmanaged(Window h, long x, long y, const Rect& want, unsigned flags, bool restack) {
    XWindowAttributes a;
    XGetWindowAttributes(dpy(), h, &a);
    long border = 2L * a.border_width;
    long px = (flags & con::SWP_NOMOVE) ? a.x : x;
    long py = (flags & con::SWP_NOMOVE) ? a.y : y;
    XMoveResizeWindow(dpy(), h, static_cast<int>(px), static_cast<int>(py),
                      static_cast<unsigned>(std::max(1L, want.right - want.left - border)),
                      static_cast<unsigned>(std::max(1L, want.bottom - want.top - border)));
    if (restack) XRaiseWindow(dpy(), h);
    XSync(dpy(), False);
}

}  // namespace

}  // namespace winshim::x11

namespace winshim {

using namespace x11;

Rect window_rect(Handle h) {
    if (auto* provider = provider_of(h)) return provider->rect(h);
    return exported([&]() -> Rect {
        if (!alive(h)) throw WinError(1400);
        if (h == root()) return own_rect(h);
        return own_rect(is_client(h) ? top_ancestor(h) : h);
    });
}

void set_window_pos(Handle h, long insert_after, long x, long y, long cx, long cy, unsigned flags) {
    return exported([&]() -> void {
        if (flags & ~(con::SWP_NOSIZE | con::SWP_NOMOVE | con::SWP_NOZORDER))
            throw Unsupported("SetWindowPos: only the flags SWP_NOSIZE, SWP_NOMOVE and SWP_NOZORDER are carried out");
        bool restack = !(flags & con::SWP_NOZORDER);
        if (restack && insert_after != 0)
            throw Unsupported("SetWindowPos: only HWND_TOP is carried out as the window to insert after");
        root();  // no X server fails the call before a handle that can name no window does
        if (!plausible(h)) throw WinError(1400);
        Placement p = locate(h);
        Rect want = wanted(p.now, x, y, cx, cy, flags);
        if (p.frame != h && wm_running()) {
            move_frame(h, p, want, flags, restack);
        } else {
            move_unmanaged(h, x, y, want, flags, restack);
        }
    });
}

}  // namespace winshim
