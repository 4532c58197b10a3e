"""Side-by-side timing for the benchmarks: an operation through robokit and the same work written
directly on its dependency, alternated in one run, printed as one line per operation with both
times, their ratio and, where it matters, the commands or round trips each side makes.

Nothing here asserts a speed: the numbers are for reading.
"""
import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The benchmarks start their X server, browser and database through the tests' support code.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))


def arguments(doc, rounds=7, quick_rounds=1, **extra):
    """The command line every benchmark takes: --quick (`quick_rounds` short rounds, used by CI to
    keep the script working) and --rounds; `extra` adds options as name=(type, default, help)."""
    parser = argparse.ArgumentParser(description=doc.strip().splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one short round (keeps the script working)")
    parser.add_argument("--rounds", type=int, default=rounds,
                        help=f"alternated rounds per operation (default {rounds})")
    for name, (kind, default, text) in extra.items():
        parser.add_argument("--" + name.replace("_", "-"), type=kind, default=default, help=text)
    args = parser.parse_args()
    if args.quick:
        args.rounds = quick_rounds
    return args


class Counter:
    """Counts the calls that go through `wrap`, e.g. the WebDriver commands a driver sends."""

    def __init__(self, label):
        self.label = label
        self.value = 0

    def wrap(self, function):
        def counted(*args, **kwargs):
            self.value += 1
            return function(*args, **kwargs)
        return counted


def _per_call(function, number, setup):
    if setup is None:
        started = time.perf_counter()
        for _ in range(number):
            function()
        return (time.perf_counter() - started) / number
    spent = 0.0
    for _ in range(number):
        setup()
        started = time.perf_counter()
        function()
        spent += time.perf_counter() - started
    return spent / number


def _counted(counter, function, setup):
    if counter is None:
        return None
    if setup is not None:
        setup()
    counter.value = 0
    function()
    return counter.value


def _text(seconds):
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds * 1e6:.1f} µs"


class Table:
    """One block of results, headed by `title`."""

    def __init__(self, title, rounds, name_width=46):
        self.rounds = rounds
        self.width = name_width
        self.rows = []
        print(f"\n== {title} ==")
        print(f"{'operation':<{self.width}}{'robokit':>12}{'direct':>12}{'ratio':>9}  notes", flush=True)

    def compare(self, name, robokit, direct, number=1, setup=None, counter=None, note=""):
        """Times `robokit` and `direct` (callables without arguments), `number` calls per round,
        alternating which goes first from round to round, after one warm-up call of each; the
        median of the rounds is printed. `setup` runs untimed before every call. With a `counter`,
        the calls it counts during one call of each side are shown."""
        counts = (_counted(counter, robokit, setup), _counted(counter, direct, setup))
        if counter is None:
            for function in (robokit, direct):
                if setup is not None:
                    setup()
                function()
        sides = (robokit, direct)
        times = ([], [])
        for round_ in range(self.rounds):
            for side in ((0, 1) if round_ % 2 == 0 else (1, 0)):
                times[side].append(_per_call(sides[side], number, setup))
        notes = [f"{counter.label} {counts[0]} vs {counts[1]}"] if counter is not None else []
        return self.row(name, statistics.median(times[0]), statistics.median(times[1]), "; ".join(notes + [note]))

    def row(self, name, ours, theirs, note="", with_ratio=True):
        """Prints one line of seconds measured elsewhere; returns the ratio. `with_ratio` False
        leaves the ratio out where the direct form has nothing left to do."""
        ratio = ours / theirs if theirs > 0 else float("inf")
        shown = f"{ratio:>8.2f}×" if with_ratio else f"{'-':>9}"
        print(f"{name:<{self.width}}{_text(ours):>12}{_text(theirs):>12}{shown}  {note.strip('; ')}", flush=True)
        self.rows.append((name, ours, theirs, ratio))
        return ratio
