"""robokit.image on the test desktop (Xvfb + openbox): a Tk program in its own process draws a
seeded pattern and reports where it is, and which clicks and pointer positions it gets."""
import os
import time

import cv2
import numpy as np
import pytest

import robokit.image as image
from robokit.winshim import win32gui

AT = (137, 91)  # the pattern's top-left pixel in the window's client area
SIZE = 50
BACKGROUND = (0xd9, 0xd9, 0xd9)  # the fixture window's own colour


def textured(seed):
    return np.random.default_rng(seed).integers(0, 256, (SIZE, SIZE, 3), dtype=np.uint8)


@pytest.fixture
def pattern_file(tmp_path):
    path = tmp_path / "pattern.png"
    cv2.imwrite(str(path), textured(2026))
    return path


@pytest.fixture
def img(pattern_file):
    robot = image.Image()
    robot.add_to_library("pat", str(pattern_file))
    return robot


@pytest.fixture
def start(tk_window, pattern_file):
    def start(hidden=False):
        return tk_window(geometry="400x300+200+150", pattern=pattern_file, pattern_at=AT, pattern_hidden=hidden)
    return start


@pytest.fixture
def shown(start, img):
    """The window with its pattern drawn (waited for, bounded): (window, its screen x, y)."""
    window = start()
    assert img.wait_appear("pat", timeout=5), "the fixture window never showed its pattern"
    where = window.pattern()
    assert where["shown"]
    return window, where["x_root"], where["y_root"]


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    folder = tmp_path / "work"
    folder.mkdir()
    monkeypatch.chdir(folder)
    return folder


def test_found_on_the_screen_where_it_is_drawn(shown, img):
    _, x, y = shown
    screen = img._get_screen_image()
    assert screen.shape == (1024, 1280, 3) and screen.dtype == np.uint8
    found, (result,) = img._find_image("pat", screen)
    assert found and result["confidence"] >= 0.99
    assert result["location"] == (x, y) and result["rectangle"] == (x, y, x + SIZE, y + SIZE)
    # The capture is blue-green-red, as the file reads back.
    assert (screen[y:y + SIZE, x:x + SIZE] == textured(2026)).all()


def test_found_in_the_window_capture(shown, img, workdir):
    window, x, y = shown
    capture = img._get_window_image(window.handle)
    left, top, right, bottom = win32gui.GetWindowRect(window.handle)
    assert capture.shape == (bottom - top, right - left, 3)
    found, (result,) = img._find_image(["pat"], capture)
    assert found and result["confidence"] >= 0.99
    assert (left + result["location"][0], top + result["location"][1]) == (x, y)
    # The capture file stays in the working folder, and the next capture overwrites it.
    capture_file = workdir / "temp_window_capture.bmp"
    assert capture_file.read_bytes()[:2] == b"BM"
    capture_file.write_bytes(b"not a picture")
    assert (img._get_window_image(window.handle) == capture).all()
    assert os.listdir(workdir) == ["temp_window_capture.bmp"]


def test_a_link_standing_at_the_capture_file_is_replaced_not_written_through(shown, img, workdir, tmp_path):
    window, _, _ = shown
    victim = tmp_path / "victim.txt"
    victim.write_text("the robot user's own file")
    os.symlink(victim, workdir / "temp_window_capture.bmp")
    assert img._find_image("pat", img._get_window_image(window.handle))[0]
    assert victim.read_text() == "the robot user's own file"
    assert not (workdir / "temp_window_capture.bmp").is_symlink()
    assert os.listdir(workdir) == ["temp_window_capture.bmp"]


# Alt is left to the recorded calls: the window manager keeps Alt+click for moving windows.
@pytest.mark.parametrize("keys, held", [("ctrl", "control"), ("CTRL", "control"), ("Shift", "shift"),
                                        ("none", None)])
def test_a_click_arrives_with_its_modifier_at_the_anchor(shown, img, keys, held):
    window, x, y = shown
    img.click("pat", keys=keys)
    event = window.wait_for("button")
    assert (event["button"], event["x_root"], event["y_root"]) == (1, x + 25, y + 25)
    assert [name for name in ("control", "shift", "alt") if event[name]] == ([held] if held else [])
    assert [e for e in window.reported() if e["event"] == "button"] == [event]


