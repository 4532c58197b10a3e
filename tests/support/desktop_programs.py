"""The foreign desktop programs that the window tests drive: each a real subprocess with its own
pid, reporting what it receives as JSON lines on standard output."""
import json
import os
import queue
import subprocess
import sys
import threading
import time

from support.processes import stop

PROGRAMS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "programs")


class Program:
    def __init__(self, script, args, env=None):
        self.proc = subprocess.Popen([sys.executable, os.path.join(PROGRAMS, script), *args],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env)
        self.events = []
        self._queue = queue.Queue()
        self._stderr = []
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=lambda: self._stderr.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(json.loads(line.decode("utf-8")))

    def wait_for(self, event, timeout=5, **fields):
        """The next reported event named `event` whose fields hold the given values."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            try:
                item = self._queue.get(timeout=max(left, 0.001))
            except queue.Empty:
                raise AssertionError(f"{os.path.basename(self.proc.args[1])} reported no {event} {fields} within "
                                     f"{timeout} s; it reported {self.events}; stderr: "
                                     f"{b''.join(self._stderr).decode(errors='replace')}") from None
            self.events.append(item)
            if item.get("event") == event and all(item.get(k) == v for k, v in fields.items()):
                return item

    def send(self, line):
        """One command line to the program's standard input."""
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def reported(self):
        """Everything reported so far, without waiting."""
        while not self._queue.empty():
            self.events.append(self._queue.get())
        return list(self.events)

    def exited(self, timeout=5):
        try:
            self.proc.wait(timeout=timeout)
            return True
        except subprocess.TimeoutExpired:
            return False

    def stop(self):
        stop(self.proc)


class TkWindow(Program):
    """A Tk top-level window: `handle` is its X window id (the stand-in's handle), `pid` its process."""

    def __init__(self, title="fixture", class_name="RobokitFixture", geometry="300x200+100+100", close="accept",
                 background=None, fixed=False, env=None, pattern=None, pattern_at=(0, 0), pattern_hidden=False):
        args = ["--title", title, "--class", class_name, "--geometry", geometry, "--close", close]
        if background:
            args += ["--background", background]
        if fixed:
            args.append("--fixed")
        if pattern:
            args += ["--pattern", str(pattern), "--pattern-at", "%d,%d" % tuple(pattern_at)]
            if pattern_hidden:
                args.append("--pattern-hidden")
        super().__init__("tkwindow.py", args, env)
        ready = self.wait_for("ready", timeout=10)
        self.handle = ready["window"]
        self.pid = ready["pid"]
        # The window manager hands a new window the keyboard right after mapping it; a test that
        # activates another window before that would race with it.
        try:
            self.wait_for("focus", timeout=2)
        except AssertionError:
            pass

    def pattern(self):
        """Where the pattern's top-left pixel is on the screen, and whether it shows, as Tk says."""
        self.send("where")
        return self.wait_for("pattern", cause="where")

    def pointer(self):
        """The pointer's position on the screen, as Tk reads it."""
        self.send("pointer")
        event = self.wait_for("pointer")
        return event["x_root"], event["y_root"]


class FileDialog(Program):
    """The fake file-open dialog: `handle` is the dialog, `controls` its tagged child windows in
    depth-first creation order."""

    def __init__(self, controls, title="打开", env=None):
        super().__init__("filedialog.py", ["--title", title, "--controls", json.dumps(controls)], env)
        ready = self.wait_for("ready", timeout=10)
        self.handle = ready["window"]
        self.controls = ready["controls"]


# Readings of the desktop by X's own tools, independent of the stand-in under test.
def xprop(handle, *names):
    """What xprop, a program independent of the stand-in, reads on a window."""
    return subprocess.run(["xprop", "-id", str(handle), *names], capture_output=True, text=True, check=True).stdout


def xprop_root(*names):
    return subprocess.run(["xprop", "-root", *names], capture_output=True, text=True, check=True).stdout


def window_info(handle):
    """xwininfo's fields of a window: "Map State", "Width", "Height", ..."""
    out = subprocess.run(["xwininfo", "-id", str(handle)], capture_output=True, text=True, check=True).stdout
    return {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in out.splitlines() if ":" in line)}


def map_state(handle):
    return window_info(handle)["Map State"]


def client_size(handle):
    info = window_info(handle)
    return int(info["Width"]), int(info["Height"])


def frame_extents(handle):
    """(left, right, top, bottom) of the window manager's frame around a client."""
    line = xprop(handle, "_NET_FRAME_EXTENTS")
    return tuple(int(v) for v in line.split("=")[1].split(","))
