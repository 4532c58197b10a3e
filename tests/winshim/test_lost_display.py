"""An X server that goes away under a live connection: the call fails with a Python error, the
process lives on (its finally blocks, run record and atexit run), and a later call connects again."""
import os
import subprocess
import sys
import textwrap

import pytest

from support.processes import XServer, stop

# Connects, tells the test, and waits until the test has stopped the server.
LOSE_THE_SERVER = """
import sys
from robokit.winshim import pywintypes, win32gui

def lose_the_server():
    win32gui.GetWindowRect(win32gui.GetDesktopWindow())
    print("connected", flush=True)
    sys.stdin.readline()
"""


def start(code, server, **env):
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(LOSE_THE_SERVER) + textwrap.dedent(code)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=server.env(**env))


def lose(proc, server):
    try:
        before = []
        while (line := proc.stdout.readline()) not in ("connected\n", ""):
            before.append(line)
        assert line == "connected\n", before
        stop(server.proc)
        proc.stdin.write("\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=60)
    finally:
        stop(proc)
    return proc.returncode, "".join(before) + out, err


def test_calls_raise_and_a_later_call_connects_again(desktop):
    server = XServer(size="640x480x24")
    proc = start("""
        import atexit, os
        atexit.register(print, "atexit ran", flush=True)
        lose_the_server()
        calls = [lambda: win32gui.GetWindowRect(win32gui.GetDesktopWindow()), lambda: win32gui.IsWindow(1),
                 lambda: win32gui.EnumWindows(lambda h, e: None, None), lambda: win32gui.FindWindow(None, "x")]
        for call in calls:
            try:
                print("returned", call(), flush=True)
            except (RuntimeError, pywintypes.error) as e:
                print(type(e).__name__, e, flush=True)
        os.environ["DISPLAY"] = os.environ["NEXT_DISPLAY"]
        print("again", win32gui.GetWindowRect(win32gui.GetDesktopWindow()), flush=True)
    """, server, NEXT_DISPLAY=desktop.display)
    code, out, err = lose(proc, server)
    lines = out.splitlines()
    assert code == 0, err
    gone = f"the X server of display '{server.display}' has gone away"
    cannot = f"cannot open the X display '{server.display}'"
    assert lines[0].startswith("RuntimeError") and gone in lines[0], out
    assert all(line.startswith("RuntimeError") and (gone in line or cannot in line) for line in lines[1:4]), out
    assert lines[4:] == ["again (0, 0, 1280, 1024)", "atexit ran"]


# The first call on the connection whose server has gone: the Xlib calls, and those that send
# requests through XCB before an Xlib one (the enumeration asks for the tree before its atoms).
FIRST_CALLS = {
    "GetForegroundWindow": "win32gui.GetForegroundWindow()",
    "IsWindow": "win32gui.IsWindow(1)",
    "GetWindowText": "win32gui.GetWindowText(1)",
    "GetWindowRect": "win32gui.GetWindowRect(win32gui.GetDesktopWindow())",
    "EnumWindows": "win32gui.EnumWindows(lambda h, e: None, None)",
    "EnumChildWindows": "win32gui.EnumChildWindows(0, lambda h, e: None, None)",
    "FindWindow": "win32gui.FindWindow(None, 'x')",
}


@pytest.mark.parametrize("call", FIRST_CALLS.values(), ids=FIRST_CALLS.keys())
def test_the_first_call_after_the_server_went_away_raises(desktop, call):
    server = XServer(size="640x480x24")
    proc = start(f"""
        import os
        lose_the_server()
        try:
            print("returned", {call}, flush=True)
        except RuntimeError as e:
            print(type(e).__name__, e, flush=True)
        os.environ["DISPLAY"] = os.environ["NEXT_DISPLAY"]
        win32gui.EnumWindows(lambda h, e: None, None)
        print("again", win32gui.GetWindowRect(win32gui.GetDesktopWindow()), flush=True)
    """, server, NEXT_DISPLAY=desktop.display)
    code, out, err = lose(proc, server)
    assert code == 0, err
    assert out.splitlines() == [
        f"RuntimeError the X server of display '{server.display}' has gone away: the Windows stand-in connects "
        "again once DISPLAY names a running X server",
        "again (0, 0, 1280, 1024)"], out


def test_a_robot_whose_server_dies_records_a_failed_run(home):
    (home / ".rpa" / "config").mkdir(parents=True)
    (home / ".rpa" / "config" / "config.ini").write_text("[global]\n", encoding="utf-8")
    server = XServer(size="640x480x24")
    proc = start("""
        from robokit.botframe import Botframe

        class Robot(Botframe):
            process_name = "lost display"
            version = "1"
            def front_hook(self):
                self.attempt = getattr(self, "attempt", 0) + 1
            def main_process(self):
                if self.attempt == 1:
                    lose_the_server()
                win32gui.GetWindowRect(win32gui.GetDesktopWindow())
            def finally_hook(self):
                print("finally ran", flush=True)

        print("returned", Robot().run(), flush=True)
    """, server, HOME=str(home))
    code, out, err = lose(proc, server)
    assert code == 0, err
    assert "'run_status': <RunStatus.FAILED: 'FAILED'>" in out, out
    assert " | ERROR | 流程运行失败：" in out and "has gone away" in out
    assert "finally ran" in out and out.splitlines()[-1] == "returned None"
