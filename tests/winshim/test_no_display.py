"""Importing the stand-ins needs no X server; the first call says which display is missing."""
import os
import subprocess
import sys

import pytest

PROBE = """
from robokit.winshim import pywintypes, win32api, win32con, win32gui, win32process, winreg
from robokit.winshim.win32com import client
from robokit import screenshot
print("imported")
calls = [lambda: win32gui.GetForegroundWindow(), lambda: win32gui.IsWindow(1), lambda: win32api.keybd_event(17, 0),
         lambda: win32process.GetWindowThreadProcessId(1), lambda: screenshot.save_window_to_file(1, "x.bmp")]
for call in calls:
    try:
        call()
    except RuntimeError as e:
        print(e)
"""


@pytest.mark.parametrize("display, named", [(None, "DISPLAY environment variable is not set"),
                                            (":4711", "cannot open the X display ':4711'")])
def test_imports_work_and_calls_name_the_missing_display(tmp_path, display, named):
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
    if display:
        env["DISPLAY"] = display
    out = subprocess.run([sys.executable, "-c", PROBE], env=env, cwd=tmp_path, capture_output=True, text=True,
                         timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert lines[0] == "imported"
    assert len(lines) == 6 and all(named in line for line in lines[1:])
    assert not (tmp_path / "x.bmp").exists()
