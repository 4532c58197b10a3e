"""robokit.window's send_keys against typing the same text with PyAutoGUI directly, alternated in one
run, on an Xvfb server of the benchmark's own.

Both sides type without pauses (send_key_delay=0, delay_after=0, and PyAutoGUI's own PAUSE set to
0 for both), so the figures are the cost of the calls and the key events themselves.

    .venv/bin/python benchmarks/bench_send_keys.py [--quick] [--rounds N]
"""
import os
import shutil
import tempfile

from sidebyside import Table, arguments
from support.processes import XServer

TEXT = "Hello, World 123"


def main():
    args = arguments(__doc__)
    server = XServer()
    folder = tempfile.mkdtemp(prefix="bench-keys-")
    try:
        os.environ["DISPLAY"] = server.display
        # python-xlib (under PyAutoGUI) wants an authority file, even for a server that asks none.
        authority = os.path.join(folder, "Xauthority")
        open(authority, "w").close()
        os.environ.setdefault("XAUTHORITY", authority)

        import pyautogui

        from robokit.window import win32
        pyautogui.PAUSE = 0
        number = 2 if args.quick else 10
        table = Table(f"window.send_keys of {len(TEXT)} characters", args.rounds)
        table.compare("send_keys (PyAutoGUI typing)",
                      lambda: win32.send_keys(TEXT, send_key_delay=0, delay_after=0),
                      lambda: pyautogui.write(TEXT, interval=0), number=number, size=f"{len(TEXT)} chars")
        table.compare("send_keys(hardware_driver_input=True)",
                      lambda: win32.send_keys(TEXT, send_key_delay=0, hardware_driver_input=True, delay_after=0),
                      lambda: pyautogui.write(TEXT, interval=0), number=number, size=f"{len(TEXT)} chars",
                      note="key events of the platform layer, against PyAutoGUI typing")
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
