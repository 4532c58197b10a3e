// What win32gui adds for Chrome's windows (see chrome_windows.hpp): the render window among a
// browser window's children, and its rectangle. Both talk to the DevTools endpoint.
#pragma once

#include <optional>
#include <vector>

#include "chrome_windows.hpp"
#include "shim.hpp"

namespace winshim::chrome {

namespace py = pybind11;

// A Chrome window's page area, which X does not have as a window of its own, is measured through
// the browser's DevTools endpoint: a socket exchange, so without the interpreter's lock.
inline void add_render_window(winshim::Handle h, std::vector<winshim::Handle>& windows) {
    auto title = winshim::api("EnumChildWindows", [h] { return browser_title(h); });
    if (!title) return;
    if (kit::without_gil([&] { return shows_page(*title); })) windows.push_back(render_handle(h));
}

inline winshim::Rect render_window_rect(winshim::Handle h) {
    auto title = winshim::api("GetWindowRect", [h] { return browser_title(browser_of(h)); });
    std::optional<winshim::Rect> r;
    if (title) r = kit::without_gil([&] { return viewport(*title); });
    if (!r) winshim::raise_win_error(1400, "GetWindowRect");
    return *r;
}

}  // namespace winshim::chrome
