#include "tree.hpp"

#include <tuple>

#include "facts.hpp"
#include "providers.hpp"

namespace winshim::x11 {

namespace {

// The search below one top-level window: the level it has reached, what it has seen so far in
// the order of a breadth-first walk, and the client once found.
struct Walk {
    std::vector<Window> level, visited;
    Window found = 0;
};

// One level further down for every walk that is still looking, in two round trips (the children
// of the level, then their WM_STATE); false when no walk had anything left to look at.
bool walk_one_level(std::map<Window, Walk>& walks, Atom state) {
    Batch trees;
    std::vector<std::pair<Walk*, xcb_query_tree_cookie_t>> asked;
    for (auto& [top, walk] : walks)
        if (!walk.found)
            for (Window w : walk.level) asked.emplace_back(&walk, trees.ask_tree(w));
    if (asked.empty()) return false;
    std::map<Walk*, std::vector<Window>> next;
    for (auto& [walk, k] : asked)
        if (auto t = trees.take(k)) next[walk].insert(next[walk].end(), t->children.begin(), t->children.end());
    Batch states;
    std::vector<std::tuple<Walk*, Window, xcb_get_property_cookie_t>> looked;
    for (auto& [walk, children] : next)
        for (Window child : children) looked.emplace_back(walk, child, states.ask_property(child, state));
    for (auto& [walk, child, k] : looked)
        if (!walk->found && first_long(states.take(k))) walk->found = child;
    for (auto& [top, walk] : walks) {
        walk.level = std::move(next[&walk]);
        walk.visited.insert(walk.visited.end(), walk.level.begin(), walk.level.end());
    }
    return true;
}

// For the walks that found no client: the first window they saw with a class or a title (then,
// with `or_itself`, the top-level window itself), all read in one round trip.
std::map<Window, Window> named_within(const std::map<Window, Walk>& walks, bool or_itself) {
    std::vector<Window> asked;
    for (auto& [top, walk] : walks)
        if (!walk.found) {
            asked.insert(asked.end(), walk.visited.begin(), walk.visited.end());
            if (or_itself) asked.push_back(top);
        }
    std::vector<Facts> facts = facts_of(asked);
    std::size_t at = 0;
    std::map<Window, Window> out;
    for (auto& [top, walk] : walks) {
        Window& client = out[top] = walk.found;
        if (walk.found) continue;
        for (Window seen : walk.visited)
            if (facts[at++].named() && !client) client = seen;
        if (or_itself && facts[at++].named() && !client) client = top;
    }
    return out;
}

void collect_children(Window w, std::vector<Handle>& out) {
    auto t = query_tree(w);
    if (!t) return;
    for (Window child : t->children) {
        out.push_back(child);
        collect_children(child, out);
    }
}

// The root's children (bottom of the stack first) and the clients the window manager lists.
struct Screen {
    std::vector<Window> tops, listed;
};

std::optional<Screen> read_screen(Window r) {
    Batch b;
    auto tree_asked = b.ask_tree(r);
    auto list_asked = b.ask_property(r, atom("_NET_CLIENT_LIST"));
    auto tree = b.take(tree_asked);
    auto list = b.take(list_asked);
    if (!tree) return std::nullopt;
    Screen s;
    s.tops = std::move(tree->children);
    if (list && list->format == 32) s.listed.assign(list->longs.begin(), list->longs.end());
    return s;
}

// Which top-level windows are clients themselves, and which frame right below the root holds
// which listed client (0: more than one, left to the tree walk). The window manager's list names
// its clients; the tree confirms each one (WM_STATE, and the frame that holds it), so a stale or
// forged list changes nothing. One round trip.
struct Managed {
    std::vector<bool> is_client;  // per top-level window
    std::map<Window, Window> client_of_frame;
};

Managed read_managed(const Screen& s, Window r) {
    Atom state = atom("WM_STATE");
    Batch b;
    std::vector<xcb_get_property_cookie_t> top_states, listed_states;
    std::vector<xcb_query_tree_cookie_t> listed_trees;
    for (Window w : s.tops) top_states.push_back(b.ask_property(w, state));
    for (Window c : s.listed) {
        listed_states.push_back(b.ask_property(c, state));
        listed_trees.push_back(b.ask_tree(c));
    }
    Managed m;
    for (auto& k : top_states) m.is_client.push_back(first_long(b.take(k)).has_value());
    for (std::size_t i = 0; i < s.listed.size(); ++i) {
        auto p = b.take(listed_states[i]);
        auto t = b.take(listed_trees[i]);
        if (!first_long(p) || !t || t->parent == r) continue;
        auto [at, fresh] = m.client_of_frame.emplace(t->parent, s.listed[i]);
        if (!fresh) at->second = 0;
    }
    return m;
}

// The client a frame holds according to the list, 0 when the list does not tell.
Window listed_client(const Managed& m, Window frame) {
    auto at = m.client_of_frame.find(frame);
    return at == m.client_of_frame.end() ? 0 : at->second;
}

// The clients of the top-level windows, top of the stack first: a client itself, the listed
// client of a frame, else what the tree walk found inside (also a hidden (withdrawn) window, or
// one that bypasses the window manager).
std::vector<Handle> clients_of(const Screen& s, const Managed& m) {
    std::vector<Window> rest;
    for (std::size_t i = 0; i < s.tops.size(); ++i)
        if (!m.is_client[i] && !listed_client(m, s.tops[i])) rest.push_back(s.tops[i]);
    std::map<Window, Window> found = clients_within(rest, true);
    std::vector<Handle> out;
    for (std::size_t i = s.tops.size(); i-- > 0;) {
        Window w = s.tops[i];
        if (m.is_client[i]) {
            out.push_back(w);
        } else if (Window client = listed_client(m, w)) {
            out.push_back(client);
        } else if (Window inside = found[w]) {
            out.push_back(inside);
        }
    }
    return out;
}

}  // namespace

Window parent_of(Window w) {
    auto t = query_tree(w);
    return t ? t->parent : 0;
}

Window top_ancestor(Window w) {
    Window current = w;
    for (;;) {
        Window parent = parent_of(current);
        if (parent == 0 || parent == root()) return current;
        current = parent;
    }
}

bool is_client(Window w) { return w != root() && (wm_state(w) >= 0 || parent_of(w) == root()); }

std::map<Window, Window> clients_within(const std::vector<Window>& tops, bool or_itself) {
    std::map<Window, Walk> walks;
    for (Window w : tops) walks[w].level = {w};
    Atom state = atom("WM_STATE");
    for (int depth = 0; depth < 3 && walk_one_level(walks, state); ++depth) {
    }
    return named_within(walks, or_itself);
}

Window client_in(Window frame) { return clients_within({frame}, false)[frame]; }

}  // namespace winshim::x11

namespace winshim {

using namespace x11;

Handle desktop_window() {
    return exported([] { return root(); });
}

bool is_window(Handle h) {
    if (auto* provider = provider_of(h)) return provider->alive(h);
    return exported([h] { return alive(h); });
}

std::vector<Handle> top_level_windows() {
    return exported([&]() -> std::vector<Handle> {
        Window r = root();
        auto screen = read_screen(r);
        if (!screen) return {};
        return clients_of(*screen, read_managed(*screen, r));
    });
}

std::vector<Handle> child_windows(Handle parent) {
    return exported([&]() -> std::vector<Handle> {
        // Windows enumerates the top-level windows for a parent of 0, as EnumWindows does.
        if (parent == 0) return top_level_windows();
        std::vector<Handle> out;
        if (alive(parent)) collect_children(parent, out);
        return out;
    });
}

}  // namespace winshim
