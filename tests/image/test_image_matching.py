"""The image library, template matching, the search over several selectors and the anchor rule of
robokit.image, on pictures made in the test (arrays and files)."""
import inspect
import os
import pathlib
import subprocess
import sys

import cv2
import numpy as np
import pytest

import robokit.image as image
import robokit.screenshot
from robokit.winshim import win32gui


def textured(seed, width=50, height=50):
    """A seeded noise pattern: one place in a picture matches it, nowhere else comes close."""
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)


def picture_with(pattern, at, size=(400, 300), seed=99):
    """A textured picture with `pattern` pasted at `at` (x, y)."""
    haystack = textured(seed, *size)
    x, y = at
    haystack[y:y + pattern.shape[0], x:x + pattern.shape[1]] = pattern
    return haystack


class Given:
    """A selector object: its load_image hands out a needle array, and counts the calls."""

    def __init__(self, needle):
        self.needle = needle
        self.loads = 0

    def load_image(self):
        self.loads += 1
        return self.needle


@pytest.fixture
def img():
    return image.Image()


def test_module_surface():
    assert image.__doc__ == "\n对图像进行常规处理，如等待图像出现/消失、点击图像、将鼠标移动到图像上\n"
    names = [n for n in vars(image) if not n.startswith("__")]
    assert names == ["time", "cv2", "np", "pyautogui", "win32api", "win32con", "win32gui", "ImageGrab",
                     "save_window_to_file", "Image"]
    assert image.cv2 is cv2 and image.np is np and image.win32gui is win32gui
    assert image.save_window_to_file is robokit.screenshot.save_window_to_file
    from PIL import ImageGrab
    assert image.ImageGrab is ImageGrab
    assert image.Image.__bases__ == (object,) and type(image.Image) is type
    assert image.Image.__module__ == "robokit.image" and image.Image.__qualname__ == "Image"


def test_members_in_order_with_their_signatures_and_docstrings():
    members = [n for n in vars(image.Image) if not n.startswith("__") or n == "__init__"]
    assert members == [
        "ANCHOR_POINTS", "__init__", "_load_image", "_get_screen_image", "_get_window_image", "_match_images",
        "_find_image", "_calculate_anchor_point", "wait_appear", "wait_appear_from_window", "wait_disappear",
        "wait_disappear_from_window", "hover", "hover_on_window", "_press_key", "_release_key", "click",
        "click_on_window", "dblclick", "dblclick_on_window", "add_to_library", "set_match_threshold"]
    expected = {
        "__init__": ("(self)", None),
        "add_to_library": ("(self, image_name, image_path)", "将图像添加到图像库"),
        "set_match_threshold": ("(self, threshold)", "设置图像匹配阈值 (0-1)"),
        "_load_image": ("(self, image_selector)", "加载图像选择器对应的图像"),
        "_get_screen_image": ("(self)", "获取当前屏幕图像"),
        "_get_window_image": ("(self, hwnd)", "获取窗口图像"),
        "_match_images": ("(self, haystack, needle, threshold=None)", "在背景图中查找目标图像"),
        "_find_image": ("(self, image_selectors, haystack_img, wait_all=False)", "在背景图中查找一个或多个图像"),
        "_calculate_anchor_point": ("(self, match_result, anchor)", "计算锚点位置"),
        "wait_appear": ("(self, image_selectors, wait_all=False, timeout=20)", "在当前屏幕中等待与图像库匹配的图片出现"),
        "wait_appear_from_window": ("(self, hWnd, image_selectors, wait_all=False, timeout=20)",
                                    "在当前激活的窗口中等待与图像选择器匹配的图片出现"),
        "wait_disappear": ("(self, image_selectors, wait_all=False, timeout=20)", "在当前屏幕中等待与图像选择器匹配的图片消失"),
        "wait_disappear_from_window": ("(self, hWnd, image_selectors, wait_all=False, timeout=20)",
                                       "在当前激活的窗口中等待与图像选择器匹配的图片消失"),
        "hover": ("(self, image_selectors, anchor=None)", "在当前屏幕上查找与图像选择器匹配的图片并将鼠标悬停在上面"),
        "hover_on_window": ("(self, hWnd, image_selectors, anchor=None)",
                            "在当前激活的窗口中查找与图像选择器匹配的图片并将鼠标悬停在上面"),
        "_press_key": ("(self, key_name)", "按下辅助键"),
        "_release_key": ("(self, key_name)", "释放辅助键"),
        "click": ("(self, image_selectors, anchor=None, button='left', keys='none', move_mouse=True)",
                  "在当前屏幕上查找与图像选择器相似的图像并单击"),
        "click_on_window": ("(self, hWnd, image_selectors, anchor=None, button='left', keys='none', move_mouse=True)",
                            "在当前激活的窗口中查找与图像选择器相似的图像并单击"),
        "dblclick": ("(self, image_selectors, anchor=None, move_mouse=True)", "在当前屏幕上查找与图像选择器相似的图像并双击"),
        "dblclick_on_window": ("(self, hWnd, image_selectors, anchor=None, move_mouse=True)",
                               "在当前激活的窗口中查找与图像选择器相似的图像并双击"),
    }
    for name, (signature, doc) in expected.items():
        method = vars(image.Image)[name]
        assert (str(inspect.signature(method)), method.__doc__) == (signature, doc), name
    assert inspect.signature(image.Image.wait_appear).parameters["timeout"].default.__class__ is int


