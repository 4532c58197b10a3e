// The X11 core behind the Windows stand-ins: window handles are X window ids, the desktop window
// is the root, and every call that changes the desktop returns once the window manager has
// answered. Pure C++ (no Python): the stand-in modules translate its results and errors into
// pywin32's Python-level shapes.
//
// Calls may come from any thread: the core serialises them on the one X connection with a lock
// of its own, so that the stand-in modules run them without the interpreter's lock. The connection
// opens at the first call (never at import); a server that goes away fails the call with NoDisplay,
// and a later call connects again.
//
// The core lies in x11/, a file per concern: the connection, batched reads, what a window says of
// itself (facts), the tree, the window manager, show state and focus, geometry, input, capture,
// and the window providers through which the programs whose windows X does not fully show extend
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "constants.hpp"

#define WINSHIM_API __attribute__((visibility("default")))

namespace winshim {

using Handle = unsigned long;

struct Rect {
    long left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};

// A Windows API failure: the code GetLastError would report. The stand-in module names the
// function, since one core call serves several of them.
class WINSHIM_API WinError : public std::runtime_error {
public:
    explicit WinError(int code);
    ~WinError() override;
    int code;
};

// There is no X server to talk to; the message names the display that was tried.
class WINSHIM_API NoDisplay : public std::runtime_error {
public:
    explicit NoDisplay(const std::string& message);
    ~NoDisplay() override;
};

// A request that has a meaning on Windows but none in this stand-in.
class WINSHIM_API Unsupported : public std::runtime_error {
public:
    explicit Unsupported(const std::string& message);
    ~Unsupported() override;
};

// The system message text of a Windows error code, as pywin32's errors carry it.
WINSHIM_API const char* win_error_text(int code);

WINSHIM_API Handle desktop_window();
WINSHIM_API bool is_window(Handle h);
// Client windows, hidden ones included, top of the stack first.
WINSHIM_API std::vector<Handle> top_level_windows();
// Every descendant, depth first, each level in creation order; the top-level windows for 0.
WINSHIM_API std::vector<Handle> child_windows(Handle parent);

// "" for a window that is gone. A tagged control's text, else the title.
WINSHIM_API std::string window_text(Handle h);
WINSHIM_API std::string class_name(Handle h);  // WinError 1400 when gone
// GetClassName and GetWindowText of many windows, read together; "" for those that are gone.
struct Names {
    bool exists = false;
    std::string class_name, text;
};
WINSHIM_API std::vector<Names> names_of(const std::vector<Handle>& windows);
// The round trips to the X server so far (for the benchmarks).
WINSHIM_API unsigned long round_trips();
WINSHIM_API Rect window_rect(Handle h);                         // WinError 1400 when gone; the outer frame
WINSHIM_API std::pair<long, long> thread_process_id(Handle h);  // (0, 0) when gone

WINSHIM_API Handle foreground_window();
WINSHIM_API void set_foreground_window(Handle h);
// true when the window was visible before. A state the window manager refuses (a fixed-size
// window asked to maximise) leaves the window as it is, as on Windows.
WINSHIM_API bool show_window(Handle h, int command);
WINSHIM_API void set_window_pos(Handle h, long insert_after, long x, long y, long cx, long cy, unsigned flags);
// WM_CLOSE: asks the program (its WM_DELETE_WINDOW protocol, else the window manager's close
// request); never destroys a window. WinError 1400 when gone, and for a window that belongs to no
// program (the desktop, the window manager's frames and its own windows).
WINSHIM_API void close_window(Handle h);
// WM_SETTEXT: false for a window that is gone, WinError 8 for a text the server refuses.
WINSHIM_API bool set_window_text(Handle h, const std::string& text);
// BM_CLICK: true once the owning program has acknowledged the click, false for a window that is
// no tagged button.
WINSHIM_API bool click_button(Handle h);

WINSHIM_API void key_event(unsigned virtual_key, unsigned flags);

// The screen inside `r`, top row first, three bytes (blue, green, red) a pixel; black where `r`
// lies off the screen.
struct Capture {
    long width = 0, height = 0;
    std::vector<std::uint8_t> bgr;
};
WINSHIM_API Capture capture(const Rect& r);

// What X does not know of some programs' windows, told by a provider that knows the program:
// windows X does not have at all (a browser's page area, under handles outside X's range of
// ids), and the class Windows gives to the windows X does have. The core asks the providers
// before X and names none of them.
struct WindowProvider {
    // For the provider's own handles: whether a handle is one of them, whether it is still there,
    // its class and its rectangle (WinError 1400 when gone). These may talk to the program (a
    // socket exchange), so the core asks them outside its lock.
    std::function<bool(Handle)> owns;
    std::function<bool(Handle)> alive;
    std::function<std::string(Handle)> class_name;
    std::function<Rect(Handle)> rect;
    // Windows' class for an X window, from its X class (WM_CLASS's class part): the X class itself
    // for another program's window. Asked inside the core's lock, so it answers at once.
    std::function<std::string(const std::string& x_class)> class_for;
};
// Providers register as the library loads, before any call asks them.
WINSHIM_API void add_window_provider(WindowProvider provider);

}  // namespace winshim