def test_an_unsupported_button_clicks_nothing_and_leaves_no_key_held(shown, img):
    window, x, y = shown
    with pytest.raises(ValueError, match="^不支持的按钮类型: middle$"):
        img.click("pat", button="middle", keys="ctrl")
    img.click("pat", anchor="topLeft")
    event = window.wait_for("button")
    assert (event["x_root"], event["y_root"], event["control"]) == (x, y, False)
    assert [e for e in window.reported() if e["event"] == "button"] == [event]


def test_right_click_and_double_click(shown, img):
    window, x, y = shown
    img.click("pat", ("bottomRight", -1, -1), "RIGHT")
    right = window.wait_for("button")
    assert (right["button"], right["x_root"], right["y_root"]) == (3, x + SIZE - 1, y + SIZE - 1)
    img.dblclick("pat", "topCenter")
    presses = [window.wait_for("button"), window.wait_for("button")]
    assert [(e["button"], e["x_root"], e["y_root"]) for e in presses] == [(1, x + 25, y)] * 2


def test_clicks_and_hover_on_the_window(shown, img, workdir):
    window, x, y = shown
    img.click_on_window(window.handle, "pat", ("topLeft", 3, 4), keys="ctrl")
    event = window.wait_for("button")
    assert (event["button"], event["x_root"], event["y_root"], event["control"]) == (1, x + 3, y + 4, True)
    img.hover_on_window(window.handle, "pat", "bottomLeft")
    assert window.pointer() == (x, y + SIZE)
    img.hover("pat", "middleRight")
    assert window.pointer() == (x + SIZE, y + 25)
    img.dblclick_on_window(window.handle, "pat")
    assert [window.wait_for("button")["x_root"] for _ in range(2)] == [x + 25, x + 25]


def test_waiting_for_the_pattern_to_appear(start, img):
    window = start(hidden=True)
    assert img.wait_appear("pat", timeout=0.3) is False
    began = time.monotonic()
    window.send("show 1000")
    assert img.wait_appear("pat", timeout=3) is True
    assert 1.0 <= time.monotonic() - began <= 1.8


def test_waiting_for_the_pattern_to_vanish_from_the_window(shown, img, workdir):
    window, _, _ = shown
    assert img.wait_disappear_from_window(window.handle, "pat", timeout=0.3) is False
    began = time.monotonic()
    window.send("hide 1000")
    assert img.wait_disappear_from_window(window.handle, "pat", timeout=3) is True
    assert 1.0 <= time.monotonic() - began <= 1.8
    assert img.wait_appear_from_window(window.handle, "pat", timeout=0.3) is False


def test_a_flat_grey_template_is_not_found(shown, img, tmp_path):
    grey = tmp_path / "grey.png"
    cv2.imwrite(str(grey), np.full((30, 30, 3), BACKGROUND, dtype=np.uint8))
    img.add_to_library("grey", str(grey))
    assert img._find_image("grey", img._get_screen_image()) == (False, [{"found": False}])
    assert img.wait_appear("grey", timeout=0.6) is False
    with pytest.raises(Exception, match="^未找到匹配的图像$"):
        img.click("grey")


def test_window_captures_of_two_threads_take_turns_with_the_one_file(tk_window, tmp_path, workdir):
    """Each thread reads back the capture of its own window, never the other's."""
    import threading
    robots = []
    for n, (geometry, seed) in enumerate([("300x200+40+40", 11), ("360x260+500+400", 12)]):
        path = tmp_path / f"own{n}.png"
        cv2.imwrite(str(path), textured(seed))
        window = tk_window(geometry=geometry, pattern=path, pattern_at=(20, 30))
        robot = image.Image()
        robot.add_to_library("own", str(path))
        assert robot.wait_appear_from_window(window.handle, "own", timeout=5)
        left, top, right, bottom = win32gui.GetWindowRect(window.handle)
        robots.append((robot, window.handle, (bottom - top, right - left, 3)))
    mistakes = []

    def capture(robot, handle, shape):
        for _ in range(15):
            picture = robot._get_window_image(handle)
            if picture is None or picture.shape != shape or not robot._find_image("own", picture)[0]:
                mistakes.append(None if picture is None else picture.shape)

    threads = [threading.Thread(target=capture, args=r) for r in robots]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads) and mistakes == []