def test_anchor_points_table():
    table = image.Image.ANCHOR_POINTS
    assert table == {
        "topLeft": (0.0, 0.0), "topCenter": (0.5, 0.0), "topRight": (1.0, 0.0),
        "middleLeft": (0.0, 0.5), "middleCenter": (0.5, 0.5), "middleRight": (1.0, 0.5),
        "bottomLeft": (0.0, 1.0), "bottomCenter": (0.5, 1.0), "bottomRight": (1.0, 1.0)}
    assert all(type(v) is float for pair in table.values() for v in pair)
    assert image.Image().ANCHOR_POINTS is table


def test_a_new_object_and_its_library(img, tmp_path):
    assert img.MATCH_THRESHOLD == 0.8 and type(img.MATCH_THRESHOLD) is float
    assert img.image_library == {} and image.Image().image_library is not img.image_library
    assert img.add_to_library("pat", "a.png") is None
    img.add_to_library("pat", str(tmp_path / "missing.png"))  # replaced, never read here
    assert img.image_library == {"pat": str(tmp_path / "missing.png")}
    # The search that uses the missing file fails in the matching step, with OpenCV's error.
    with pytest.raises(cv2.error):
        img._find_image("pat", textured(1, 100, 100))


@pytest.mark.parametrize("threshold", [0, 1, 0.5, 1.0, True])
def test_thresholds_inside_the_range_are_stored_unchanged(img, threshold):
    img.set_match_threshold(threshold)
    assert img.MATCH_THRESHOLD is threshold


@pytest.mark.parametrize("threshold, error", [(1.01, ValueError), (-0.1, ValueError), (float("nan"), ValueError),
                                              (2, ValueError), ("0.5", TypeError), (None, TypeError)])
def test_thresholds_outside_the_range_are_refused(img, threshold, error):
    with pytest.raises(error) as raised:
        img.set_match_threshold(threshold)
    if error is ValueError:
        assert str(raised.value) == "匹配阈值必须在0到1之间"
    assert img.MATCH_THRESHOLD == 0.8


