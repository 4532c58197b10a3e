#include "providers.hpp"

#include <vector>

namespace winshim {

namespace {

// Filled as the library loads and only read afterwards, so the calls of any thread read it
// without a lock. Made at its first use, so that a provider registering from another file's
// static initialiser finds it, and never destroyed, so that a thread still in a call while the
// process exits finds it too.
std::vector<WindowProvider>& providers() {
    static auto* table = new std::vector<WindowProvider>;
    return *table;
}

}  // namespace

void add_window_provider(WindowProvider provider) { providers().push_back(std::move(provider)); }

namespace x11 {

const WindowProvider* provider_of(Handle h) {
    for (const WindowProvider& p : providers())
        if (p.owns(h)) return &p;
    return nullptr;
}

std::string provided_class(const std::string& x_class) {
    for (const WindowProvider& p : providers())
        if (std::string name = p.class_for(x_class); name != x_class) return name;
    return x_class;
}

}  // namespace x11

}  // namespace winshim
