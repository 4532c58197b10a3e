// Reading the server: requests sent together through XCB and answered in one round trip, and the
// single reads built on them (a property, the tree below a window, whether a window is there).
#pragma once

#include <xcb/xcb.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection.hpp"

namespace winshim::x11 {

// X ids have 29 bits; anything wider can name no window, and asking the server about it would
// only be refused.
inline bool plausible(Handle h) { return h != 0 && h <= 0x1fffffffUL; }

struct Property {
    Atom type = None;
    int format = 0;
    std::string bytes;        // format 8
    std::vector<long> longs;  // format 32
};

// The first item of a 32-bit property: what a property holding one window, state or number says.
std::optional<long> first_long(const std::optional<Property>& p);

struct Tree {
    Window parent = 0;
    std::vector<Window> children;  // bottom of the stack (first created) first
};

// Requests sent together and answered in one round trip: the `ask_` calls queue requests, and the
// first `take` waits for the server, by when the answers to the others are on their way too.
// A window that is gone answers with no value; a connection that died fails the call.
class Batch {
public:
    Batch();

    xcb_get_window_attributes_cookie_t ask_attributes(Window w);
    xcb_get_property_cookie_t ask_property(Window w, Atom name);
    xcb_query_tree_cookie_t ask_tree(Window w);
    xcb_get_geometry_cookie_t ask_geometry(Window w);
    xcb_translate_coordinates_cookie_t ask_origin(Window w);

    std::optional<xcb_get_window_attributes_reply_t> take(xcb_get_window_attributes_cookie_t k);
    std::optional<Property> take(xcb_get_property_cookie_t k);
    std::optional<Tree> take(xcb_query_tree_cookie_t k);
    // The width and height of a window (border excluded).
    std::optional<std::pair<long, long>> take_size(xcb_get_geometry_cookie_t k);
    // The rectangle of a window (border included) in root coordinates.
    std::optional<Rect> take(xcb_get_geometry_cookie_t g, xcb_translate_coordinates_cookie_t o);

private:
    template <class R>
    std::unique_ptr<R, void (*)(void*)> collect(R* reply);

    xcb_connection_t* c_;
    Window root_;
    xcb_generic_error_t* error_ = nullptr;
    bool waited_ = false;
};

bool alive(Handle h);
std::optional<Property> read_property(Window w, Atom name);
std::optional<long> cardinal(Window w, const char* name);
std::optional<Tree> query_tree(Window w);
// The rectangle of `w` itself (border included) in root coordinates; WinError 1400 when gone.
Rect own_rect(Window w);

}  // namespace winshim::x11
