"""Side-by-side timing for the benchmarks: an operation through robokit and the same work written
directly on its dependency, alternated in one run, printed as one line per operation with both
times, their ratio and, where it matters, the commands or round trips each side makes.

Every figure is also written as one JSON line to the file that ROBOKIT_BENCH_ROWS names (when it is
set), so that scripts/bench.sh can gather the figures of all the benchmarks into one table.

Nothing here asserts a speed: the numbers are for reading.
"""
import argparse
import json
import math
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The benchmarks start their X server, browser and database through the tests' support code.
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

ROWS = "ROBOKIT_BENCH_ROWS"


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


def keep_temp_in(folder):
    """Points the temporary folder of this process and of the programs it starts from now on (a
    browser, its driver) into `folder`, so that what they leave goes when the benchmark removes
    `folder`: a robot's launch script, a stopped browser's sockets."""
    path = os.path.join(folder, "tmp")
    os.makedirs(path, exist_ok=True)
    os.environ["TMPDIR"] = path
    tempfile.tempdir = path
    return path


def alternate(rounds, robokit, direct):
    """Calls each side once untimed (caches, page cache, lazy imports), then `rounds` rounds of
    both, robokit first in the even rounds and the direct form first in the odd ones, so that
    neither side always meets the state the other leaves. Each side is a callable without
    arguments that returns what it measured; the two lists of those results are returned."""
    sides = (robokit, direct)
    for side in sides:
        side()
    results = ([], [])
    for round_ in range(rounds):
        for side in ((0, 1) if round_ % 2 == 0 else (1, 0)):
            results[side].append(sides[side]())
    return results


def timed(function):
    """The seconds one call of `function` takes."""
    started = time.perf_counter()
    function()
    return time.perf_counter() - started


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
    if setup is not None:
        setup()
    counter.value = 0
    function()
    return counter.value


def text(seconds):
    if seconds < 0:
        return "-" + text(-seconds)
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.1f} µs"
    return f"{seconds * 1e9:.0f} ns"


def _number(value):
    return f"{value:g}" if isinstance(value, float) else str(value)


class Table:
    """One block of results, headed by `title`."""

    def __init__(self, title, rounds, name_width=46):
        self.title = title
        self.rounds = rounds
        self.width = name_width
        self.rows = []
        self.benchmark = os.path.splitext(os.path.basename(sys.argv[0]))[0]
        print(f"\n== {title} ==")
        print(f"{'operation':<{self.width}}{'size':>12}{'robokit':>12}{'direct':>12}{'ratio':>9}  "
              f"{'commands':<16}notes", flush=True)

    def compare(self, name, robokit, direct, number=1, setup=None, counter=None, note="", size=""):
        """Times `robokit` and `direct` (callables without arguments), `number` calls per round,
        alternating which goes first from round to round after one untimed call of each; the
        median of the rounds is printed. `setup` runs untimed before every call. With a `counter`,
        the calls it counts during one call of each side are shown (that call is the warm-up)."""
        counts = None
        if counter is not None:
            counts = (_counted(counter, robokit, setup), _counted(counter, direct, setup))
        times = alternate(self.rounds, lambda: _per_call(robokit, number, setup),
                          lambda: _per_call(direct, number, setup))
        return self.row(name, statistics.median(times[0]), statistics.median(times[1]), note, size=size,
                        counts=counts, count_label=counter.label if counter is not None else "")

    def row(self, name, ours, theirs, note="", with_ratio=True, size="", counts=None, count_label=""):
        """Prints one line of seconds measured elsewhere and writes its JSON row; returns the ratio.
        `with_ratio` False leaves the ratio out where the direct form has nothing left to do.
        `counts` is the pair of commands or round trips (robokit, direct) that `count_label` names."""
        ratio = ours / theirs if theirs > 0 else math.inf
        shown = f"{ratio:>8.2f}×" if with_ratio else f"{'-':>9}"
        counted = f"{_number(counts[0])} vs {_number(counts[1])}" if counts is not None else ""
        notes = "; ".join(part for part in (count_label if counts is not None else "", note.strip("; ")) if part)
        print(f"{name:<{self.width}}{str(size):>12}{text(ours):>12}{text(theirs):>12}{shown}  {counted:<16}{notes}",
              flush=True)
        self.rows.append((name, ours, theirs, ratio))
        path = os.environ.get(ROWS)
        if path:
            with open(path, "a", encoding="utf-8") as out:
                out.write(json.dumps({
                    "benchmark": self.benchmark, "table": self.title, "operation": name, "size": str(size),
                    "robokit": ours, "direct": theirs, "ratio": ratio if with_ratio else None,
                    "counts": list(counts) if counts is not None else None, "count_label": count_label,
                }, ensure_ascii=False) + "\n")
        return ratio
