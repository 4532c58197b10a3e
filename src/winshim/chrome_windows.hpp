// Chrome's windows as Windows shows them. A Chrome (or Chromium) browser window is a top-level
// window of class "Chrome_WidgetWin_1" with one child of class "Chrome_RenderWidgetHostHWND": the
// page's viewport. X has no such child, so the stand-in names one (a handle outside the range of
// X ids, derived from the browser window's) and measures its rectangle through the browser's
// DevTools endpoint: the window position and the inner and outer sizes of the tab it shows.
//
// Pure C++ like the rest of the core. The measuring talks to a socket: callers run it without the
// interpreter's lock; it takes a lock of its own and never waits longer than its time-outs.
#pragma once

#include <optional>
#include <string>

#include "x11.hpp"

namespace winshim::chrome {

inline constexpr const char* kBrowserClass = "Chrome_WidgetWin_1";
inline constexpr const char* kRenderClass = "Chrome_RenderWidgetHostHWND";
// The fixed remote-debugging port the robot starts Chrome with.
inline constexpr int kDevToolsPort = 9528;

// The class a window reports, given its X class (WM_CLASS's class part).
WINSHIM_API std::string top_level_class(const std::string& x_class);

// The render window's handle, and back.
WINSHIM_API bool is_render_handle(Handle h);
WINSHIM_API Handle render_handle(Handle browser);
WINSHIM_API Handle browser_of(Handle render);

// The title of a live browser window (nullopt for any other window): what the tab is looked up by.
WINSHIM_API std::optional<std::string> browser_title(Handle h);
// For a render handle: the class name, and whether its browser window is still there.
WINSHIM_API std::string render_class_name(Handle render);  // WinError 1400 when gone
WINSHIM_API bool render_alive(Handle render);
// Its rectangle on the screen, measured through the DevTools endpoint (WinError 1400 when gone).
WINSHIM_API Rect render_rect(Handle render);

// Through the DevTools endpoint (no X, no interpreter): whether a tab of the browser window titled
// `title` is there to show, and the screen rectangle of that tab's viewport.
WINSHIM_API bool shows_page(const std::string& title);
WINSHIM_API std::optional<Rect> viewport(const std::string& title);

}  // namespace winshim::chrome
