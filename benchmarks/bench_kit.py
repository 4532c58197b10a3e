"""The kit's call path: a kit method with an empty body, and Bizdays.is_work_day, against the same
work written in Python, alternated in one run.

The empty-body method comes from the test-only probe module (built by `scripts/setup.sh --test`);
without it that row is left out.
"""
import datetime
import statistics
import time

import sidebyside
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


# One loop per call shape, run on both objects: both sides pay the same loop and method lookup,
# and nothing else stands between the loop and the call being measured.
def call_nothing(obj, calls):
    started = time.perf_counter()
    for _ in range(calls):
        obj.nothing()
    return time.perf_counter() - started


def call_is_work_day(obj, calls, day):
    started = time.perf_counter()
    for _ in range(calls):
        obj.is_work_day(day)
    return time.perf_counter() - started


def call_is_work_day_today(obj, calls):
    started = time.perf_counter()
    for _ in range(calls):
        obj.is_work_day()
    return time.perf_counter() - started


def per_call(rounds, calls, loop, robokit_obj, python_obj, *extra):
    """Median seconds per call of each side, alternating which side goes first."""
    loop(robokit_obj, 1, *extra)
    loop(python_obj, 1, *extra)
    times = ([], [])
    for round_ in range(rounds):
        for side in ((0, 1) if round_ % 2 == 0 else (1, 0)):
            times[side].append(loop((robokit_obj, python_obj)[side], calls, *extra) / calls)
    return statistics.median(times[0]), statistics.median(times[1])


def row(table, name, times, target=None):
    ours, theirs = times
    note = f"{ours * 1e9:.0f} ns vs {theirs * 1e9:.0f} ns" + (f"; target ≤ {target}×" if target else "")
    table.row(name, ours, theirs, note=note)


def main():
    args = sidebyside.arguments(__doc__)
    calls = 2_000 if args.quick else 200_000
    table = sidebyside.Table("kit call path (robokit against the same logic in Python)", args.rounds)
    try:
        from robokit import _kit_probe
    except ImportError:
        print("kit method call: left out (the probe module is built by scripts/setup.sh --test)")
    else:
        row(table, "kit method call, empty body",
            per_call(args.rounds, calls * 5, call_nothing, _kit_probe.Greeter("bench"), PyGreeter()), 1.5)

    calendar = Bizdays()
    twin = PyBizdays(calendar.calendar, calendar.date_format)
    key = next(iter(calendar.calendar))
    day = datetime.datetime.strptime(key, calendar.date_format).date()
    row(table, "Bizdays.is_work_day(date text)", per_call(args.rounds, calls, call_is_work_day, calendar, twin, key),
        1.2)
    row(table, "Bizdays.is_work_day(datetime.date)",
        per_call(args.rounds, calls // 10, call_is_work_day, calendar, twin, day))
    row(table, "Bizdays.is_work_day() (today)",
        per_call(args.rounds, calls // 10, call_is_work_day_today, calendar, twin))


if __name__ == "__main__":
    main()
