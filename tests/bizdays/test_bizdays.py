"""The working-day calendar: one instance per process, generated or given calendars, neighbouring
work days and merged holiday data."""
import inspect
from datetime import date, datetime

import pytest

from robokit import bizdays
from robokit.bizdays import Bizdays


@pytest.fixture(autouse=True)
def fresh_instance(monkeypatch):
    """Every test starts as the first construction of the process, and leaves no instance behind."""
    monkeypatch.setattr(Bizdays, "_instance", None)


def missing(day):
    return pytest.raises(ValueError, match=f"^日历中未找到日期{day}$")


def test_module_surface():
    assert [k for k in vars(bizdays) if not k.startswith("__")] == ["datetime", "Optional", "Union", "Bizdays"]
    assert type(Bizdays) is type and Bizdays.__bases__ == (object,)
    assert Bizdays.__module__ == "robokit.bizdays"
    assert "_Bizdays__work_day" in vars(Bizdays) and "__work_day" not in vars(Bizdays)
    assert Bizdays._Bizdays__work_day.__qualname__ == "Bizdays.__work_day"
    params = inspect.signature(Bizdays.__init__).parameters
    assert [(p.name, p.default) for p in params.values()][1:] == [
        ("calendar_data", None), ("auto_generate_calendar", True), ("date_format", "%Y%m%d"), ("year", None)]
    assert inspect.signature(Bizdays.is_work_day).parameters["date"].default is None
    for kind in ("0", "1", "2"):
        assert kind in Bizdays.__doc__


def test_generated_year():
    b = Bizdays(year=2025)
    keys = list(b.calendar)
    assert len(keys) == 365
    assert keys[0] == "20250101" and keys[-1] == "20251231" and keys == sorted(keys)
    assert b.year == 2025
    assert b.today == date.today() and type(b.today) is date
    assert b.calendar["20250104"] == 1 and b.calendar["20250105"] == 1
    assert b.is_work_day("20250104") is False
    assert b.is_work_day("20250106") is True
    assert b.is_work_day(date(2025, 1, 6)) is True
    assert b.is_work_day(datetime(2025, 1, 4, 12, 30)) is False
    assert Bizdays(year=2024).calendar["20241231"] == 0 and len(Bizdays(year=2024).calendar) == 366


def test_current_year_by_default():
    b = Bizdays()
    assert b.year == date.today().year
    assert b.is_work_day() is (date.today().weekday() < 5)


@pytest.mark.parametrize(
    "today, method, expected",
    [
        (date(2025, 1, 6), "previous_work_day", "20250103"),  # Monday -> Friday
        (date(2025, 1, 3), "next_work_day", "20250106"),  # Friday -> Monday
        (date(2025, 1, 7), "previous_work_day", "20250106"),
        (date(2025, 1, 7), "next_work_day", "20250108"),
    ],
)
def test_neighbouring_work_day(today, method, expected):
    b = Bizdays(year=2025)
    b.today = today
    assert getattr(b, method)() == expected


def test_today_is_read_at_every_call():
    b = Bizdays(year=2025)
    b.today = date(2025, 1, 6)
    assert b.previous_work_day() == "20250103"
    assert b.is_work_day() is True
    b.today = date(2025, 1, 4)
    assert b.previous_work_day() == "20250103"
    assert b.is_work_day() is False


@pytest.mark.parametrize(
    "today, method, gap",
    [(date(2025, 12, 31), "next_work_day", "20260101"), (date(2025, 1, 1), "previous_work_day", "20241231")],
)
def test_search_past_the_calendar_end(today, method, gap):
    b = Bizdays(year=2025)
    b.today = today
    with missing(gap):
        getattr(b, method)()


def test_missing_day_stops_search_even_before_a_later_work_day():
    b = Bizdays(calendar_data={"20250102": 1, "20250104": 0})
    b.today = date(2025, 1, 1)
    with missing("20250103"):
        b.next_work_day()


@pytest.mark.parametrize("work_day_offset, expected", [(9, "20250310"), (10, None)])
def test_search_looks_nine_days_ahead(work_day_offset, expected):
    start = date(2025, 3, 1)
    cal = {f"202503{d:02d}": 1 for d in range(1, 20)}
    cal[f"202503{1 + work_day_offset:02d}"] = 0
    b = Bizdays(calendar_data=cal)
    b.today = start
    assert b.next_work_day() == expected


def test_today_itself_is_never_the_answer():
    b = Bizdays(calendar_data={"20250101": 1, "20250102": 0, "20250103": 0, "20241231": 0})
    b.today = date(2025, 1, 2)
    assert b.next_work_day() == "20250103"
    assert b.previous_work_day() == "20241231"


@pytest.mark.parametrize("value, work", [(0, True), (0.0, True), (False, True), ("0", False), (2, False), (None, False),
                                         (2**70, False), (-1, False)])
def test_day_kinds_compare_with_zero(value, work):
    b = Bizdays(calendar_data={"20250601": value})
    assert b.is_work_day("20250601") is work


