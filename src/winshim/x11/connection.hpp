// The one X connection of the core: opening it (following DISPLAY), the error handlers that keep
// Xlib from ending the process, the lock that serialises the calls of all threads on it, atoms,
// and the bounded waits for what the server sends.
#pragma once

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <type_traits>

#include "../x11.hpp"

namespace winshim::x11 {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a request may take the window manager (or a program acknowledging a click) before the
// call reports a failure instead of hanging the robot.
inline constexpr milliseconds kWmAnswer{2000};
inline constexpr milliseconds kProgramAnswer{5000};
// The waits re-read their state after every event the server sends; this bounds the time between
// two readings for a change that sends us none.
inline constexpr milliseconds kPoll{50};
// How long a rectangle that differs from the one asked for must stay unchanged to be final.
inline constexpr milliseconds kQuiet{200};

// The connection, opened at the first use; NoDisplay when there is none or its server has gone.
Display* dpy();
Window root();
Atom atom(const char* name);

// The server of the connection has gone: the call fails, and the next one connects again.
[[noreturn]] void throw_lost();
[[noreturn]] void lose_connection();
bool lost();

// Which connection and which exported call this is: what a concern learns of the server (its own
// window there, a shared segment, whether a window manager runs) holds for that one only.
unsigned long connection_number();
unsigned long call_number();

// Requests sent through XCB may still sit in its buffer (see dpy()).
void sent_through_xcb();
void count_round_trip();

// Sends the requests of `requests` and waits until the server has handled them: the code of the
// X error it answered one of them with, 0 for none.
int x_error_of(const std::function<void()>& requests);

// Holds the core's lock for one exported call. Recursive, since exported calls build on each
// other; the outermost one starts afresh (a lost connection let go, the events that came in
// meanwhile dropped).
class CallScope {
public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
};

// Runs one exported call under the core's lock. A connection lost during the call fails it with
// NoDisplay, whatever the dead connection made the call answer; the next call starts afresh.
template <class F>
auto exported(F&& body) -> decltype(body()) {
    CallScope scope;
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            if (lost()) throw_lost();
        } else {
            auto result = body();
            if (lost()) throw_lost();
            return result;
        }
    } catch (const NoDisplay&) {
        throw;
    } catch (...) {
        if (lost()) throw_lost();
        throw;
    }
}

// Which events wake a wait: any, unless the wait names the ones that can change its state.
using Wake = std::function<bool(const XEvent&)>;
inline bool any_event(const XEvent&) { return true; }

// Waits until the server sends an event that `wake` takes, or `until` passes. The events
// themselves are dropped: the waits read again the state they care about.
void next_event(Clock::time_point until, const Wake& wake);

template <class Pred>
bool wait_until(Pred done, milliseconds limit, const Wake& wake = any_event) {
    auto end = Clock::now() + limit;
    for (;;) {
        if (done()) return true;
        auto now = Clock::now();
        if (now >= end) return false;
        next_event(std::min(end, now + kPoll), wake);
        if (lost()) throw_lost();
    }
}

}  // namespace winshim::x11