def test_library_files_are_read_again_at_every_use(img, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    cv2.imwrite("pat.png", textured(1))
    img.add_to_library("pat", "pat.png")  # relative: resolved against the working folder
    haystack = picture_with(textured(1), (30, 40))
    assert img._find_image("pat", haystack)[1][0]["location"] == (30, 40)
    cv2.imwrite("pat.png", textured(2))
    assert img._find_image("pat", picture_with(textured(2), (7, 9)))[1][0]["location"] == (7, 9)


def test_needles_are_read_as_three_channel_colour(img, tmp_path):
    pattern = textured(3)
    rgba = cv2.cvtColor(pattern, cv2.COLOR_BGR2BGRA)
    cv2.imwrite(str(tmp_path / "alpha.png"), rgba)
    img.add_to_library("alpha", str(tmp_path / "alpha.png"))
    loaded = img._load_image("alpha")
    assert loaded.shape == (50, 50, 3) and (loaded == pattern).all()


# Run in a child process: handed to OpenCV as text, such a path ended the interpreter (SIGSEGV).
LOAD_UNDECODABLE = """
import os, sys, pathlib
import robokit.image as image
img = image.Image()
folder = sys.argv[1]
(name,) = os.listdir(folder)
for value in (os.path.join(folder, name), pathlib.Path(folder, name), os.path.join(folder, "x" + name)):
    img.add_to_library("pat", value)
    loaded = img._load_image("pat")
    print("loaded", None if loaded is None else loaded.tobytes().hex())
"""


def test_a_library_file_whose_name_is_not_utf8(tmp_path):
    """os.listdir gives such a name with a lone surrogate: the file loads, and a missing one gives
    no image, as any other library path."""
    pattern = textured(26, 8, 6)
    with open(os.fsencode(tmp_path) + b"/\xff\xfe.png", "wb") as out:
        out.write(cv2.imencode(".png", pattern)[1].tobytes())
    done = subprocess.run([sys.executable, "-c", LOAD_UNDECODABLE, str(tmp_path)], capture_output=True, text=True,
                          errors="backslashreplace", timeout=60)
    assert done.returncode == 0, done.stderr
    loads = [line.split()[1] for line in done.stdout.splitlines() if line.startswith("loaded ")]
    assert loads == [pattern.tobytes().hex()] * 2 + ["None"]


@pytest.mark.parametrize("as_value", [str, pathlib.Path, os.fsencode], ids=["str", "Path", "bytes"])
def test_a_nul_in_a_library_path_is_refused(img, tmp_path, as_value):
    """OpenCV would stop reading the name at the NUL and load real.png."""
    cv2.imwrite(str(tmp_path / "real.png"), textured(27))
    cv2.imwrite(str(tmp_path / "other.png"), textured(28))
    img.add_to_library("pat", as_value(f"{tmp_path}/real.png\0/../other.png"))
    with pytest.raises(ValueError, match="^embedded null byte$"):
        img._load_image("pat")


def test_a_selector_object_is_asked_at_every_use(img):
    given = Given(textured(4))
    assert img._load_image(given) is given.needle
    img._find_image([given, given], picture_with(given.needle, (0, 0)), True)
    assert given.loads == 3


def test_unregistered_names_and_non_selectors(img):
    found = Given(textured(5))
    haystack = picture_with(found.needle, (10, 10))
    with pytest.raises(ValueError) as raised:
        img._find_image([found, "无此图"], haystack)
    assert str(raised.value) == "图像 '无此图' 不在图像库中"
    img.add_to_library("Pat", "x.png")
    with pytest.raises(ValueError, match="^图像 'pat' 不在图像库中$"):
        img._load_image("pat")  # names compare exactly
    with pytest.raises(AttributeError):
        img._find_image(("Pat", "Pat"), haystack)  # a tuple is one selector, with no load_image


@pytest.mark.parametrize("name", ["a\x00b", "\udcff报告", "{0}"])
def test_the_message_quotes_any_name_whole(img, name):
    """A NUL, a lone surrogate (a name made from an undecodable file name) or braces are text like
    any other."""
    with pytest.raises(ValueError) as raised:
        img._load_image(name)
    assert raised.value.args == (f"图像 '{name}' 不在图像库中",)


def test_a_match_result(img):
    pattern = textured(6, 40, 30)
    result = img._match_images(picture_with(pattern, (123, 45)), pattern)
    assert list(result) == ["found", "confidence", "location", "size", "rectangle"]
    assert result["found"] is True and result["confidence"] == pytest.approx(1.0, abs=1e-6)
    assert type(result["confidence"]) is float
    assert result["location"] == (123, 45) and result["size"] == (40, 30)
    assert result["rectangle"] == (123, 45, 163, 75)
    assert all(type(v) is int for key in ("location", "size", "rectangle") for v in result[key])


def test_the_rectangle_is_the_one_opencv_finds(img):
    pattern = textured(7, 50, 50)
    haystack = picture_with(pattern, (211, 97))
    haystack[10:60, 10:60] = (pattern * 0.9).astype(np.uint8)  # a close second elsewhere
    scores = cv2.matchTemplate(haystack, pattern, cv2.TM_CCOEFF_NORMED)
    _, best, _, (x, y) = cv2.minMaxLoc(scores)
    result = img._match_images(haystack, pattern)
    assert result["rectangle"] == (x, y, x + 50, y + 50) == (211, 97, 261, 147)
    assert result["confidence"] == best


def test_the_threshold_bounds(img):
    pattern = textured(8)
    haystack = picture_with(pattern, (5, 5))
    haystack[5:55, 5:55] //= 2
    haystack[5:55, 5:30] = 0  # a partly spoilt copy: found below 1, not at 1
    best = img._match_images(haystack, pattern, 0)["confidence"]
    assert 0 < best < 0.99
    assert img._match_images(haystack, pattern, best)["found"] is True     # equal counts as found
    assert img._match_images(haystack, pattern, np.nextafter(best, 1)) == {"found": False}
    img.MATCH_THRESHOLD = best  # read afresh at every match, also by the search
    assert img._find_image(Given(pattern), haystack)[0] is True
    img.MATCH_THRESHOLD = 1
    assert img._find_image(Given(pattern), haystack) == (False, [{"found": False}])


def test_a_best_score_below_zero_is_not_found_at_threshold_zero(img):
    needle = np.array([[[0, 0, 0], [255, 255, 255]]], dtype=np.uint8)
    haystack = np.array([[[255, 255, 255], [0, 0, 0]]], dtype=np.uint8)
    assert img._match_images(haystack, needle, 0) == {"found": False}


def test_not_found_results_are_new_dicts(img):
    needle, haystack = textured(9, 20, 20), textured(10, 100, 100)
    first = img._match_images(haystack, needle)
    assert first == {"found": False}
    first["found"] = True
    assert img._match_images(haystack, needle) == {"found": False}


@pytest.mark.parametrize("colour", [(217, 217, 217), (0, 0, 0), (255, 255, 255)])
def test_a_flat_template_is_never_found(img, colour):
    flat = np.full((30, 30, 3), colour, dtype=np.uint8)
    haystack = textured(11, 200, 150)
    haystack[40:100, 50:120] = colour  # even where the picture shows that very colour
    assert cv2.minMaxLoc(cv2.matchTemplate(haystack, flat, cv2.TM_CCOEFF_NORMED))[1] == 1.0
    assert img._match_images(haystack, flat, 0) == {"found": False}
    assert img._find_image(Given(flat), haystack) == (False, [{"found": False}])


def test_a_template_flat_in_one_channel_only_still_matches(img):
    pattern = textured(12)
    pattern[:, :, 0] = 50
    assert img._match_images(picture_with(pattern, (60, 70)), pattern)["location"] == (60, 70)


@pytest.mark.parametrize("needle_size", [(60, 50), (50, 60), (70, 80)])
def test_a_template_larger_than_the_picture_is_refused_naming_both_sizes(img, needle_size):
    width, height = needle_size
    with pytest.raises(ValueError) as raised:
        img._match_images(textured(13, 55, 55), textured(14, width, height))
    assert str(raised.value) == f"目标图像的尺寸 {width}x{height} 超出背景图的尺寸 55x55"


def test_a_template_as_large_as_the_picture_matches_once(img):
    pattern = textured(15, 30, 20)
    assert img._match_images(pattern.copy(), pattern)["rectangle"] == (0, 0, 30, 20)


def test_images_of_another_kind_get_opencvs_error(img):
    haystack = textured(16, 100, 100)
    with pytest.raises(cv2.error):
        img._match_images(haystack, cv2.cvtColor(textured(17), cv2.COLOR_BGR2GRAY))
    with pytest.raises(cv2.error):
        img._match_images(haystack, textured(17).astype(np.float32))
    with pytest.raises(cv2.error):
        img._match_images(None, textured(17))


def test_views_into_larger_arrays_are_read_in_place(img):
    big = textured(18, 300, 300)
    view = big[100:150, 40:90]          # rows of the big array: not contiguous
    flat_view = np.broadcast_to(np.uint8(80), (40, 40, 3))  # zero strides
    haystack = picture_with(np.ascontiguousarray(view), (200, 20))
    assert img._match_images(haystack, view)["location"] == (200, 20)
    assert img._match_images(haystack, flat_view, 0) == {"found": False}


def test_first_found_in_list_order_wins_without_wait_all(img):
    exact = textured(19)
    spoilt = exact.copy()
    spoilt[:, :10] = 0
    haystack = picture_with(exact, (100, 100))
    absent = Given(textured(20))
    img.set_match_threshold(0.5)
    found, results = img._find_image([absent, Given(spoilt), Given(exact)], haystack)
    assert found is True and len(results) == 1
    assert results[0]["confidence"] < 0.99  # the spoilt copy, though the exact one scores higher
    assert img._find_image([absent, absent], haystack) == (False, [{"found": False}, {"found": False}])


def test_wait_all_reports_every_selector_in_order(img):
    pattern = textured(21)
    haystack = picture_with(pattern, (0, 0))
    found, results = img._find_image([Given(pattern), Given(textured(22))], haystack, True)
    assert found is False and [r["found"] for r in results] == [True, False]
    found, results = img._find_image([Given(pattern), Given(pattern)], haystack, wait_all=True)
    assert found is True and len(results) == 2


def test_an_empty_list_of_selectors(img):
    assert img._find_image([], textured(23), True) == (True, [])
    assert img._find_image([], textured(23), False) == (False, [])


class Selectors(list):
    pass


def test_a_list_subclass_is_several_selectors(img):
    pattern = textured(24)
    found, results = img._find_image(Selectors([Given(textured(25)), Given(pattern)]), picture_with(pattern, (3, 4)))
    assert found and results[0]["location"] == (3, 4)


MATCH = {"found": True, "confidence": 1.0, "location": (100, 200), "size": (50, 41), "rectangle": (100, 200, 150, 241)}


@pytest.mark.parametrize("anchor, point", [
    (None, (125, 220)),
    ("topLeft", (100, 200)),
    ("topCenter", (125, 200)),
    ("bottomRight", (150, 241)),
    ("middleLeft", (100, 220)),
    (("topLeft", 5, -3), (105, 197)),
    (["topLeft", 5, -3], (125, 220)),
    (("topLeft", 5), (125, 220)),
    (("nowhere", 2, 2), (127, 222)),
    ("nowhere", (125, 220)),
    (7, (125, 220)),
    (("bottomRight", 0.5, 0.25), (150.5, 241.25)),
])
def test_anchor_points(img, anchor, point):
    assert img._calculate_anchor_point(MATCH, anchor) == point


def test_anchor_errors(img):
    with pytest.raises(KeyError):
        img._calculate_anchor_point({"found": False}, None)
    with pytest.raises(TypeError):
        img._calculate_anchor_point(MATCH, (["topLeft"], 0, 0))
    with pytest.raises(TypeError):
        img._calculate_anchor_point(MATCH, ("topLeft", "5", 0))


def test_the_table_is_read_at_every_call(img, monkeypatch):
    monkeypatch.setitem(image.Image.ANCHOR_POINTS, "middleCenter", (0.0, 1.0))
    assert img._calculate_anchor_point(MATCH, None) == (100, 241)