def test_is_work_day_argument_errors():
    b = Bizdays(year=2025)
    with missing("2025-06-01"):
        b.is_work_day("2025-06-01")
    with pytest.raises(TypeError) as err:
        b.is_work_day(20250601)
    assert str(err.value) == "date参数必须是datetime.date、datetime.datetime、str和None之一。传如的是<class 'int'>"
    with missing("2025\udcff"):
        b.is_work_day("2025\udcff")


def test_a_calendar_of_a_dict_subclass_is_asked_as_a_mapping():
    from collections import defaultdict
    b = Bizdays(calendar_data=defaultdict(int, {"20250601": 1}))
    assert b.is_work_day("20250601") is False
    with missing("20250602"):
        b.is_work_day("20250602")  # `in` first: __missing__ never makes up a work day


def test_one_instance_and_the_latest_arguments_win():
    assert Bizdays._instance is None
    first = Bizdays(year=2025)
    first.adjust({"20250106": 2})
    assert Bizdays._instance is first
    second = Bizdays(year=2025, date_format="%Y%m%d")
    assert second is first
    assert first.calendar["20250106"] == 0  # regenerated: merged holidays are gone
    given = {"2025-01-06": 1}
    Bizdays(given, date_format="%Y-%m-%d")
    assert first.calendar is given and first.date_format == "%Y-%m-%d"
    assert first.year == 2025  # a given calendar keeps the year of the earlier generation
    assert first.is_work_day(date(2025, 1, 6)) is False


def test_given_calendar_is_held_by_reference():
    cal = {"20250106": 0}
    b = Bizdays(calendar_data=cal)
    assert b.calendar is cal
    cal["20250107"] = 1
    assert b.is_work_day("20250107") is False


def test_empty_calendar_data_means_generation():
    assert len(Bizdays(calendar_data={}).calendar) in (365, 366)
    with pytest.raises(ValueError, match="^calendar_data和auto_generate_calendar必须有个为True$"):
        Bizdays(calendar_data={}, auto_generate_calendar=False)


def test_calendar_data_must_be_a_dict():
    with pytest.raises(AssertionError) as err:
        Bizdays(calendar_data=[("20250101", 0)])
    assert str(err.value) == "calendar_data必须为dict，传入的是<class 'list'>"


def test_failed_construction_keeps_the_previous_calendar():
    b = Bizdays(year=2025)
    cal = b.calendar
    with pytest.raises(ValueError):
        Bizdays(auto_generate_calendar=False, date_format="%d.%m.%Y")
    assert b.calendar is cal and b.date_format == "%d.%m.%Y"


def test_failed_first_construction_still_registers_the_instance():
    with pytest.raises(ValueError):
        Bizdays(auto_generate_calendar=False)
    assert isinstance(Bizdays._instance, Bizdays)
    assert Bizdays(year=2025) is Bizdays._instance


def test_other_date_format():
    b = Bizdays(calendar_data={"2025-01-03": 0, "2025-01-04": 1, "2025-01-05": 1}, date_format="%Y-%m-%d")
    b.today = date(2025, 1, 6)
    assert b.previous_work_day() == "2025-01-03"
    assert b.is_work_day(date(2025, 1, 4)) is False
    assert b._generate_date_dict("2025-01-03", "2025-01-05") == {"2025-01-03": 0, "2025-01-04": 1, "2025-01-05": 1}


def test_generation_with_a_format_that_cannot_read_the_year():
    with pytest.raises(ValueError, match="does not match format"):
        Bizdays(year=2025, date_format="%d/%m/%Y")


def test_change_calendar():
    b = Bizdays(year=2025)
    today = b.today = date(2025, 3, 3)
    empty = {}
    assert b.change_calendar(empty) is None
    assert b.calendar is empty and b.year == 2025 and b.today == today and b.date_format == "%Y%m%d"
    with pytest.raises(TypeError, match="^cal参数必须是字典$"):
        b.change_calendar([("20250101", 0)])
    assert b.calendar is empty


def test_adjust_with_a_range_and_a_day():
    b = Bizdays(year=2025)
    before = dict(b.calendar)
    assert b.adjust({"20251001-20251008": 1, "20251011": 0}) is None
    assert all(b.calendar[f"202510{d:02d}"] == 1 for d in range(1, 9))
    assert b.calendar["20251011"] == 0  # a Saturday made a work day
    changed = {k for k in b.calendar if b.calendar[k] != before[k]}
    assert changed == {"20251001", "20251002", "20251003", "20251006", "20251007", "20251008", "20251011"}
    assert len(b.calendar) == 365
    b.today = date(2025, 9, 30)
    assert b.next_work_day() == "20251009"


def test_range_with_none_resets_the_weekday_rule_and_later_entries_win():
    b = Bizdays(year=2025)
    b.adjust({"20251001-20251008": 2, "20251004": 0})
    assert b.calendar["20251004"] == 0 and b.calendar["20251001"] == 2
    b.adjust({"20251001-20251008": None})
    assert [b.calendar[f"202510{d:02d}"] for d in range(1, 9)] == [0, 0, 0, 1, 1, 0, 0, 0]


