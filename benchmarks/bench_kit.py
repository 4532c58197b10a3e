"""The cost of the kit's call path: robokit against the same work written in Python, alternated in
one run. Prints each operation's best time per call and the ratio robokit / Python.

    .venv/bin/python benchmarks/bench_kit.py [--quick]

The empty-body method comes from the test-only probe module (built by `scripts/setup.sh --test`);
without it that row is left out.
"""
import argparse
import datetime
import time

from robokit.bizdays import Bizdays


class PyGreeter:
    def nothing(self):
        return None


class PyBizdays:
    """Bizdays.is_work_day's logic, written in Python over the same calendar."""

    def __init__(self, calendar, date_format):
        self.calendar = calendar
        self.date_format = date_format
        self.today = datetime.date.today()

    def is_work_day(self, date=None):
        if isinstance(date, (datetime.date, datetime.datetime)):
            key = date.strftime(self.date_format)
        elif isinstance(date, str):
            key = date
        elif date is None:
            key = self.today.strftime(self.date_format)
        else:
            raise TypeError(f"date参数必须是datetime.date、datetime.datetime、str和None之一。传如的是{type(date)}")
        if key not in self.calendar:
            raise ValueError(f"日历中未找到日期{key}")
        return self.calendar[key] == 0


# One loop per call shape, run on both objects, so that both sides pay the same loop and lookup.
def call_nothing(obj, calls):
    start = time.perf_counter()
    for _ in range(calls):
        obj.nothing()
    return time.perf_counter() - start


def call_is_work_day(obj, calls, day):
    start = time.perf_counter()
    for _ in range(calls):
        obj.is_work_day(day)
    return time.perf_counter() - start


def call_is_work_day_today(obj, calls):
    start = time.perf_counter()
    for _ in range(calls):
        obj.is_work_day()
    return time.perf_counter() - start


def compare(label, loop, robokit_obj, python_obj, args, calls, rounds):
    best = {"robokit": float("inf"), "python": float("inf")}
    for _ in range(rounds):
        # Alternate, so that a slow moment of the machine falls on both sides.
        best["robokit"] = min(best["robokit"], loop(robokit_obj, calls, *args) / calls)
        best["python"] = min(best["python"], loop(python_obj, calls, *args) / calls)
    ratio = best["robokit"] / best["python"]
    print(f"{label:<44} robokit {best['robokit'] * 1e9:8.1f} ns   python {best['python'] * 1e9:8.1f} ns   "
          f"ratio {ratio:5.2f}")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one short round, to check that it runs")
    options = parser.parse_args()
    calls, rounds = (2_000, 1) if options.quick else (100_000, 7)

    try:
        from robokit import _kit_probe
    except ImportError:
        print("kit method call: skipped (the probe module is built by scripts/setup.sh --test)")
    else:
        compare("kit method call, empty body (target 1.5)", call_nothing, _kit_probe.Greeter("bench"), PyGreeter(),
                (), calls * 10, rounds)

    calendar = Bizdays()
    twin = PyBizdays(calendar.calendar, calendar.date_format)
    key = next(iter(calendar.calendar))
    day = datetime.datetime.strptime(key, calendar.date_format).date()
    compare("Bizdays.is_work_day(str) (target 1.2)", call_is_work_day, calendar, twin, (key,), calls, rounds)
    compare("Bizdays.is_work_day(date)", call_is_work_day, calendar, twin, (day,), calls, rounds)
    compare("Bizdays.is_work_day() (today)", call_is_work_day_today, calendar, twin, (), calls, rounds)


if __name__ == "__main__":
    main()
