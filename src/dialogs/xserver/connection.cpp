// The X and Tk side of the watch on Tk's connections (see xserver.hpp). Kept apart from pybind11:
// Xlib's headers define macros (None, Bool, Status) that clash with it.
#include "xserver.hpp"

// Tk's private header: the per-thread list of the connections Tk keeps (TkDisplay,
// TkGetDisplayList). Nothing public tells which connection a new root would be given.
#include <tkInt.h>

#include <X11/Xlib-xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace xserver {

namespace {

// The I/O-error handler is one for the whole process and runs on the thread that met the error,
// without the interpreter lock: it reads only this set, under its own lock.
std::mutex g_lock;
std::set<Display*> g_spared;
XIOErrorHandler g_next_handler = nullptr;

bool is_spared(Display* display) {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_spared.count(display) != 0;
}

// A spared connection returns to Xlib, which then calls its exit handler (below) instead of
// exiting. Any other goes on to the handler installed before this one: the Windows stand-in's,
// which keeps its own connection and hands others on, or in the end Xlib's default, which exits
// as it always did for a connection no dialog draws on.
int on_io_error(Display* display) {
    if (is_spared(display)) return 0;
    return g_next_handler ? g_next_handler(display) : 0;
}

// Returning lets Xlib mark the connection broken; the dialog's watch sees it and ends the dialog.
// Until then Tk must stop reading the dead socket: it stays readable, and at every wake Tk would
// send a no-op request to find out what is wrong, which fills the output buffer within
// milliseconds. This runs on Tk's own thread (only that thread uses the connection), whose
// notifier holds the socket.
void stay(Display* display, void*) { Tcl_DeleteFileHandler(ConnectionNumber(display)); }

bool broken(Display* display) { return xcb_connection_has_error(XGetXCBConnection(display)) != 0; }

// The length of a display name without its ".screen" part: Tk matches connections by that.
std::size_t without_screen(const char* name) {
    std::size_t length = std::strlen(name);
    const char* p = name + length - 1;
    while (p != name && std::isdigit(static_cast<unsigned char>(*p))) --p;
    return (*p == '.' && p[1] != '\0') ? static_cast<std::size_t>(p - name) : length;
}

// Whether any spared connection has lost its server. Only a spared one can have: on any other
// Xlib has ended the process.
bool any_broken() {
    std::lock_guard<std::mutex> hold(g_lock);
    for (Display* display : g_spared)
        if (broken(display)) return true;
    return false;
}

void spare_display(Display* display) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_spared.empty()) g_next_handler = XSetIOErrorHandler(on_io_error);
    XSetIOErrorExitHandler(display, stay, nullptr);
    g_spared.insert(display);
}

// Tk's standard box, asked for without a parent, is this child of its application's main window.
// Destroying it ends the box's wait: its own <Destroy> binding answers as its cancel button would.
constexpr const char* kEndStandardBox = "destroy .__tk__messagebox";

// How often a box watch looks at its servers (as the dialogs' own watch does).
constexpr int kBoxPollMs = 100;

// A timer of this thread's Tcl notifier, so it fires in whatever wait runs on the thread, the
// standard box's own included. It runs only inside such a wait, so Tk has started by then. It
// touches no Python object (it runs without the interpreter lock) and leaves the interpreter's
// result as the wait had it.
void look_at_boxes(ClientData data) {
    auto* watch = static_cast<BoxWatch*>(data);
    watch->timer = nullptr;
    for (TkMainInfo* main = TkGetMainInfoList(); main; main = main->nextPtr) {
        Display* display = main->winPtr->display;
        Connection connection = reinterpret_cast<Connection>(display);
        if (std::find(watch->seen.begin(), watch->seen.end(), connection) == watch->seen.end()) {
            spare_display(display);
            watch->seen.push_back(connection);
        }
        if (!broken(display)) continue;
        watch->gone = connection;
        Tcl_InterpState state = Tcl_SaveInterpState(main->interp, TCL_OK);
        Tcl_EvalEx(main->interp, kEndStandardBox, -1, TCL_EVAL_GLOBAL);
        Tcl_RestoreInterpState(main->interp, state);
    }
    if (!watch->gone) watch->timer = Tcl_CreateTimerHandler(kBoxPollMs, look_at_boxes, watch);
}

}  // namespace

Connection spare(std::uintptr_t interp) {
    Tk_Window main = Tk_MainWindow(reinterpret_cast<Tcl_Interp*>(interp));
    if (!main) return 0;
    Display* display = Tk_Display(main);
    spare_display(display);
    return reinterpret_cast<Connection>(display);
}

void watch_boxes(BoxWatch& watch) { watch.timer = Tcl_CreateTimerHandler(0, look_at_boxes, &watch); }

Connection stop_watching_boxes(BoxWatch& watch) {
    if (watch.timer) Tcl_DeleteTimerHandler(static_cast<Tcl_TimerToken>(watch.timer));
    watch.timer = nullptr;
    if (watch.gone) return watch.gone;
    for (Connection connection : watch.seen)
        if (gone(connection)) return connection;
    return 0;
}

bool gone(Connection connection) { return connection && broken(reinterpret_cast<Display*>(connection)); }

std::string display_name(Connection connection) {
    const char* name = XDisplayString(reinterpret_cast<Display*>(connection));
    return name ? name : "";
}

Connection broken_for_new_root() {
    // Also keeps Tk's list unread before Tk has started in the process: its functions reach Tcl
    // through a table that Tk fills when it starts.
    if (!any_broken()) return 0;
    // tkinter names no screen, so Tk takes DISPLAY, as here.
    const char* wanted = std::getenv("DISPLAY");
    if (!wanted || !*wanted) return 0;
    std::size_t length = without_screen(wanted);
    for (TkDisplay* kept = TkGetDisplayList(); kept; kept = kept->nextPtr) {
        if (std::strncmp(kept->name, wanted, length) == 0 && kept->name[length] == '\0')
            return broken(kept->display) ? reinterpret_cast<Connection>(kept->display) : 0;
    }
    return 0;
}

}  // namespace xserver