def test_adjust_only_checks_the_first_day():
    b = Bizdays(year=2025)
    b.adjust({"20251231": 2, "20260101-20260102": 2})
    assert b.calendar["20260101"] == 2 and b.calendar["20260102"] == 2 and b.calendar["20251231"] == 2


@pytest.mark.parametrize(
    "new_value, error",
    [
        ({"20241001-20241008": 1, "20251011": 0}, "^日历年份为：2025，更新的节假日年份为2024，年份不匹配，请更新节假日数据$"),
        ({"20240101": 2, "20250101": 0}, "^日历年份为：2025，更新的节假日年份为2024，年份不匹配，请更新节假日数据$"),
        ({"abcd0101": 2}, "invalid literal for int"),
        ({"20251001": 2, "20251002-2025x003": 1}, "does not match format"),
    ],
)
def test_refused_adjustment_changes_nothing(new_value, error):
    b = Bizdays(year=2025)
    before = dict(b.calendar)
    with pytest.raises(ValueError, match=error):
        b.adjust(new_value)
    assert b.calendar == before


def test_adjust_after_change_calendar_checks_the_generated_year_and_changes_that_dict():
    b = Bizdays(year=2025)
    cal = {"20250101": 2}
    b.change_calendar(cal)
    b.adjust({"20250102-20250103": 2})
    assert cal == {"20250101": 2, "20250102": 2, "20250103": 2}
    with pytest.raises(ValueError, match="年份不匹配"):
        b.adjust({"20240102": 2})


def test_adjust_changes_the_callers_dict():
    Bizdays(year=2025)
    cal = {"20250101": 0}
    b = Bizdays(calendar_data=cal)
    b.adjust({"20250101": 2})
    assert cal == {"20250101": 2}


def test_adjust_without_a_year_is_refused_before_anything_changes():
    cal = {"20250101": 0}
    b = Bizdays(calendar_data=cal)
    assert not hasattr(b, "year")
    with pytest.raises(ValueError, match="没有年份"):
        b.adjust({"20250101": 2, "20250102-20250103": 2})
    assert cal == {"20250101": 0}


@pytest.mark.parametrize("make", [lambda: Bizdays(year=2025), lambda: Bizdays(calendar_data={"20250101": 0})])
@pytest.mark.parametrize("new_value", [{}, {"20251008-20251001": 1}])
def test_adjust_with_nothing_to_merge_changes_nothing(make, new_value):
    b = make()
    before = dict(b.calendar)
    assert b.adjust(new_value) is None
    assert b.calendar == before


def _fixed_search(self, direct):
    return f"own search {direct}"


@pytest.mark.parametrize("where", ["subclass", "class", "instance"])
@pytest.mark.parametrize("method, direct", [("next_work_day", "next"), ("previous_work_day", "previous")])
def test_a_robots_own_private_search_is_the_one_the_public_searches_call(monkeypatch, where, method, direct):
    if where == "subclass":
        class Robot(Bizdays):
            _Bizdays__work_day = _fixed_search
        monkeypatch.setattr(Robot, "_instance", None)
        b = Robot(year=2025)
    else:
        b = Bizdays(year=2025)
        if where == "class":
            monkeypatch.setattr(Bizdays, "_Bizdays__work_day", _fixed_search)
        else:
            b._Bizdays__work_day = lambda direct: _fixed_search(b, direct)
    assert getattr(b, method)() == f"own search {direct}"


def test_a_robots_own_calendar_generation_is_the_one_construction_calls(monkeypatch):
    calls = []

    class Robot(Bizdays):
        def _generate_date_dict(self, start, end, value=None):
            calls.append((start, end, value))
            return {"20250101": 2}
    monkeypatch.setattr(Robot, "_instance", None)
    assert Robot(year=2025).calendar == {"20250101": 2}
    assert calls == [("20250101", "20251231", None)]


@pytest.mark.parametrize("value", ["20250106", date(2025, 1, 6), datetime(2025, 1, 6, 8), None])
def test_a_date_class_with_its_own_instance_check_is_asked(monkeypatch, value):
    """The module's `datetime` is read at every call, and its classes are asked as isinstance asks
    them: a stand-in whose `date` claims every value makes even a text or None go through strftime."""
    import types

    class Everything(type):
        def __instancecheck__(cls, instance):
            return True

    class AnyDate(metaclass=Everything):
        pass

    fake = types.SimpleNamespace(date=AnyDate, datetime=AnyDate, timedelta=bizdays.datetime.timedelta)
    b = Bizdays(year=2025)
    b.today = date(2025, 1, 6)
    monkeypatch.setattr(bizdays, "datetime", fake)
    if value is None or isinstance(value, str):
        with pytest.raises(AttributeError, match="strftime"):
            b.is_work_day(value)
    else:
        assert b.is_work_day(value) is True
