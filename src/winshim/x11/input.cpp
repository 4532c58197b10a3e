// Text, buttons and keys: WM_SETTEXT, BM_CLICK and keybd_event.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "batch.hpp"
#include "facts.hpp"
#include "wm.hpp"

namespace winshim::x11 {

namespace {

void set_utf8_property(Window w, const char* name, const std::string& value) {
    XChangeProperty(dpy(), w, atom(name), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(value.data()), static_cast<int>(value.size()));
}

KeySym keysym_of(unsigned vk) {
    switch (vk) {
        case con::VK_SHIFT: return XK_Shift_L;
        case con::VK_CONTROL: return XK_Control_L;
        case con::VK_MENU: return XK_Alt_L;
        case con::VK_LWIN: return XK_Super_L;
        case con::VK_TAB: return XK_Tab;
        case con::VK_RETURN: return XK_Return;
        case con::VK_SPACE: return XK_space;
        default: break;
    }
    // The keysyms of the US layout's punctuation keys are the codes of the characters they type.
    for (const auto& key : con::oem_keys)
        if (static_cast<unsigned>(key.vk) == vk) return static_cast<KeySym>(static_cast<unsigned char>(key.plain));
    if (vk >= 0x30 && vk <= 0x39) return XK_0 + (vk - 0x30);
    if (vk >= 0x41 && vk <= 0x5A) return XK_a + (vk - 0x41);
    return NoSymbol;
}

}  // namespace

}  // namespace winshim::x11

namespace winshim {

using namespace x11;

bool set_window_text(Handle h, const std::string& text) {
    return exported([&]() -> bool {
        if (!alive(h)) return false;
        bool control = control_class(h).has_value();
        int refused = x_error_of([&] {
            if (control) {
                set_utf8_property(h, "_ROBOKIT_CONTROL_TEXT", text);
            } else {
                set_utf8_property(h, "_NET_WM_NAME", text);
                set_utf8_property(h, "WM_NAME", text);
            }
        });
        // A window gone meanwhile answers as one gone before; a text the server would not take
        // (longer than its requests may be) is an edit control's "no room", never a success.
        if (refused == BadWindow) return false;
        if (refused) throw WinError(8);
        return true;
    });
}

bool click_button(Handle h) {
    return exported([&]() -> bool {
        if (!alive(h)) return false;
        auto cls = control_class(h);
        if (!cls) return false;
        std::string lower = *cls;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (lower != "button") return false;

        static unsigned long counter = 0;
        long serial = static_cast<long>(((static_cast<unsigned long>(getpid()) << 12) + ++counter) & 0x7fffffffUL);
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.window = h;
        ev.xclient.message_type = atom("_ROBOKIT_BM_CLICK");
        watch(h);  // the acknowledgement is a property the program sets on the button
        ev.xclient.format = 32;
        ev.xclient.data.l[0] = serial;
        XSendEvent(dpy(), h, False, NoEventMask, &ev);
        XSync(dpy(), False);
        // SendMessage returns once the window has handled the message; a program that closes its
        // dialog from the click may destroy the button right after acknowledging it.
        bool answered = wait_until([h, serial] { return !alive(h) || cardinal(h, "_ROBOKIT_BM_CLICK_ACK") == serial; },
                                   kProgramAnswer);
        if (!answered) throw WinError(1460);
        return true;
    });
}

void key_event(unsigned virtual_key, unsigned flags) {
    return exported([&]() -> void {
        KeySym sym = keysym_of(virtual_key);
        if (sym == NoSymbol)
            throw Unsupported("keybd_event: the virtual key " + std::to_string(virtual_key) +
                              " has no X11 key in the stand-in");
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(dpy(), &event_base, &error_base, &major, &minor))
            throw Unsupported("keybd_event: the X server has no XTEST extension");
        KeyCode code = XKeysymToKeycode(dpy(), sym);
        if (code == 0)
            throw Unsupported("keybd_event: the X keyboard has no key for virtual key " + std::to_string(virtual_key));
        XTestFakeKeyEvent(dpy(), code, (flags & con::KEYEVENTF_KEYUP) ? False : True, CurrentTime);
        // Once the server has the event, input that another connection sends afterwards comes after it.
        XSync(dpy(), False);
    });
}

}  // namespace winshim
