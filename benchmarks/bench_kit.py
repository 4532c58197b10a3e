"""The kit's call path: a kit method with an empty body, and the Bizdays operations a robot calls
most, against the same logic written in Python, alternated in one run.

The Python twin of Bizdays is what a competent user would write: the class statement's own
singleton, one dict lookup per day (a missing day is the KeyError of that lookup), a method call of
the private search. The empty-body method comes from the test-only probe module (built by
`scripts/setup.sh --test`); without it that row is left out.

    .venv/bin/python benchmarks/bench_kit.py [--quick] [--rounds N]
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
    """Bizdays written in Python over the same calendar."""

    _instance = None

    def __new__(cls, *args, **kwargs):
        if cls._instance is None:
            cls._instance = super().__new__(cls)
        return cls._instance

    def __init__(self, calendar_data=None, auto_generate_calendar=True, date_format="%Y%m%d", year=None):
        self.date_format = date_format
        self.today = datetime.date.today()
        if calendar_data:
            assert isinstance(calendar_data, dict), f"calendar_data必须为dict，传入的是{type(calendar_data)}"
            self.calendar = calendar_data
        elif auto_generate_calendar:
            self.year = year if year else self.today.year
            self.calendar = self._generate_calendar(self.year)
        else:
            raise ValueError("calendar_data和auto_generate_calendar必须有个为True")

    def _generate_date_dict(self, start, end, value=None):
        day = datetime.datetime.strptime(start, self.date_format)
        end = datetime.datetime.strptime(end, self.date_format)
        one_day = datetime.timedelta(days=1)
        result = {}
        while day <= end:
            kind = value
            if kind is None:
                kind = 1 if day.weekday() in (5, 6) else 0
            result[day.strftime(self.date_format)] = kind
            day += one_day
        return result

    def _generate_calendar(self, year):
        return self._generate_date_dict(f"{year}0101", f"{year}1231")

    def __work_day(self, direct):
        for i in range(1, 10):
            if direct == "previous":
                candidate = self.today - datetime.timedelta(days=i)
            else:
                candidate = self.today + datetime.timedelta(days=i)
            key = candidate.strftime(self.date_format)
            try:
                kind = self.calendar[key]
            except KeyError:
                raise ValueError(f"日历中未找到日期{key}") from None
            if kind == 0:
                return key
        return None

    def previous_work_day(self):
        return self.__work_day("previous")

    def next_work_day(self):
        return self.__work_day("next")

    def is_work_day(self, date=None):
        if isinstance(date, (datetime.date, datetime.datetime)):
            key = date.strftime(self.date_format)
        elif isinstance(date, str):
            key = date
        elif date is None:
            key = self.today.strftime(self.date_format)
        else:
            raise TypeError(f"date参数必须是datetime.date、datetime.datetime、str和None之一。传如的是{type(date)}")
        try:
            return self.calendar[key] == 0
        except KeyError:
            raise ValueError(f"日历中未找到日期{key}") from None


# One loop per call shape, run on both objects, written as a robot writes the call: both sides pay
# the same loop and method lookup, and nothing else stands between the loop and the call.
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


def call_next_work_day(obj, calls):
    started = time.perf_counter()
    for _ in range(calls):
        obj.next_work_day()
    return time.perf_counter() - started


def call_previous_work_day(obj, calls):
    started = time.perf_counter()
    for _ in range(calls):
        obj.previous_work_day()
    return time.perf_counter() - started


def construct(cls, calls, year):
    started = time.perf_counter()
    for _ in range(calls):
        cls(year=year)
    return time.perf_counter() - started


def per_call(rounds, calls, loop, robokit, python, *extra):
    """Median seconds per call of each side, alternating which side goes first."""
    times = sidebyside.alternate(rounds, lambda: loop(robokit, calls, *extra) / calls,
                                 lambda: loop(python, calls, *extra) / calls)
    return statistics.median(times[0]), statistics.median(times[1])


def row(table, name, times, target=None, size=""):
    ours, theirs = times
    note = f"target ≤ {target}×" if target else ""
    table.row(name, ours, theirs, note=note, size=size)


def main():
    args = sidebyside.arguments(__doc__, rounds=9, quick_rounds=3)
    calls = 2_000 if args.quick else 200_000
    table = sidebyside.Table("kit call path (robokit against the same logic in Python)", args.rounds)
    try:
        from robokit import _kit_probe
    except ImportError:
        print("kit method call: left out (the probe module is built by scripts/setup.sh --test)")
    else:
        row(table, "kit method call, empty body",
            per_call(args.rounds, calls * 5, call_nothing, _kit_probe.Greeter("bench"), PyGreeter()), 1.5)

    year = datetime.date.today().year
    ours, twin = Bizdays(year=year), PyBizdays(year=year)
    if ours.calendar != twin.calendar:
        raise RuntimeError("Bizdays and its Python twin generate different calendars")
    # A Tuesday in the middle of the year: both searches stop at the first day they look at.
    tuesday = datetime.date(year, 6, 1)
    tuesday += datetime.timedelta(days=(1 - tuesday.weekday()) % 7)
    ours.today = twin.today = tuesday
    key = tuesday.strftime("%Y%m%d")
    for name in ("next_work_day", "previous_work_day"):
        if getattr(ours, name)() != getattr(twin, name)():
            raise RuntimeError(f"{name}: Bizdays and its Python twin disagree")

    few = calls // 10
    row(table, "Bizdays.is_work_day(date text)",
        per_call(args.rounds, calls, call_is_work_day, ours, twin, key), 1.1)
    row(table, "Bizdays.is_work_day(datetime.date)", per_call(args.rounds, few, call_is_work_day, ours, twin, tuesday))
    row(table, "Bizdays.is_work_day() (today)", per_call(args.rounds, few, call_is_work_day_today, ours, twin))
    row(table, "Bizdays.next_work_day()", per_call(args.rounds, few, call_next_work_day, ours, twin), 1.1)
    row(table, "Bizdays.previous_work_day()", per_call(args.rounds, few, call_previous_work_day, ours, twin))
    row(table, "Bizdays(year)", per_call(args.rounds, max(calls // 2000, 5), construct, Bizdays, PyBizdays, year),
        1.1, size="365 days")


if __name__ == "__main__":
    main()
