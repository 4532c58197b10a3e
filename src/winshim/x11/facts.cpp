/*
 * Reads what windows say of themselves and turns the raw property bytes into titles, classes and
 * owners. For a list of windows, every request goes into one Batch before the first reply is
 * taken; the Facts methods then pick among the stored properties and decode them. The x11
 * functions take no lock themselves: the functions in winshim at the end reach them through
 * exported, which holds it.
 */
#include "facts.hpp"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <functional>

#include "providers.hpp"

namespace winshim::x11 {

namespace {

// WM_NAME as UTF-8, whichever of the ICCCM's encodings its program wrote it in.
std::string decode_wm_name(const std::optional<Property>& p) {
    if (!p || p->format != 8) return "";
    std::string out;
    if (p->type == atom("UTF8_STRING")) return p->bytes;
    if (p->type == XA_STRING) {
        // XA_STRING is Latin-1, whose codes equal the Unicode code points, so a byte from 0x80 up
        // becomes two UTF-8 bytes: 0xE9 gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
        for (unsigned char c : p->bytes) {
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else {
                out += static_cast<char>(0xc0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3f));
            }
        }
        return out;
    }
    XTextProperty text{};
    // A copy, since XTextProperty wants a pointer to writable bytes and the property is const.
    std::string bytes = p->bytes;
    text.value = reinterpret_cast<unsigned char*>(bytes.data());
    text.encoding = p->type;
    text.format = 8;
    text.nitems = bytes.size();
    char** list = nullptr;
    int count = 0;
    // Negative results are errors; a positive one counts characters that could not be converted,
    // and the list is still usable then.
    if (Xutf8TextPropertyToTextList(dpy(), &text, &list, &count) >= Success && list) {
        for (int i = 0; i < count; ++i) out += list[i];
        XFreeStringList(list);
    }
    return out;
}

// WM_CLASS's class part, as XGetClassHint reads it; nullopt when the window has no such hint.
std::optional<std::string> decode_wm_class(const std::optional<Property>& p) {
    if (!p || p->type != XA_STRING || p->format != 8) return std::nullopt;
    const std::string& b = p->bytes;
    // The value is two strings, each ended by a NUL: for "xterm\0XTerm\0" name_end is 5 and
    // class_end 11, so the result is the 5 bytes from 6 on, "XTerm". A missing last NUL is
    // tolerated.
    std::size_t name_end = b.find('\0');
    if (name_end == std::string::npos) return std::string();
    std::size_t class_end = b.find('\0', name_end + 1);
    return b.substr(name_end + 1, (class_end == std::string::npos ? b.size() : class_end) - name_end - 1);
}

std::optional<std::string> text_property(const std::optional<Property>& p) {
    if (!p || p->format != 8) return std::nullopt;
    return p->bytes;
}

// Asks the X-Resource extension which client `w` belongs to, and hands `read` the answer (none
// when the server has no such extension or cannot tell).
void query_client_ids(Window w, unsigned int mask, const std::function<void(XResClientIdValue*, long)>& read) {
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(dpy(), &event_base, &error_base)) return;
    XResClientIdSpec spec{w, mask};
    long count = 0;
    XResClientIdValue* ids = nullptr;
    if (XResQueryClientIds(dpy(), 1, &spec, &count, &ids) != Success) return;
    read(ids, count);
    // The ids are freed here, so `read` must copy what it needs. On the early returns it is not
    // called, and the caller's initial value stands.
    XResClientIdsDestroy(count, ids);
}

}  // namespace

std::string Facts::title() const {
    // A _NET_WM_NAME that is present but empty still wins over WM_NAME.
    if (auto name = text_property(net_wm_name)) return *name;
    return decode_wm_name(wm_name);
}

std::optional<std::string> Facts::cls() const { return decode_wm_class(wm_class); }

std::string Facts::text() const {
    if (!exists) return "";
    // The class tag alone makes a window a control; one without a text tag answers "", not its
    // title.
    if (text_property(control_class)) return text_property(control_text).value_or("");
    return title();
}

std::string Facts::class_name() const {
    if (auto control = text_property(control_class)) return *control;
    return provided_class(cls().value_or(""));
}

