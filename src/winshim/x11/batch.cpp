/*
 * Requests go out through XCB on the connection that Xlib also uses, and their replies are copied
 * into plain values. The `ask_` methods return cookies, and each cookie is later handed to a
 * `take`, which passes the raw reply through `collect` for cleanup and the check for a dead
 * connection. The free functions at the end each build a short-lived Batch for one read.
 */
#include "batch.hpp"

#include <X11/Xlib-xcb.h>

#include <cstdlib>

namespace winshim::x11 {

std::optional<long> first_long(const std::optional<Property>& p) {
    // A missing property, another format and an empty list all give no value, so callers cannot
    // tell them apart.
    if (!p || p->format != 32 || p->longs.empty()) return std::nullopt;
    return p->longs[0];
}

Batch::Batch() : c_(XGetXCBConnection(dpy())), root_(root()) {}

xcb_get_window_attributes_cookie_t Batch::ask_attributes(Window w) {
    // Tells the connection code that XCB may still hold this request, so that the next `dpy()`
    // flushes it before Xlib takes the socket back.
    sent_through_xcb();
    return xcb_get_window_attributes(c_, w);
}

xcb_get_property_cookie_t Batch::ask_property(Window w, Atom name) {
    sent_through_xcb();
    // The length counts 4-byte units, so up to 16 MiB come back in one reply.
    return xcb_get_property(c_, 0, w, name, XCB_GET_PROPERTY_TYPE_ANY, 0, 1U << 22);
}

xcb_query_tree_cookie_t Batch::ask_tree(Window w) {
    sent_through_xcb();
    return xcb_query_tree(c_, w);
}

xcb_get_geometry_cookie_t Batch::ask_geometry(Window w) {
    sent_through_xcb();
    return xcb_get_geometry(c_, w);
}

xcb_translate_coordinates_cookie_t Batch::ask_origin(Window w) {
    sent_through_xcb();
    return xcb_translate_coordinates(c_, w, root_, 0, 0);
}

template <class R>
std::unique_ptr<R, void (*)(void*)> Batch::collect(R* reply) {
    // A batch counts as one round trip, however many replies it takes.
    if (!waited_) {
        count_round_trip();
        waited_ = true;
    }
    std::free(error_);
    error_ = nullptr;
    // No reply on a working connection means the server refused this one request, and the caller
    // gets null; on a dead one this throws NoDisplay.
    if (!reply && xcb_connection_has_error(c_)) lose_connection();
    return {reply, &std::free};
}

std::optional<xcb_get_window_attributes_reply_t> Batch::take(xcb_get_window_attributes_cookie_t k) {
    auto r = collect(xcb_get_window_attributes_reply(c_, k, &error_));
    if (!r) return std::nullopt;
    return *r;
}

std::optional<Property> Batch::take(xcb_get_property_cookie_t k) {
    auto r = collect(xcb_get_property_reply(c_, k, &error_));
    // Type None means that the window exists but lacks the property.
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
        // The length is in bytes: 12 bytes give 3 items. The values are unsigned, so with a 64-bit
        // long 0xffffffff becomes 4294967295, not -1.
        p.longs.assign(values, values + length / 4);
    }
    return p;
}

std::optional<Tree> Batch::take(xcb_query_tree_cookie_t k) {
    auto r = collect(xcb_query_tree_reply(c_, k, &error_));
    if (!r) return std::nullopt;
    Tree t;
    t.parent = r->parent;
    auto* children = xcb_query_tree_children(r.get());
    t.children.assign(children, children + xcb_query_tree_children_length(r.get()));
    return t;
}

std::optional<std::pair<long, long>> Batch::take_size(xcb_get_geometry_cookie_t k) {
    auto r = collect(xcb_get_geometry_reply(c_, k, &error_));
    if (!r) return std::nullopt;
    return std::pair<long, long>{r->width, r->height};
}

std::optional<Rect> Batch::take(xcb_get_geometry_cookie_t g, xcb_translate_coordinates_cookie_t o) {
    auto geometry = collect(xcb_get_geometry_reply(c_, g, &error_));
    auto origin = collect(xcb_translate_coordinates_reply(c_, o, &error_));
    if (!geometry || !origin) return std::nullopt;
    Rect r;
    // The translated origin lies inside the border. With origin 105, border 5 and width 200, left
    // is 100 and right is 310.
    r.left = origin->dst_x - geometry->border_width;
    r.top = origin->dst_y - geometry->border_width;
    r.right = r.left + geometry->width + 2L * geometry->border_width;
    r.bottom = r.top + geometry->height + 2L * geometry->border_width;
    return r;
}

bool alive(Handle h) {
    if (!plausible(h)) return false;
    Batch b;
    return b.take(b.ask_attributes(static_cast<Window>(h))).has_value();
}

std::optional<Property> read_property(Window w, Atom name) {
    Batch b;
    return b.take(b.ask_property(w, name));
}

std::optional<long> cardinal(Window w, const char* name) { return first_long(read_property(w, atom(name))); }

std::optional<Tree> query_tree(Window w) {
    Batch b;
    return b.take(b.ask_tree(w));
}

Rect own_rect(Window w) {
    Batch b;
    // Both requests are queued before the first wait, which keeps this to one round trip.
    auto geometry = b.ask_geometry(w);
    auto origin = b.ask_origin(w);
    auto r = b.take(geometry, origin);
    if (!r) throw WinError(1400);
    return *r;
}

}  // namespace winshim::x11
