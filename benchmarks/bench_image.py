"""Finding a 50x50 template on the 1280x1024 screen: robokit.image's Image against the same
capture and matching written directly on Pillow, NumPy and OpenCV, alternated in one run.

Starts its own Xvfb (with openbox) and a Tk window that shows the template, through the test
support code. Prints the capture and match times of each side apart, and the ratio of the totals.

    .venv/bin/python benchmarks/bench_image.py [--quick] [--rounds N]
"""
import sidebyside
import os
import statistics
import tempfile
import time

from support.desktop_programs import TkWindow  # noqa: E402
from support.processes import XServer  # noqa: E402

SIZE = 50
AT = (413, 287)


def direct(cv2, np, grab, path):
    """What a script would write without robokit: one capture, one read of the template, one match."""
    started = time.perf_counter()
    haystack = cv2.cvtColor(np.array(grab()), cv2.COLOR_RGB2BGR)
    captured = time.perf_counter()
    needle = cv2.imread(path, cv2.IMREAD_COLOR)
    _, best, _, location = cv2.minMaxLoc(cv2.matchTemplate(haystack, needle, cv2.TM_CCOEFF_NORMED))
    matched = time.perf_counter()
    return captured - started, matched - captured, location if best >= 0.8 else None


def robokit(img):
    started = time.perf_counter()
    haystack = img._get_screen_image()
    captured = time.perf_counter()
    found, results = img._find_image("pattern", haystack)
    matched = time.perf_counter()
    return captured - started, matched - captured, results[0]["location"] if found else None


def main():
    rounds = sidebyside.arguments(__doc__, rounds=40).rounds

    server = XServer()
    folder = tempfile.mkdtemp(prefix="bench-image-")
    window = None
    try:
        server.start_window_manager()
        os.environ["DISPLAY"] = server.display
        # python-xlib (under PyAutoGUI) wants an authority file, even for a server that asks none.
        authority = os.path.join(folder, "Xauthority")
        open(authority, "w").close()
        os.environ.setdefault("XAUTHORITY", authority)

        import cv2
        import numpy as np
        from PIL import ImageGrab

        import robokit.image as image

        path = os.path.join(folder, "pattern.png")
        cv2.imwrite(path, np.random.default_rng(7).integers(0, 256, (SIZE, SIZE, 3), dtype=np.uint8))
        window = TkWindow(geometry="700x500+150+100", pattern=path, pattern_at=AT)
        where = window.pattern()
        expected = (where["x_root"], where["y_root"])
        img = image.Image()
        img.add_to_library("pattern", path)
        if not img.wait_appear("pattern", timeout=10):
            raise RuntimeError("the benchmark window never showed its pattern")

        sides = {"robokit": lambda: robokit(img), "direct": lambda: direct(cv2, np, ImageGrab.grab, path)}
        times = {name: {"capture": [], "match": []} for name in sides}
        for n in range(rounds):
            order = ["robokit", "direct"] if n % 2 == 0 else ["direct", "robokit"]
            for name in order:
                capture, match, location = sides[name]()
                if location != expected:
                    raise RuntimeError(f"{name} found the pattern at {location}, not at {expected}")
                times[name]["capture"].append(capture)
                times[name]["match"].append(match)

        def median_ms(name, part):
            return statistics.median(times[name][part]) * 1000

        print(f"finding a {SIZE}x{SIZE} template on the 1280x1024 screen, {rounds} round(s), medians:")
        for name in sides:
            print(f"  {name:8} capture {median_ms(name, 'capture'):7.2f} ms   match {median_ms(name, 'match'):7.2f} ms")
        total = {name: median_ms(name, "capture") + median_ms(name, "match") for name in sides}
        print(f"  capture ratio {median_ms('robokit', 'capture') / median_ms('direct', 'capture'):.3f}   "
              f"match ratio {median_ms('robokit', 'match') / median_ms('direct', 'match'):.3f}")
        print(f"ratio robokit/direct: {total['robokit'] / total['direct']:.3f} (target <= 1.1)")
    finally:
        if window is not None:
            window.stop()
        server.stop()


if __name__ == "__main__":
    main()
