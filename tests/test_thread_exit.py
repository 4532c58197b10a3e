"""A daemon thread inside a robokit call that lets the interpreter lock go, while the main thread
ends. At exit CPython ends such a thread (pthread_exit) when it asks for the lock back; the unwind
that follows runs through the C++ frames of the call, and a noexcept destructor or a catch-all on
its way aborts the process ("terminate called without an active exception"). Each case runs a
fresh interpreter many times: the abort depends on where the threads are when the exit comes."""
import concurrent.futures
import os
import subprocess
import sys
import textwrap

import pytest

from support.netns import private_network

RUNS = 20
THREADS = 4

# Every thread loops on the call; the main thread lets them get going, then ends.
PRELUDE = f"""
import os, sys, threading, time

def loop_in(call):
    def loop():
        while True:
            try:
                call()
            except Exception:
                pass
    for _ in range({THREADS}):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.3)
"""


def find_window(tk_window, tmp_path):
    return """
        from robokit.winshim import win32gui
        loop_in(lambda: win32gui.FindWindow(None, "no window has this title"))
    """


def save_window_to_file(tk_window, tmp_path):
    window = tk_window(title="captured", geometry="120x80+40+40")
    return f"""
        from robokit import screenshot
        loop_in(lambda: screenshot.save_window_to_file(
            {window.handle}, os.path.join({str(tmp_path)!r}, "shot-%d.bmp" % threading.get_ident())))
    """


def image_window_capture(tk_window, tmp_path):
    window = tk_window(title="captured", geometry="120x80+40+40")
    return f"""
        os.chdir({str(tmp_path)!r})
        from robokit.image import Image
        robot = Image()
        loop_in(lambda: robot._get_window_image({window.handle}))
    """


def chrome_render_lookup(tk_window, tmp_path):
    # A browser window to the stand-in, with nothing answering on the debugging port: each lookup
    # of its page area asks the port and is refused.
    window = tk_window(title="page - Chromium", class_name="Chromium", geometry="200x150+40+40")
    return f"""
        from robokit.winshim import win32gui
        loop_in(lambda: win32gui.EnumChildWindows({window.handle}, lambda hwnd, extra: True, None))
    """


def wscript_run(tk_window, tmp_path):
    return """
        from robokit.winshim.win32com import client
        shell = client.Dispatch("WScript.Shell")
        loop_in(lambda: shell.Run("true", 0, False))
    """


def botframe_clear_folder(tk_window, tmp_path):
    return f"""
        from robokit.botframe import Botframe
        def refill_and_clear():
            folder = os.path.join({str(tmp_path)!r}, "work-%d" % threading.get_ident())
            os.makedirs(os.path.join(folder, "inner"), exist_ok=True)
            for name in ("a", "b", "inner/c"):
                open(os.path.join(folder, name), "w").close()
            Botframe.clear_folder(None, folder)
        loop_in(refill_and_clear)
    """


def tracewell_new_facade(tk_window, tmp_path):
    return """
        from robokit import tracewell
        loop_in(tracewell.RpaLogger)
    """


def kit_without_gil(tk_window, tmp_path):
    return """
        from robokit import _kit_probe
        loop_in(_kit_probe.nap_without_gil)
    """


def kit_body_calling_python(tk_window, tmp_path):
    # Mostly in Python code called from a kit function's body: where the interpreter ends the thread
    # if it is still there, the body's C++ frames would unwind without the lock.
    return """
        from robokit import _kit_probe
        def python_work():
            return sum(i * i for i in range(200))
        loop_in(lambda: _kit_probe.finally_(python_work, lambda: None))
    """


def web_get_poll(tk_window, tmp_path):
    # A Web that holds a driver and looks for nothing: get polls until its time-out, letting the
    # lock go between attempts.
    return """
        from robokit.web import Web
        web = Web.__new__(Web)
        web._Web__driver = object()
        loop_in(lambda: web.get(timeout=1e9))
    """


CASES = [
    pytest.param(find_window, False, id="win32gui.FindWindow"),
    pytest.param(save_window_to_file, False, id="screenshot.save_window_to_file"),
    pytest.param(image_window_capture, False, id="Image._get_window_image"),
    pytest.param(chrome_render_lookup, True, id="chrome-render-lookup"),
    pytest.param(wscript_run, False, id="WScript.Shell.Run"),
    pytest.param(botframe_clear_folder, False, id="Botframe.clear_folder"),
    pytest.param(tracewell_new_facade, False, id="tracewell.RpaLogger"),
    pytest.param(kit_without_gil, False, id="kit.without_gil"),
    pytest.param(kit_body_calling_python, False, id="kit-body-calling-python"),
    pytest.param(web_get_poll, True, id="Web.get"),
]


def run_once(script, env, private_port):
    if private_port:
        # Port 9528 of the run's own (the namespace is the calling thread's, and the interpreter
        # started from it inherits it): another run's browser must not answer the lookups.
        with private_network():
            return run_once(script, env, False)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)
    return proc.returncode, proc.stderr


@pytest.mark.parametrize("case, private_port", CASES)
def test_a_daemon_thread_inside_a_call_ends_quietly_at_exit(case, private_port, tk_window, tmp_path, home):
    script = PRELUDE + textwrap.dedent(case(tk_window, tmp_path))
    env = dict(os.environ)
    with concurrent.futures.ThreadPoolExecutor(max_workers=5) as pool:
        results = list(pool.map(lambda _: run_once(script, env, private_port), range(RUNS)))
    failed = [(code, err[-300:]) for code, err in results if code != 0 or "terminate called" in err]
    assert not failed, f"{len(failed)} of {RUNS} runs did not end quietly; first: {failed[0]}"
