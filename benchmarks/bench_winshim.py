#!/usr/bin/env python3
"""The Windows stand-in (robokit.winshim, robokit.window, robokit.screenshot) against the same work
written directly on python-xlib, mss and Pillow, on its own Xvfb + openbox desktop; the lookups
that walk every window are timed at 10, 100 and 400 windows.

For every operation it prints robokit's time, the direct form's time, their ratio and the X round
trips each needed per window (or per call), alternating which form goes first round by round.

    .venv/bin/python benchmarks/bench_winshim.py            # full run
    .venv/bin/python benchmarks/bench_winshim.py --quick    # one short round, to keep it working
"""
import itertools
import os
import select
import shutil
import statistics
import tempfile
import time

import sidebyside

from support.desktop_programs import Program, TkWindow  # noqa: E402
from support.processes import XServer  # noqa: E402

SIZES = (10, 100, 400)


class Desktop:
    """Xvfb + openbox with top-level windows of Tk programs: two of their own (an 800x600 one for
    the captures and a small one to switch the foreground to) and as many more as `grow` asks."""

    def __init__(self):
        self.server = XServer()
        self.programs = []
        try:
            self.server.start_window_manager()
            os.environ["DISPLAY"] = self.server.display
            if not os.path.exists(os.environ.get("XAUTHORITY", os.path.expanduser("~/.Xauthority"))):
                fd, self.authority = tempfile.mkstemp(prefix="robokit-bench-xauth-")
                os.close(fd)
                os.environ["XAUTHORITY"] = self.authority
            self.count = 0
            self.big = TkWindow(title="bench capture", geometry="800x600+300+200", background="#3366cc",
                                env=self.server.env())
            self.small = TkWindow(title="bench small", geometry="300x200+60+60", env=self.server.env())
            self.programs += [self.big, self.small]
            self.count = 2
        except Exception:
            self.stop()
            raise

    def grow(self, total):
        """Adds one program with the windows that bring the desktop to `total`."""
        many = Program("tkwindows.py", ["--count", str(total - self.count), "--prefix", f"bench window {total}"],
                       env=self.server.env())
        self.programs.append(many)
        many.wait_for("ready", timeout=60)
        self.count = total

    def stop(self):
        for program in self.programs:
            program.stop()
        self.server.stop()
        if getattr(self, "authority", None):
            os.unlink(self.authority)


