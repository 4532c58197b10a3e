"""Finding a 50x50 template, on the 1280x1024 screen and in one 700x500 window's capture:
robokit.image's Image against the same capture and matching written directly on Pillow, NumPy,
OpenCV and python-xlib, alternated in one run.

Starts its own Xvfb (with openbox) and a Tk window that shows the template, through the test
support code. Prints the capture and the match of each path apart, and their sum.

    .venv/bin/python benchmarks/bench_image.py [--quick] [--rounds N]
"""
import os
import shutil
import statistics
import tempfile
import time

import sidebyside
from support.desktop_programs import TkWindow
from support.processes import XServer

SIZE = 50
AT = (413, 287)


def match(cv2, haystack, path):
    """The template read again and matched, as a script without robokit writes it."""
    needle = cv2.imread(path, cv2.IMREAD_COLOR)
    _, best, _, location = cv2.minMaxLoc(cv2.matchTemplate(haystack, needle, cv2.TM_CCOEFF_NORMED))
    return location if best >= 0.8 else None


def measured(capture, find):
    """(capture seconds, match seconds, location) of one capture and one match."""
    started = time.perf_counter()
    haystack = capture()
    captured = time.perf_counter()
    location = find(haystack)
    return captured - started, time.perf_counter() - captured, location


def robokit_find(img, haystack):
    found, results = img._find_image("pattern", haystack)
    return results[0]["location"] if found else None


class XWindow:
    """The window's frame as it shows on the screen, read with python-xlib: the top-level ancestor
    that the window manager made, at its place on the root."""

    def __init__(self, handle):
        from Xlib import display
        self.d = display.Display()
        self.window = self.d.create_resource_object("window", handle)
        self.root = self.d.screen().root

    def box(self):
        frame = self.window
        while True:
            parent = frame.query_tree().parent
            if parent.id == self.root.id:
                break
            frame = parent
        g = frame.get_geometry()
        at = frame.translate_coords(self.root, 0, 0)
        return -at.x, -at.y, -at.x + g.width, -at.y + g.height


def main():
    args = sidebyside.arguments(__doc__, rounds=40, quick_rounds=2)
    server = XServer()
    folder = tempfile.mkdtemp(prefix="bench-image-")
    window = None
    here = os.getcwd()
    try:
        server.start_window_manager()
        os.environ["DISPLAY"] = server.display
        # python-xlib (under PyAutoGUI) wants an authority file, even for a server that asks none.
        authority = os.path.join(folder, "Xauthority")
        open(authority, "w").close()
        os.environ.setdefault("XAUTHORITY", authority)
        # The window path writes its capture file into the working folder.
        os.chdir(folder)

        import cv2
        import numpy as np
        from PIL import ImageGrab

        import robokit.image as image

        path = os.path.join(folder, "pattern.png")
        cv2.imwrite(path, np.random.default_rng(7).integers(0, 256, (SIZE, SIZE, 3), dtype=np.uint8))
        window = TkWindow(geometry="700x500+150+100", pattern=path, pattern_at=AT)
        img = image.Image()
        img.add_to_library("pattern", path)
        if not img.wait_appear("pattern", timeout=10):
            raise RuntimeError("the benchmark window never showed its pattern")
        frame = XWindow(window.handle)

        def direct_screen():
            return cv2.cvtColor(np.array(ImageGrab.grab()), cv2.COLOR_RGB2BGR)

        def direct_window():
            return cv2.cvtColor(np.array(ImageGrab.grab(bbox=frame.box())), cv2.COLOR_RGB2BGR)

        paths = {
            "screen": (lambda: img._get_screen_image(), direct_screen, "1280x1024"),
            "window": (lambda: img._get_window_image(window.handle), direct_window, None),
        }
        table = sidebyside.Table(f"finding a {SIZE}x{SIZE} template", args.rounds)
        for name, (ours, theirs, size) in paths.items():
            if size is None:
                height, width = ours().shape[:2]
                size = f"{width}x{height}"
                if theirs().shape != ours().shape:
                    raise RuntimeError(f"the window captures differ: {theirs().shape} against {ours().shape}")
            results = sidebyside.alternate(args.rounds, lambda: measured(ours, lambda h: robokit_find(img, h)),
                                           lambda: measured(theirs, lambda h: match(cv2, h, path)))
            locations = {tuple(r[2]) if r[2] is not None else None for side in results for r in side}
            if len(locations) != 1 or None in locations:
                raise RuntimeError(f"{name}: the two sides found the pattern at {locations}")
            medians = [[statistics.median(r[part] for r in side) for part in (0, 1)] for side in results]
            totals = [statistics.median(r[0] + r[1] for r in side) for side in results]
            table.row(f"{name} capture", medians[0][0], medians[1][0], size=size,
                      note="save_window_to_file and imread against a grab of the frame" if name == "window" else "")
            table.row(f"{name} match", medians[0][1], medians[1][1], size=size)
            table.row(f"{name} capture + match", totals[0], totals[1], size=size)
    finally:
        os.chdir(here)
        if window is not None:
            window.stop()
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
