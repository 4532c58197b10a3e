// What a window says of itself: its title, class and control tags, the window manager's state on
// it, and the program (X client, process) behind it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "batch.hpp"

namespace winshim::x11 {

// What a window's class and text are made of, read for many windows in one round trip. Controls
// are X child windows that their program tags with a class and a text.
struct Facts {
    bool exists = false;
    std::optional<Property> control_class, control_text, net_wm_name, wm_name, wm_class;

    std::string title() const;
    // WM_CLASS's class part; nullopt when the window has no such hint.
    std::optional<std::string> cls() const;
    // GetWindowText: a control's text, else the title; "" for a window that is gone.
    std::string text() const;
    // GetClassName: a control's class, else Windows' class for its WM_CLASS class.
    std::string class_name() const;
    // Whether the enumeration takes the window for a program's: it has a class or a title.
    bool named() const;
};

std::vector<Facts> facts_of(const std::vector<Window>& windows);
Facts facts_of(Window w);
std::optional<std::string> control_class(Window w);

// The ICCCM state that the window manager keeps on a client, -1 when it keeps none.
long wm_state(Window w);

// The X client that created `w` (the base of its resource ids), 0 when the server cannot tell.
XID creator_of(Window w);
// The process that owns `w`, 0 when neither the server nor the window tells.
long process_of(Window w);

}  // namespace winshim::x11
