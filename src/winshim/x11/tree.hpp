// Which windows there are: the tree below the root, the window manager's frames around its
// clients, and the clients inside them.
#pragma once

#include <map>
#include <vector>

#include "batch.hpp"

namespace winshim::x11 {

Window parent_of(Window w);
// The window that holds `w` directly below the root: the window manager's frame of a managed
// client, or the window itself.
Window top_ancestor(Window w);
bool is_client(Window w);

// For each of `tops`: the nearest descendant (three levels down at most) that carries WM_STATE,
// else the nearest one with a class or a title, else (with `or_itself`) the window itself when it
// has one; 0 for none. A window manager that is still taking a window in has put the client in
// its frame without WM_STATE yet. Level by level for all windows at once, a few round trips in all.
std::map<Window, Window> clients_within(const std::vector<Window>& tops, bool or_itself);
// The client inside a window manager's frame (or 0), as clients_within finds it.
Window client_in(Window frame);

}  // namespace winshim::x11
