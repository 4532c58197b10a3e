"""The X server going away while a dialog of robokit.dialog is up: the dialog (or the toast's
thread) ends with tkinter's TclError, the process goes on, and a later dialog on the same thread
is refused the same way instead of building on the dead connection (Tk aborts the process then)."""
import re

import pytest

from support.tkdrive import GONE, call_twice_while_server_dies, run_while_server_dies

FORM = '{"settings": {"editors": [{"type": "TextBox", "label": "a"}]}, "timeout": 30}'

BARE = """
from robokit import dialog
"""
# A script's own root, on the same connection as the dialogs; the standard boxes take it as theirs.
OWN_ROOT = BARE + """
own = tkinter.Tk()
own.withdraw()
"""


@pytest.mark.parametrize("setup, call", [
    (OWN_ROOT, 'dialog.show_message_box("t", "m")'),
    (OWN_ROOT, f"dialog.show_custom_dialog({FORM})"),
    (OWN_ROOT, f"dialog.CustomDialog(own, {FORM}).show()"),
    # Without a default root tkinter makes the box's root inside the call, and destroys it after.
    (BARE, 'dialog.show_alert("m")'),
    (BARE, 'dialog.show_confirm("m")'),
    (OWN_ROOT, 'dialog.show_alert("m")'),
], ids=["message box", "form", "form on the script's root", "alert", "confirm", "alert on the script's root"])
def test_dialog_ends_with_an_error_and_the_process_goes_on(setup, call):
    call_twice_while_server_dies(setup, call)


def test_toast_thread_ends_with_an_error_and_the_process_goes_on():
    proc = run_while_server_dies("""
        import threading
        from robokit import dialog
        failed = []
        threading.excepthook = lambda args: failed.append(args.exc_value)
        dialog.show_notification("hello", timeout=30)
        for thread in threading.enumerate():
            if thread is not threading.current_thread():
                thread.join(20)
        for e in failed:
            print(f"{type(e).__name__}: {e}")
        print("later")
    """)
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(f"{GONE}\nlater\n", proc.stdout), proc.stdout + proc.stderr


@pytest.mark.parametrize("shim_first", [True, False], ids=["stand-in connected first", "dialog first"])
def test_beside_the_stand_in_each_connection_keeps_its_own_handling(shim_first):
    """Xlib has one I/O-error handler per process: the dialogs' and the Windows stand-in's hand on
    to each other whichever came first, so both survive the server and report it in their words."""
    proc = run_while_server_dies(f"""
        from robokit import dialog
        from robokit.winshim import win32gui
        if {shim_first}:
            win32gui.GetForegroundWindow()
        try:
            dialog.show_message_box("t", "m")
        except tkinter.TclError as e:
            print("TclError:", e)
        try:
            win32gui.GetForegroundWindow()
        except Exception as e:
            print("stand-in:", e)
        print("later")
    """)
    assert proc.returncode == 0, proc.stderr
    assert re.fullmatch(f"{GONE}\nstand-in: [^\n]*X (server|display)[^\n]*\nlater\n", proc.stdout), \
        proc.stdout + proc.stderr
