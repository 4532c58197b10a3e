"""A value the stand-ins cannot take is refused as a Python function refuses it: the interpreter's
exception type, and a message that names the function and the argument (never the binding
library's "incompatible function arguments" or "Unable to cast")."""
import pytest

from robokit.winshim import win32api, win32con, win32gui, win32process, winreg

APP_PATHS = r"SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe"
HKLM = winreg.HKEY_LOCAL_MACHINE
BEYOND_C_LONG = 2**63
NO_WINDOW = 1  # no X window has this id: a call that converted its arguments too late would answer 0


def buffer():
    return win32gui.PyMakeBuffer(64)


CASES = [
    # winreg: key and value names, the key itself, the unused numbers
    (lambda: winreg.OpenKey(HKLM, "\ud800"), UnicodeEncodeError, "OpenKey() argument 'sub_key'"),
    (lambda: winreg.OpenKey(HKLM, 5), TypeError, "OpenKey() argument 'sub_key'"),
    (lambda: winreg.OpenKey(HKLM, 1.5), TypeError, "OpenKey() argument 'sub_key'"),
    (lambda: winreg.QueryValue(HKLM, "app paths\ud800"), UnicodeEncodeError, "QueryValue() argument 'sub_key'"),
    (lambda: winreg.QueryValue(HKLM, 7), TypeError, "QueryValue() argument 'sub_key'"),
    (lambda: winreg.OpenKey(1.5, APP_PATHS), TypeError, "OpenKey() argument 'key'"),
    (lambda: winreg.OpenKey(2**70, APP_PATHS), OverflowError, "OpenKey() argument 'key'"),
    (lambda: winreg.OpenKey(HKLM, APP_PATHS, 1.5), TypeError, "OpenKey() argument 'reserved'"),
    (lambda: winreg.OpenKey(HKLM, APP_PATHS, 0, 2**70), OverflowError, "OpenKey() argument 'access'"),
    (lambda: winreg.CloseKey(5), TypeError, "CloseKey() argument 'hkey'"),
    # win32gui: handles, positions and messages
    (lambda: win32gui.SetWindowPos(NO_WINDOW, BEYOND_C_LONG, 0, 0, 10, 10, 0), OverflowError,
     "SetWindowPos() argument 'hWndInsertAfter'"),
    (lambda: win32gui.SetWindowPos(NO_WINDOW, 0.5, 0, 0, 10, 10, 0), TypeError,
     "SetWindowPos() argument 'hWndInsertAfter'"),
    (lambda: win32gui.SendMessage(NO_WINDOW, win32con.WM_GETTEXT, BEYOND_C_LONG, buffer()), OverflowError,
     "SendMessage() argument 'wparam'"),
    (lambda: win32gui.SendMessage(NO_WINDOW, win32con.WM_GETTEXT, 1.5, buffer()), TypeError,
     "SendMessage() argument 'wparam'"),
    (lambda: win32gui.SendMessage(NO_WINDOW, win32con.WM_GETTEXT, "64", buffer()), TypeError,
     "SendMessage() argument 'wparam'"),
    (lambda: win32gui.SendMessage(NO_WINDOW, win32con.WM_CLOSE, 0, BEYOND_C_LONG), OverflowError,
     "SendMessage() argument 'lparam'"),
    (lambda: win32gui.SendMessage(NO_WINDOW, win32con.WM_SETTEXT, 0, "\udc80"), UnicodeEncodeError,
     "SendMessage() argument 'lparam'"),
    (lambda: win32gui.SendMessage(NO_WINDOW, BEYOND_C_LONG), OverflowError, "SendMessage() argument 'message'"),
    (lambda: win32gui.PostMessage(NO_WINDOW, win32con.WM_CLOSE, BEYOND_C_LONG, 0), OverflowError,
     "PostMessage() argument 'wparam'"),
    (lambda: win32gui.PostMessage(NO_WINDOW, win32con.WM_CLOSE, 0, 2.5), TypeError, "PostMessage() argument 'lparam'"),
    (lambda: win32gui.PyMakeBuffer(1.5), TypeError, "PyMakeBuffer() argument 'size'"),
    (lambda: win32gui.IsWindow(1.5), TypeError, "IsWindow() argument 'hwnd'"),
    (lambda: win32gui.FindWindow(5, None), TypeError, "FindWindow() argument 'className'"),
    (lambda: win32process.GetWindowThreadProcessId("1"), TypeError, "GetWindowThreadProcessId() argument 'hwnd'"),
    # win32api: keys
    (lambda: win32api.VkKeyScan("\ud800"), UnicodeEncodeError, "VkKeyScan() argument 'ch'"),
    (lambda: win32api.VkKeyScan(65), TypeError, "VkKeyScan() argument 'ch'"),
    (lambda: win32api.keybd_event(2**40, 0), OverflowError, "keybd_event() argument 'bVk'"),
    (lambda: win32api.keybd_event(-1, 0), OverflowError, "keybd_event() argument 'bVk'"),
    (lambda: win32api.keybd_event(17, 0, 1.5), TypeError, "keybd_event() argument 'dwFlags'"),
]


@pytest.mark.parametrize("call, error, named", CASES, ids=[named for _, _, named in CASES])
def test_a_refused_argument_raises_the_interpreters_error_naming_it(desktop, call, error, named):
    with pytest.raises(error) as refused:
        call()
    assert named in str(refused.value)

