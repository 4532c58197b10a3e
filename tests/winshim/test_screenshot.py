"""robokit.screenshot: a window's rectangle as it shows on the screen, as a 24-bit BMP."""
import os
import stat
import struct
import threading
import time

import pytest

from robokit import screenshot
from robokit.winshim import pywintypes, win32con, win32gui

BLUE = (0x33, 0x66, 0xCC)  # red, green, blue of the fixture's background


def read_bmp(path):
    data = path.read_bytes()
    assert data[:2] == b"BM"
    size, offset = struct.unpack_from("<I4xI", data, 2)
    header, width, height, planes, bits, compression = struct.unpack_from("<IiiHHI", data, 14)
    assert (size, offset, header, planes, bits, compression) == (len(data), 54, 40, 1, 24, 0)
    stride = (width * 3 + 3) & ~3
    assert len(data) == 54 + stride * height

    def pixel(x, y):  # top-left origin, as (red, green, blue)
        at = 54 + (height - 1 - y) * stride + 3 * x
        b, g, r = data[at:at + 3]
        return r, g, b

    return width, height, pixel


@pytest.fixture
def blue_window(tk_window):
    window = tk_window(geometry="200x150+300+250", background="#3366cc")
    win32gui.SetForegroundWindow(window.handle)
    return window


def capture(hwnd, path, inside):
    """Captures until the program has painted (bounded), then returns the picture."""
    deadline = time.monotonic() + 5
    while True:
        screenshot.save_window_to_file(hwnd, str(path))
        picture = read_bmp(path)
        if picture[2](*inside) == BLUE or time.monotonic() > deadline:
            return picture
        time.sleep(0.05)


def test_the_capture_is_the_window_rectangle_as_shown(blue_window, tmp_path):
    left, top, right, bottom = win32gui.GetWindowRect(blue_window.handle)
    width, height, pixel = capture(blue_window.handle, tmp_path / "w.bmp", ((right - left) // 2, (bottom - top) // 2))
    assert (width, height) == (right - left, bottom - top)
    assert pixel(width // 2, height // 2) == BLUE
    assert pixel(width - 10, height - 10) == BLUE


def test_parts_off_the_screen_are_black(blue_window, tmp_path):
    win32gui.SetWindowPos(blue_window.handle, win32con.HWND_TOP, -100, 900, 0, 0,
                          win32con.SWP_NOSIZE | win32con.SWP_NOZORDER)
    left, top, right, bottom = win32gui.GetWindowRect(blue_window.handle)
    assert (left, top) == (-100, 900) and bottom > 1024
    width, height, pixel = capture(blue_window.handle, tmp_path / "w.bmp", (150, 60))
    assert pixel(150, 60) == BLUE
    assert pixel(50, 60) == (0, 0, 0)  # left of the screen
    assert pixel(150, height - 1) == (0, 0, 0)  # below it


def test_a_path_object_and_an_invalid_handle(blue_window, tmp_path):
    screenshot.save_window_to_file(blue_window.handle, tmp_path / "path.bmp")
    assert read_bmp(tmp_path / "path.bmp")[0] > 0
    with pytest.raises(pywintypes.error) as failed:
        screenshot.save_window_to_file(0, tmp_path / "none.bmp")
    assert failed.value.winerror == 1400
    assert not (tmp_path / "none.bmp").exists()


def finishes(call, fifo, seconds=20):
    """Runs `call` in a thread; if it is still waiting after `seconds` (a writer held up by the
    FIFO), a reader opens the FIFO so that the thread can end, and the answer is False."""
    worker = threading.Thread(target=call, daemon=True)
    worker.start()
    worker.join(seconds)
    if not worker.is_alive():
        return True
    with open(fifo, "rb") as drain:
        drain.read()
    worker.join(seconds)
    return False


@pytest.mark.parametrize("standing", ["link", "dangling link", "fifo"])
def test_whatever_stands_at_the_path_is_replaced_never_written_through(blue_window, tmp_path, standing):
    victim = tmp_path / "victim.txt"
    if standing != "dangling link":
        victim.write_text("the robot user's own file")
    path = tmp_path / "w.bmp"
    if standing == "fifo":
        os.mkfifo(path)
    else:
        os.symlink(victim, path)
    assert finishes(lambda: screenshot.save_window_to_file(blue_window.handle, str(path)), path)
    assert stat.S_ISREG(os.lstat(path).st_mode) and read_bmp(path)[0] > 0
    if standing == "dangling link":
        assert not victim.exists()
    elif standing == "link":
        assert victim.read_text() == "the robot user's own file"
    assert sorted(os.listdir(tmp_path)) == (["victim.txt", "w.bmp"] if victim.exists() else ["w.bmp"])


def test_a_failed_write_leaves_the_old_file_and_nothing_else(blue_window, tmp_path, monkeypatch):
    """The module's `open` is the one used (as a Python module's would be), so a patch reaches it."""
    path = tmp_path / "w.bmp"
    path.write_bytes(b"the previous capture")
    opened = []

    def failing_open(file, mode="r", *args, **kwargs):
        opened.append(mode)
        raise OSError("disk full")

    monkeypatch.setattr(screenshot, "open", failing_open, raising=False)
    with pytest.raises(OSError, match="^disk full$"):
        screenshot.save_window_to_file(blue_window.handle, path)
    assert opened == ["wb"]
    assert os.listdir(tmp_path) == ["w.bmp"] and path.read_bytes() == b"the previous capture"