bool Facts::named() const { return cls().has_value() || !title().empty(); }

std::vector<Facts> facts_of(const std::vector<Window>& windows) {
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_property_cookie_t control_class, control_text, net_wm_name, wm_name, wm_class;
    };
    Atom names[] = {atom("_ROBOKIT_CONTROL_CLASS"), atom("_ROBOKIT_CONTROL_TEXT"), atom("_NET_WM_NAME"), XA_WM_NAME,
                    XA_WM_CLASS};
    Batch b;
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (Window w : windows) {
        Asked a{};
        // An implausible id sends nothing but still gets an entry, which keeps asked, windows and
        // out aligned by index. The loop below must skip by the same test, or it would take
        // replies that were never requested.
        if (plausible(w))
            a = {b.ask_attributes(w),         b.ask_property(w, names[0]), b.ask_property(w, names[1]),
                 b.ask_property(w, names[2]), b.ask_property(w, names[3]), b.ask_property(w, names[4])};
        asked.push_back(a);
    }
    std::vector<Facts> out(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) {
        if (!plausible(windows[i])) continue;
        Facts& f = out[i];
        // Existence comes from the attributes reply, because a live window may lack all five
        // properties.
        f.exists = b.take(asked[i].attributes).has_value();
        f.control_class = b.take(asked[i].control_class);
        f.control_text = b.take(asked[i].control_text);
        f.net_wm_name = b.take(asked[i].net_wm_name);
        f.wm_name = b.take(asked[i].wm_name);
        f.wm_class = b.take(asked[i].wm_class);
    }
    return out;
}

// The list version returns one entry per window, even for an implausible id, so [0] is always
// there.
Facts facts_of(Window w) { return facts_of(std::vector<Window>{w})[0]; }

std::optional<std::string> control_class(Window w) { return text_property(facts_of(w).control_class); }

long wm_state(Window w) { return first_long(read_property(w, atom("WM_STATE"))).value_or(-1); }

XID creator_of(Window w) {
    XID client = 0;
    query_client_ids(w, XRES_CLIENT_ID_XID_MASK, [&client](XResClientIdValue* ids, long count) {
        if (count > 0) client = ids[0].spec.client;
    });
    return client;
}

long process_of(Window w) {
    long pid = 0;
    query_client_ids(w, XRES_CLIENT_ID_PID_MASK, [&pid](XResClientIdValue* ids, long count) {
        // XResGetClientPid gives -1 for an entry that holds no process id, so the loop goes on to
        // the first positive one.
        for (long i = 0; i < count && pid <= 0; ++i) pid = XResGetClientPid(&ids[i]);
    });
    // _NET_WM_PID is only what the program wrote on its window, so it counts after the server's
    // own answer.
    if (pid <= 0) pid = cardinal(w, "_NET_WM_PID").value_or(0);
    return pid > 0 ? pid : 0;
}

}  // namespace winshim::x11

namespace winshim {

using namespace x11;

std::string window_text(Handle h) {
    return exported([&]() -> std::string { return facts_of(h).text(); });
}

std::string class_name(Handle h) {
    // A window with a provider is answered before this function takes the lock or asks for any
    // facts.
    if (auto* provider = provider_of(h)) return provider->class_name(h);
    return exported([&]() -> std::string {
        Facts f = facts_of(h);
        if (!f.exists) throw WinError(1400);
        return f.class_name();
    });
}

std::vector<Names> names_of(const std::vector<Handle>& windows) {
    return exported([&]() -> std::vector<Names> {
        std::vector<Window> ids(windows.begin(), windows.end());
        std::vector<Names> out;
        // Unlike class_name, a window that is gone does not throw: it keeps its place in the
        // result with false and empty strings.
        for (const Facts& f : facts_of(ids)) out.push_back({f.exists, f.exists ? f.class_name() : "", f.text()});
        return out;
    });
}

std::pair<long, long> thread_process_id(Handle h) {
    return exported([&]() -> std::pair<long, long> {
        if (!alive(h)) return {0, 0};
        long pid = process_of(h);
        // X knows processes, not threads; the process's main thread has the process's id.
        return {pid, pid};
    });
}

}  // namespace winshim