class Direct:
    """The same operations on python-xlib, counting its round trips (each request with a reply)."""

    def __init__(self):
        from Xlib import X, display, protocol
        self.X, self.protocol = X, protocol
        self.d = display.Display()
        self.root = self.d.screen().root
        self.atom = {name: self.d.intern_atom(name) for name in (
            "_NET_CLIENT_LIST", "_NET_WM_NAME", "UTF8_STRING", "WM_NAME", "_NET_ACTIVE_WINDOW",
            "_NET_MOVERESIZE_WINDOW")}
        self.round_trips = 0
        inner = self.d.display.send_and_recv

        def counted(*args, request=None, **kwargs):
            if request is not None:
                self.round_trips += 1
            return inner(*args, request=request, **kwargs)
        self.d.display.send_and_recv = counted
        self.root.change_attributes(event_mask=X.PropertyChangeMask | X.SubstructureNotifyMask)

    def clients(self):
        listed = self.root.get_full_property(self.atom["_NET_CLIENT_LIST"], self.X.AnyPropertyType)
        return listed.value if listed else []

    def title(self, wid):
        w = self.d.create_resource_object("window", wid)
        p = w.get_full_property(self.atom["_NET_WM_NAME"], self.atom["UTF8_STRING"])
        if p is None:
            return w.get_wm_name() or ""
        return p.value.decode("utf-8", "replace") if isinstance(p.value, bytes) else p.value

    def class_name(self, wid):
        hint = self.d.create_resource_object("window", wid).get_wm_class()
        return hint[1] if hint else ""

    def titles(self):
        return [self.title(w) for w in self.clients()]

    def find(self, title):
        for w in reversed(self.clients()):  # the top of the stack first, as FindWindow
            if self.title(w) == title:
                return w
        return 0

    def get(self, title):
        found = None
        for w in self.clients():
            # Both read for every window, as win32.get's callback does; the last match wins.
            window_title, window_class = self.title(w), self.class_name(w)
            if window_title == title and window_class is not None:
                found = w
        return found

    def _send(self, wid, kind, data):
        # What came in before the request (the other form's moves, say) answers nothing.
        while self.d.pending_events():
            self.d.next_event()
        event = self.protocol.event.ClientMessage(window=self.d.create_resource_object("window", wid),
                                                  client_type=self.atom[kind], data=(32, data))
        self.root.send_event(event, event_mask=self.X.SubstructureRedirectMask | self.X.SubstructureNotifyMask)
        self.d.flush()

    def next_event(self, deadline, idle=None):
        """The next event; None once `idle` seconds pass without one."""
        quiet_until = time.monotonic() + idle if idle else None
        while not self.d.pending_events():
            if time.monotonic() > deadline:
                raise RuntimeError("the window manager did not answer within 2 s")
            if quiet_until and time.monotonic() > quiet_until:
                return None
            select.select([self.d.fileno()], [], [], 0.05)
        return self.d.next_event()

    def move(self, wid, frame, x, y):
        self._send(wid, "_NET_MOVERESIZE_WINDOW", [1 | (0x3 << 8) | (2 << 12), x, y, 0, 0])
        deadline = time.monotonic() + 2
        while True:
            e = self.next_event(deadline, idle=0.05)
            if e is None:
                # No word for a while: the frame may have been there already.
                g = self.d.create_resource_object("window", frame).get_geometry()
                if (g.x, g.y) == (x, y):
                    return
            elif e.type == self.X.ConfigureNotify and e.window.id == frame and (e.x, e.y) == (x, y):
                return

    def activate(self, wid):
        self._send(wid, "_NET_ACTIVE_WINDOW", [2, self.X.CurrentTime, 0, 0, 0])
        deadline = time.monotonic() + 2
        while True:
            e = self.next_event(deadline)
            if e.type == self.X.PropertyNotify and e.atom == self.atom["_NET_ACTIVE_WINDOW"]:
                active = self.root.get_full_property(self.atom["_NET_ACTIVE_WINDOW"], self.X.AnyPropertyType)
                if active and active.value[0] == wid:
                    return


def measure(table, label, ours, theirs, rounds, reps, per, count_ours, count_theirs, pause=0.0, size="",
            unit="per window"):
    """Alternates the two forms `rounds` times, `reps` calls each; the median time per call. With a
    `pause`, every call is timed on its own after the window manager has had that long to finish
    the work of the call before (redrawing, telling the program), so that neither form is charged
    with the other's or its own previous request."""
    trips = {}

    def side(name, work, count):
        def run():
            before = count()
            spent = 0.0
            for _ in range(reps):
                if pause:
                    time.sleep(pause)
                started = time.perf_counter()
                work()
                spent += time.perf_counter() - started
            trips[name] = (count() - before) / reps / per
            return spent / reps
        return run

    times = sidebyside.alternate(rounds, side("robokit", ours, count_ours), side("direct", theirs, count_theirs))
    table.row(label, statistics.median(times[0]), statistics.median(times[1]), size=size,
              counts=(round(trips["robokit"], 2), round(trips["direct"], 2)), count_label=f"X round trips {unit}")


def main():
    args = sidebyside.arguments(__doc__)
    rounds, reps = args.rounds, (2 if args.quick else 20)

    desktop = Desktop()
    try:
        run(desktop, rounds, reps)
    finally:
        desktop.stop()


