// The working-day calendar: one instance per process, a date-text to day-kind mapping, and the
// nearest work days around the calendar's own `today`.
#include "kit.hpp"

namespace py = pybind11;
using kit::arg;
using kit::star;
using kit::starstar;
using namespace kit::literals;

namespace {

// The texts from here on are the Python docstrings that make_bizdays attaches to the class and its
// methods. Of the three kinds listed, the code only ever tests for 0, so 1 and 2 both count as
// days off.
constexpr const char* kClassDoc =
    "\n    工作日日历（单例），判断某天是否为工作日，获取上一个/下一个工作日。\n"
    "    日历为字典：键为日期字符串（格式由date_format指定，默认%Y%m%d），值为日期类型：\n"
    "    0：工作日，1：周末，2：节假日\n"
    "    日历文件为JSON对象（键用双引号），例如：\n"
    "    {\n"
    "        \"20250101\": 2,\n"
    "        \"20250102\": 0,\n"
    "        \"20250104\": 1\n"
    "    }\n"
    "    ";
constexpr const char* kInitDoc =
    "\n        初始化日历\n"
    "        :param calendar_data: 日历数据，字典，键为日期字符串，值为日期类型（0：工作日，1：周末，2：节假日）\n"
    "        :param auto_generate_calendar: 未传入日历数据时，是否按周一至周五上班、周六周日休息自动生成全年日历\n"
    "        :param date_format: 日历中日期字符串的格式，默认%Y%m%d\n"
    "        :param year: 自动生成日历的年份，默认为当前年份\n"
    "        ";
constexpr const char* kChangeCalendarDoc =
    "\n        更换日历\n"
    "        :param cal: 新的日历数据，字典，键为日期字符串，值为日期类型\n"
    "        :return:\n"
    "        ";
constexpr const char* kWorkDayDoc =
    "\n        从今天起向前或向后查找最近的工作日（最多查找9天）\n"
    "        :param direct: 查找方向，previous为向前，其他为向后\n"
    "        :return: 工作日日期字符串，9天内没有工作日时返回None\n"
    "        ";
constexpr const char* kPreviousDoc =
    "\n        获取上一个工作日\n"
    "        :return: 上一个工作日的日期字符串，9天内没有工作日时返回None\n"
    "        ";
constexpr const char* kNextDoc =
    "\n        获取下一个工作日\n"
    "        :return: 下一个工作日的日期字符串，9天内没有工作日时返回None\n"
    "        ";
constexpr const char* kIsWorkDayDoc =
    "\n        判断是否为工作日\n"
    "        :param date: 日期，可以是datetime.date、datetime.datetime、日期字符串或None（None表示今天）\n"
    "        :return: 工作日返回True，否则返回False\n"
    "        ";
constexpr const char* kGenerateDateDictDoc =
    "\n        生成从开始日期到结束日期（含）的日期字典\n"
    "        :param start: 开始日期字符串\n"
    "        :param end: 结束日期字符串\n"
    "        :param value: 每一天的值，为None时周六周日为1，其他为0\n"
    "        :return: 日期字典\n"
    "        ";
constexpr const char* kGenerateCalendarDoc =
    "\n        按周一至周五上班、周六周日休息生成全年日历\n"
    "        :param year: 年份\n"
    "        :return: 日历字典\n"
    "        ";
constexpr const char* kAdjustDoc =
    "\n        调整日历，合并节假日数据\n"
    "        :param new_value: 节假日数据，字典，键为日期字符串或用-连接的日期范围（如20251001-20251008），值为日期类型\n"
    "        :return:\n"
    "        ";

// ---- calls with interned names ----
//
// `obj.attr("x")(...)` builds the name and an argument tuple at every call; these go through the
// interpreter's vectorcall with the kit's interned names, as compiled Python code does.

template <class... Args>
py::object call_method(py::handle self, py::handle name, const Args&... args) {
    PyObject* all[] = {self.ptr(), py::handle(args).ptr()...};
    return kit::checked(
        PyObject_VectorcallMethod(name.ptr(), all, (1 + sizeof...(args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `module.name` for the imported modules: a module's attributes are the entries of its dict (its
// `__getattr__` only answers names the dict lacks, and the module type has none of these names),
// so an exact module is read from its dict without the generic lookup.
py::object member(py::handle module, py::handle name) {
    if (PyModule_CheckExact(module.ptr())) {
        PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name.ptr());  // borrowed
        if (found) return py::reinterpret_borrow<py::object>(found);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return module.attr(name);
}

// isinstance(value, cls). When a type check fails, the interpreter also asks the value for its
// `__class__`; an exact str or None answers with its own type, so for those (the common text
// argument) the type check alone gives the same answer without the attribute lookup. A class
// with a metaclass of its own keeps its `__instancecheck__`.
bool is_instance(py::handle value, py::handle cls) {
    if (PyType_CheckExact(cls.ptr()) && (PyUnicode_CheckExact(value.ptr()) || value.is_none()))
        return PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject*>(cls.ptr()));
    return kit::checked(PyObject_IsInstance(value.ptr(), cls.ptr())) != 0;
}

// `datetime.timedelta(days=n)`, the module's `datetime` read at call time.
py::object days(kit::Call& c, long n) {
    // One keyword-name tuple for the life of the process, like a code object's constant.
    static PyObject* const kwnames = kit::checked(PyTuple_Pack(1, "days"_n.ptr())).release().ptr();
    py::object timedelta = member(c.global("datetime"_n), "timedelta"_n);
    py::int_ count(n);
    PyObject* args[] = {count.ptr()};
    return kit::checked(PyObject_Vectorcall(timedelta.ptr(), args, 0, kwnames));
}

// The day's text, or the missing-day error: both lookups of the calendar report a gap the same way.
py::object day_kind(py::handle calendar, py::handle key) {
    // A plain dict answers `key in calendar` and `calendar[key]` with one lookup; a subclass may
    // override either, so it is asked both.
    if (PyDict_CheckExact(calendar.ptr())) {
        PyObject* kind = PyDict_GetItemWithError(calendar.ptr(), key.ptr());  // borrowed
        if (kind) return py::reinterpret_borrow<py::object>(kind);
        if (PyErr_Occurred()) throw py::error_already_set();
    } else if (kit::contains(calendar, key)) {
        return calendar[key];
    }
    kit::raise(PyExc_ValueError, kit::text("日历中未找到日期", key));
}

bool is_zero(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        return PyLong_AsLongAndOverflow(value.ptr(), &overflow) == 0 && overflow == 0;
    }
    static PyObject* const zero = kit::checked(PyLong_FromLong(0)).release().ptr();
    return kit::truthy(kit::checked(PyObject_RichCompare(value.ptr(), zero, Py_EQ)));
}

// ---- construction ----

py::object bizdays_new(kit::Call& c) {
    py::object cls = c["cls"];
    if (cls.attr("_instance"_n).is_none()) {
        py::object instance = c.global("super"_n)(c.owner(), cls).attr("__new__"_n)(cls);
        cls.attr("_instance"_n) = instance;
    }
    return cls.attr("_instance"_n);
}

py::object bizdays_init(kit::Call& c) {
    py::object self = c.self();
    py::object calendar_data = c["calendar_data"];
    self.attr("date_format"_n) = c["date_format"];
    self.attr("today"_n) = call_method(member(c.global("datetime"_n), "date"_n), "today"_n);
    if (kit::truthy(calendar_data)) {
        if (!py::isinstance<py::dict>(calendar_data))
            kit::raise(PyExc_AssertionError,
                       kit::text("calendar_data必须为dict，传入的是", py::type::handle_of(calendar_data)));
        self.attr("calendar"_n) = calendar_data;
    } else if (kit::truthy(c["auto_generate_calendar"])) {
        py::object year = c["year"];
        self.attr("year"_n) = kit::truthy(year) ? year : py::object(self.attr("today"_n).attr("year"_n));
        self.attr("calendar"_n) = call_method(self, "_generate_calendar"_n, self.attr("year"_n));
    } else {
        kit::raise(PyExc_ValueError, kit::text("calendar_data和auto_generate_calendar必须有个为True"));
    }
    return py::none();
}

// ---- the calendar ----

py::object change_calendar(kit::Call& c) {
    py::object cal = c["cal"];
    if (!py::isinstance<py::dict>(cal)) kit::raise(PyExc_TypeError, kit::text("cal参数必须是字典"));
    c.self().attr("calendar"_n) = cal;
    return py::none();
}

py::object generate_date_dict(kit::Call& c) {
    py::object self = c.self();
    py::object date_format = self.attr("date_format"_n);
    py::object strptime = member(c.global("datetime"_n), "datetime"_n).attr("strptime"_n);
    py::object day = strptime(c["start"], date_format);
    py::object end = strptime(c["end"], date_format);
    py::object value = c["value"];
    py::object one_day = days(c, 1);
    py::dict result;
    while (day <= end) {
        py::object kind = value;
        if (kind.is_none()) {
            py::object weekday = call_method(day, "weekday"_n);
            kind = py::int_(weekday.equal(py::int_(5)) || weekday.equal(py::int_(6)) ? 1 : 0);
        }
        result[call_method(day, "strftime"_n, date_format)] = kind;
        day = day + one_day;
    }
    return result;
}

py::object generate_calendar(kit::Call& c) {
    py::object year = c["year"];
    py::str start = kit::text(year, "0101"), end = kit::text(year, "1231");
    return call_method(c.self(), "_generate_date_dict"_n, start, end);
}

// The search itself, for the private method's own call and for the public ones that enter it
// directly.
py::object search_work_day(kit::Call& c, py::handle self, bool backward) {
    py::object today = self.attr("today"_n);
    py::object calendar = self.attr("calendar"_n);
    py::object date_format = self.attr("date_format"_n);
    // Bounded on purpose: with no work day near `today` the answer is None, not a scan of the year.
    for (long i = 1; i <= 9; ++i) {
        py::object step = days(c, i);
        py::object candidate = backward ? today - step : today + step;
        py::object key = call_method(candidate, "strftime"_n, date_format);
        if (is_zero(day_kind(calendar, key))) return key;
    }
    return py::none();
}

py::object work_day(kit::Call& c) { return search_work_day(c, c.self(), c["direct"].equal("previous"_n)); }

// The public searches call the private one by its name, so that a robot's own
// `_Bizdays__work_day` (on a subclass, on the class or on the instance) is the one that runs. When
// the name still finds the class's own function (the closure), its body runs here directly rather
// than through a second call of the interpreter.
py::object call_work_day(kit::Call& c, py::handle direction, bool backward) {
    py::object self = c.self();
    py::object found = self.attr("_Bizdays__work_day"_n);
    if (PyMethod_Check(found.ptr()) && PyMethod_GET_FUNCTION(found.ptr()) == c.closure().ptr() &&
        PyMethod_GET_SELF(found.ptr()) == self.ptr())
        return search_work_day(c, self, backward);
    PyObject* args[] = {direction.ptr()};
    return kit::checked(PyObject_Vectorcall(found.ptr(), args, 1, nullptr));
}

py::object previous_work_day(kit::Call& c) { return call_work_day(c, "previous"_n, true); }

py::object next_work_day(kit::Call& c) { return call_work_day(c, "next"_n, false); }

// The most called operation of the module: its names are interned, so a call allocates nothing
// beyond what the calendar lookup itself needs.
py::object is_work_day(kit::Call& c) {
    py::object self = c.self();
    py::object date = c["date"];
    py::object datetime = c.global("datetime"_n);
    py::object key;
    if (is_instance(date, member(datetime, "date"_n)) || is_instance(date, member(datetime, "datetime"_n))) {
        key = call_method(date, "strftime"_n, self.attr("date_format"_n));
    } else if (PyUnicode_Check(date.ptr())) {
        key = date;
    } else if (date.is_none()) {
        key = call_method(self.attr("today"_n), "strftime"_n, self.attr("date_format"_n));
    } else {
        kit::raise(PyExc_TypeError, kit::text("date参数必须是datetime.date、datetime.datetime、str和None之一。传如的是",
                                              py::type::handle_of(date)));
    }
    return py::bool_(is_zero(day_kind(self.attr("calendar"_n), key)));
}

// Everything that can fail happens on a working mapping, so a refused adjustment leaves the
// calendar exactly as it was.
py::object adjust(kit::Call& c) {
    py::object self = c.self();
    py::object new_value = c["new_value"];
    py::dict merged;
    py::str dash("-");
    for (auto item : call_method(new_value, "items"_n)) {
        py::object key = item[py::int_(0)];
        py::object value = item[py::int_(1)];
        if (kit::contains(key, dash)) {
            py::list parts = call_method(key, "split"_n, dash);
            py::object first = parts[0], last = parts[1];
            call_method(merged, "update"_n, call_method(self, "_generate_date_dict"_n, first, last, value));
        } else {
            merged[key] = value;
        }
    }
    // Nothing to merge: there is no first day to check, and nothing would change.
    if (merged.empty()) return py::none();

    py::object year = py::getattr(self, "year"_n, py::none());
    // A calendar handed in by the caller has no year of its own; checking against nothing would
    // let any year's holidays in silently.
    if (year.is_none())
        kit::raise(PyExc_ValueError,
                   kit::text("日历没有年份（日历由calendar_data传入，未按年份生成），无法校验节假日数据的年份"));

    py::object first = py::reinterpret_borrow<py::object>((*merged.begin()).first);
    py::object digits = first[py::slice(py::none(), py::int_(4), py::none())];
    py::object first_year = c.global("int"_n)(digits);
    if (first_year.not_equal(year))
        kit::raise(PyExc_ValueError,
                   kit::text("日历年份为：", year, "，更新的节假日年份为", digits, "，年份不匹配，请更新节假日数据"));
    call_method(self.attr("calendar"_n), "update"_n, merged);
    return py::none();
}

py::object make_bizdays(py::module_& m) {
    py::object dict = kit::builtin("dict");
    py::object str = kit::builtin("str");
    py::object integer = kit::builtin("int");
    py::object boolean = kit::builtin("bool");
    py::object optional = m.attr("Optional");
    py::object datetime = m.attr("datetime");
    py::object date_types =
        m.attr("Union")[py::make_tuple(datetime.attr("date"), datetime.attr("datetime"), str, py::none())];

    kit::ClassBuilder cls(m, "Bizdays");
    cls.doc(kClassDoc);
    cls.attr("_instance", py::none());
    cls.def("__new__", {arg("cls"), star("args"), starstar("kwargs")}, bizdays_new);
    cls.def("__init__",
            {arg("self"), arg("calendar_data").def(py::none()).ann(optional[dict]),
             arg("auto_generate_calendar").def(true).ann(boolean), arg("date_format").def("%Y%m%d").ann(str),
             arg("year").def(py::none()).ann(optional[integer])},
            bizdays_init, kInitDoc);
    cls.def("change_calendar", {arg("self"), arg("cal").ann(dict)}, change_calendar, kChangeCalendarDoc);
    cls.def("__work_day", {arg("self"), arg("direct").ann(str)}, work_day, kWorkDayDoc);
    // Stored under its mangled name, as a double-underscore method of a class statement is.
    cls.ns()["_Bizdays__work_day"] = cls.ns()["__work_day"];
    PyDict_DelItemString(cls.ns().ptr(), "__work_day");
    // The public searches hold the private one as their closure, to know it when they meet it.
    py::object own_search = cls.ns()["_Bizdays__work_day"];
    cls.attr("previous_work_day", kit::function(m, "Bizdays.previous_work_day", {arg("self")}, previous_work_day,
                                                kPreviousDoc, py::object(), own_search));
    cls.attr("next_work_day", kit::function(m, "Bizdays.next_work_day", {arg("self")}, next_work_day, kNextDoc,
                                            py::object(), own_search));
    cls.def("is_work_day", {arg("self"), arg("date").def(py::none()).ann(date_types)}, is_work_day, kIsWorkDayDoc);
    cls.def("_generate_date_dict",
            {arg("self"), arg("start").ann(str), arg("end").ann(str),
             arg("value").def(py::none()).ann(optional[integer])},
            generate_date_dict, kGenerateDateDictDoc);
    cls.def("_generate_calendar", {arg("self"), arg("year").ann(integer)}, generate_calendar, kGenerateCalendarDoc);
    cls.def("adjust", {arg("self"), arg("new_value").ann(dict)}, adjust, kAdjustDoc);
    return cls.build();
}

}  // namespace

PYBIND11_MODULE(bizdays, m) {
    kit::bind_imports(m, {{"datetime", "datetime"}, {"Optional", "typing", "Optional"}, {"Union", "typing", "Union"}});
    m.attr("Bizdays") = make_bizdays(m);
}
