// The X11 core behind the Windows stand-ins: window handles are X window ids, the desktop window
// is the root, and every call that changes the desktop returns once the window manager has
// answered. Pure C++ (no Python): the stand-in modules translate its results and errors into
// pywin32's Python-level shapes.
//
// All calls run on the thread that holds the interpreter's lock; that lock is what serialises the
// one X connection, which opens at the first call (never at import).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

// Windows constants that the core interprets.
namespace sw {
constexpr int hide = 0, maximize = 3, show = 5, minimize = 6, restore = 9;
}
namespace swp {
constexpr unsigned nosize = 0x1, nomove = 0x2, nozorder = 0x4;
}
constexpr unsigned keyeventf_keyup = 0x2;

WINSHIM_API Handle desktop_window();
WINSHIM_API bool is_window(Handle h);
// Client windows, hidden ones included, top of the stack first.
WINSHIM_API std::vector<Handle> top_level_windows();
// Every descendant, depth first, each level in creation order; the top-level windows for 0.
WINSHIM_API std::vector<Handle> child_windows(Handle parent);

// "" for a window that is gone. A tagged control's text, else the title.
WINSHIM_API std::string window_text(Handle h);
WINSHIM_API std::string class_name(Handle h);  // WinError 1400 when gone
WINSHIM_API Rect window_rect(Handle h);        // WinError 1400 when gone; the outer frame
WINSHIM_API std::pair<long, long> thread_process_id(Handle h);  // (0, 0) when gone

WINSHIM_API Handle foreground_window();
WINSHIM_API void set_foreground_window(Handle h);
WINSHIM_API bool show_window(Handle h, int command);
WINSHIM_API void set_window_pos(Handle h, long insert_after, long x, long y, long cx, long cy, unsigned flags);
WINSHIM_API void close_window(Handle h);  // WinError 1400 when gone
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

}  // namespace winshim
