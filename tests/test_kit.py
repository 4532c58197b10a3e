"""The runtime kit, through a test-only module: classes and functions made in C++ must behave
like the ones a class statement makes."""
import abc
import functools
import inspect
import sys

import pytest

import robokit.tracewell
from robokit import _kit_probe as probe


def test_classes_are_plain_python_classes():
    G = probe.Greeter
    assert type(G) is type
    assert G.__mro__ == (G, object)
    assert (G.__module__, G.__qualname__, G.__doc__) == ("robokit._kit_probe", "Greeter", "A greeter.")
    assert type(probe.Shape) is abc.ABCMeta


def test_functions_behave_like_python_functions():
    greet = probe.Greeter.greet
    assert (greet.__name__, greet.__qualname__, greet.__module__) == ("greet", "Greeter.greet", "robokit._kit_probe")
    assert greet.__doc__ == "Say hello."
    assert probe.Greeter.prefix.__doc__ is None
    assert greet.__annotations__ == {"return": str}
    assert probe.Greeter("Ann").greet() == "Hello, Ann!"
    assert probe.Greeter.greet(probe.Greeter("Bo", punct="?")) == "Hello, Bo?"

    # Writable metadata and a __dict__, so decorators from the standard library work on them.
    @functools.wraps(greet)
    def wrapper(*a, **k):
        return greet(*a, **k)
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__, wrapper.__wrapped__) == \
        ("greet", "Greeter.greet", "Say hello.", greet)
    f = probe.Greeter.collect
    f.custom = 1
    assert f.__dict__["custom"] == 1
    assert abc.abstractmethod(probe.lookup).__isabstractmethod__ is True


def test_signatures():
    assert str(inspect.signature(probe.Greeter.collect)) == "(self, a, b=2, *rest, k=None, **extra)"
    assert str(inspect.signature(probe.Greeter("x").collect)) == "(a, b=2, *rest, k=None, **extra)"
    assert str(inspect.signature(probe.Greeter)) == "(name, *, punct='!')"
    assert str(inspect.signature(probe.Greeter.greet)) == "(self) -> str"


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1,), {}, (1, 2, (), None, {})),
    ((1, 3, 4, 5), {"k": 6, "z": 7}, (1, 3, (4, 5), 6, {"z": 7})),
    ((), {"a": 1, "b": 5}, (1, 5, (), None, {})),
])
def test_argument_binding(args, kwargs, expected):
    assert probe.Greeter("x").collect(*args, **kwargs) == expected


@pytest.mark.parametrize("call, message", [
    (lambda g: g.collect(), "Greeter.collect() missing 1 required positional argument: 'a'"),
    (lambda g: g.collect(1, a=2), "Greeter.collect() got multiple values for argument 'a'"),
    (lambda g: g.greet(1), "Greeter.greet() takes 1 positional argument but 2 were given"),
    (lambda g: probe.Greeter("x", shout=1), "Greeter.__init__() got an unexpected keyword argument 'shout'"),
    (lambda g: probe.Greeter("x", "y"), "Greeter.__init__() takes 2 positional arguments but 3 were given"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call(probe.Greeter("x"))
    assert str(info.value) == message


def test_python_subclass_overrides_are_called_from_cpp():
    class Loud(probe.Greeter):
        def prefix(self):
            return "HEY " + super().prefix()
    assert Loud("Cy").greet() == "HEY Hello, Cy!"
    assert Loud.registered is True  # the C++ __init_subclass__ ran and chained to object's


def test_init_subclass_passes_keywords_on():
    with pytest.raises(TypeError):
        class Bad(probe.Greeter, flavour="x"):
            pass


def test_static_class_methods_and_properties():
    g = probe.Greeter("dee")
    assert probe.Greeter.twice(4) == g.twice(4) == 8
    made = probe.Greeter.make()
    assert type(made) is probe.Greeter and made.name == "made"
    assert g.shout == "DEE"
    g.shout = "EVE"
    assert g.name == "eve"


def test_abstract_methods():
    with pytest.raises(TypeError):
        probe.Shape()

    class Square(probe.Shape):
        def area(self):
            return 4
    assert Square().area() == 4


def test_module_names_are_looked_up_at_call_time(monkeypatch):
    assert probe.lookup() == "original"
    monkeypatch.setattr(probe, "TARGET", "patched")
    assert probe.lookup() == "patched"


def test_raise_in_handler_sets_context_not_cause():
    def fail():
        raise ValueError("inner")
    with pytest.raises(RuntimeError, match="relayed") as info:
        probe.relay(fail)
    assert isinstance(info.value.__context__, ValueError)
    assert info.value.__cause__ is None


def test_caught_exception_is_the_handled_one():
    def fail():
        raise KeyError("lost")
    text, current = probe.handled_view(fail)
    assert "in fail" in text and "KeyError: 'lost'" in text
    assert isinstance(current, KeyError)
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("kind, error, message", [
    ("value", ValueError, "from pybind11"),
    ("std", RuntimeError, "from std"),
    ("kit", KeyError, "'raised'"),
])
def test_cpp_errors_become_python_errors(kind, error, message):
    with pytest.raises(error) as info:
        probe.cpp_error(kind)
    assert str(info.value) == message


def test_relative_import_of_a_sibling():
    assert probe.sibling_logger is robokit.tracewell.logger


def test_every_module_shares_one_function_type():
    import robokit.bizdays
    import robokit.botframe
    assert type(robokit.botframe.Botframe.run) is type(robokit.bizdays.Bizdays.adjust) is type(probe.lookup)


def test_module_level_imports_bind_in_their_kinds():
    import json
    import robokit.winshim.winreg
    assert (probe.json, probe.dumps) == (json, json.dumps)
    assert probe.winreg is robokit.winshim.winreg


def test_builtins_are_looked_up_at_call_time(monkeypatch):
    import builtins
    assert probe.builtin_of("len") is len
    marker = object()
    monkeypatch.setattr(builtins, "probe_marker", marker, raising=False)
    assert probe.builtin_of("probe_marker") is marker
    with pytest.raises(NameError, match="name 'no_such_builtin' is not defined") as info:
        probe.builtin_of("no_such_builtin")
    assert info.value.name == "no_such_builtin"


class Resource:
    def __init__(self, close_error=None):
        self.closed = 0
        self.close_error = close_error

    def close(self):
        self.closed += 1
        if self.close_error:
            raise self.close_error


def test_closing_closes_and_returns():
    r = Resource()
    assert probe.closing(r, lambda: "done") == "done"
    assert r.closed == 1


def test_closing_closes_once_after_an_error_and_passes_it_on():
    r = Resource()
    with pytest.raises(KeyError):
        probe.closing(r, lambda: {}["missing"])
    assert r.closed == 1


def test_closing_lets_a_cpp_error_through_to_cpp():
    r = Resource()
    assert probe.closing_cpp_error(r) == "from C++"
    assert r.closed == 1


def test_an_error_of_close_after_an_error_carries_it_as_context():
    r = Resource(OSError("disk gone"))
    with pytest.raises(OSError) as info:
        probe.closing(r, lambda: {}["missing"])
    assert isinstance(info.value.__context__, KeyError)
    assert r.closed == 1


def test_an_error_of_close_alone_is_raised():
    r = Resource(OSError("disk gone"))
    with pytest.raises(OSError):
        probe.closing(r, lambda: "done")
    assert r.closed == 1