def lookups(table, desktop, direct, rounds, reps):
    """The operations that walk every top-level window, at each size of the desktop."""
    from robokit import window as robokit_window
    from robokit.winshim import win32gui

    ours_rt, theirs_rt = win32gui._round_trips, lambda: direct.round_trips

    def enum_texts():
        texts = []
        win32gui.EnumWindows(lambda h, out: out.append(win32gui.GetWindowText(h)), texts)
        return texts

    for size in SIZES:
        desktop.grow(size)
        deadline = time.monotonic() + 60
        while len(direct.clients()) < size:
            if time.monotonic() > deadline:
                raise RuntimeError(f"openbox manages {len(direct.clients())} of the {size} windows")
            time.sleep(0.05)
        if sorted(t for t in enum_texts() if t.startswith("bench")) != sorted(direct.titles()):
            raise RuntimeError("EnumWindows and python-xlib see different windows")
        bottom = direct.title(direct.clients()[0])
        if not win32gui.FindWindow(None, bottom) == direct.find(bottom) != 0:
            raise RuntimeError("FindWindow and python-xlib find different windows")
        if robokit_window.win32.get(bottom).handle != direct.get(bottom):
            raise RuntimeError("win32.get and python-xlib find different windows")
        shown = f"{size} windows"
        measure(table, "EnumWindows + GetWindowText", enum_texts, direct.titles, rounds, reps, size, ours_rt,
                theirs_rt, size=shown)
        measure(table, "FindWindow (the bottom window)", lambda: win32gui.FindWindow(None, bottom),
                lambda: direct.find(bottom), rounds, reps, size, ours_rt, theirs_rt, size=shown)
        measure(table, "win32.get(title)", lambda: robokit_window.win32.get(bottom), lambda: direct.get(bottom),
                rounds, reps, size, ours_rt, theirs_rt, size=shown)


def run(desktop, rounds, reps):
    from robokit import screenshot
    from robokit.winshim import win32con, win32gui
    from mss import MSS as mss
    from PIL import Image

    direct = Direct()
    ours_rt, theirs_rt = win32gui._round_trips, lambda: direct.round_trips
    print(f"openbox on {desktop.server.display}; {rounds} round(s) of {reps} calls")
    table = sidebyside.Table("the Windows stand-in against python-xlib, mss and Pillow", rounds)
    lookups(table, desktop, direct, rounds, reps)

    h = desktop.small.handle
    frame_id = direct.d.create_resource_object("window", h).query_tree().parent.id
    # One turn for both forms, so that every call moves the window (activates the other window):
    # a request for what already holds gets no answer from the window manager.
    flags = win32con.SWP_NOSIZE | win32con.SWP_NOZORDER
    win32gui.SetWindowPos(h, 0, 60, 60, 0, 0, flags)
    spots = itertools.cycle([(90, 80), (60, 60)])
    measure(table, "SetWindowPos (a move)", lambda: win32gui.SetWindowPos(h, 0, *next(spots), 0, 0, flags),
            lambda: direct.move(h, frame_id, *next(spots)), rounds, reps, 1, ours_rt, theirs_rt, pause=0.01,
            unit="per call")
    win32gui.SetForegroundWindow(desktop.big.handle)
    turns = itertools.cycle([desktop.small.handle, desktop.big.handle])
    measure(table, "SetForegroundWindow (alternating)", lambda: win32gui.SetForegroundWindow(next(turns)),
            lambda: direct.activate(next(turns)), rounds, reps, 1, ours_rt, theirs_rt, pause=0.01, unit="per call")

    big = desktop.big.handle
    win32gui.SetForegroundWindow(big)
    left, top, right, bottom_edge = win32gui.GetWindowRect(big)
    box = {"left": left, "top": top, "width": right - left, "height": bottom_edge - top}
    folder = tempfile.mkdtemp(prefix="robokit-bench-")
    try:
        ours_path, their_path = os.path.join(folder, "robokit.bmp"), os.path.join(folder, "direct.bmp")
        grabber = mss()

        def direct_capture():
            shot = grabber.grab(box)
            Image.frombytes("RGB", shot.size, shot.bgra, "raw", "BGRX").save(their_path, "BMP")

        screenshot.save_window_to_file(big, ours_path)
        direct_capture()
        with Image.open(ours_path) as a, Image.open(their_path) as b:
            if a.convert("RGB").tobytes() != b.convert("RGB").tobytes():
                raise RuntimeError("the two captures differ")
        measure(table, "save_window_to_file", lambda: screenshot.save_window_to_file(big, ours_path), direct_capture,
                rounds, reps, 1, ours_rt, lambda: 0, size=f"{box['width']}x{box['height']}", unit="per call")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
