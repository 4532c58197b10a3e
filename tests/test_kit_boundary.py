"""The kit at the boundary with hostile input: texts UTF-8 cannot carry, values of the wrong type,
wrapper loops, bodies that leave an error behind, and where an error says it came from."""
import ctypes
import functools
import inspect
import traceback

import pytest

from robokit import _kit_probe as probe

LONE = "\udcff"


def assert_no_error_pending():
    # A ctypes call into the C API raises whatever error the interpreter still holds.
    ctypes.pythonapi.Py_GetRecursionLimit()


# ---- texts UTF-8 cannot carry ----

def test_a_qualname_with_lone_surrogates_shows_in_repr_errors_and_tracebacks(monkeypatch):
    f = probe.Greeter.collect
    monkeypatch.setattr(f, "__qualname__", "Greeter.c" + LONE)
    assert f"Greeter.c{LONE} at 0x" in repr(f)
    with pytest.raises(TypeError) as info:
        f(probe.Greeter("x"))
    assert str(info.value) == f"Greeter.c{LONE}() missing 1 required positional argument: 'a'"
    assert f"in Greeter.c{LONE}" in "".join(traceback.format_exception(info.value))


@pytest.mark.parametrize("call, message", [
    (lambda: probe.Greeter("x", **{LONE: 1}), f"Greeter.__init__() got an unexpected keyword argument '{LONE}'"),
    (lambda: probe.positional(a=1), "positional() got some positional-only arguments passed as keyword arguments: 'a'"),
])
def test_keyword_errors_name_the_keyword(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_a_keyword_with_lone_surrogates_reaches_kwargs():
    assert probe.Greeter("x").collect(1, **{LONE: 2}) == (1, 2, (), None, {LONE: 2})


@pytest.mark.parametrize("call, error, message", [
    (lambda: probe.as_utf8(LONE), UnicodeEncodeError, None),
    (lambda: probe.as_utf8(5), TypeError, "expected str, not int"),
    (lambda: probe.as_int("5"), TypeError, "as_int() got a value of unsupported type 'str'"),
    (lambda: probe.refuse(LONE), ValueError, f"refused: {LONE} (end)"),
])
def test_values_that_cannot_be_converted_raise_python_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    if message is not None:
        assert str(info.value) == message
    assert_no_error_pending()


def test_converted_values_pass():
    assert probe.as_utf8("ж") == 2
    assert probe.as_int(7) == 7


# ---- __wrapped__ loops ----

def test_a_wrapped_loop_raises_value_error_as_for_python_functions(monkeypatch):
    monkeypatch.setattr(probe.lookup, "__wrapped__", probe.lookup, raising=False)
    with pytest.raises(ValueError, match="wrapper loop when unwrapping"):
        inspect.signature(probe.lookup)


def test_a_wrapped_loop_through_a_python_function(monkeypatch):
    def outer():
        pass
    outer.__wrapped__ = probe.lookup
    monkeypatch.setattr(probe.lookup, "__wrapped__", outer, raising=False)
    for start in (probe.lookup, outer):
        with pytest.raises(ValueError, match="wrapper loop when unwrapping"):
            inspect.signature(start)


def test_a_wrapped_chain_reports_the_innermost_signature(monkeypatch):
    def inner(a, b=1):
        pass
    monkeypatch.setattr(probe.lookup, "__wrapped__", inner, raising=False)
    assert str(inspect.signature(probe.lookup)) == "(a, b=1)"


# ---- recursion through C ----

def test_a_body_calling_itself_through_c_ends_in_recursion_error(monkeypatch):
    monkeypatch.setattr(probe, "TARGET", functools.partial(probe.call_global, "TARGET"))
    with pytest.raises(RecursionError):
        probe.call_global("TARGET")
    assert_no_error_pending()


# ---- an error left set ----

def test_a_body_returning_with_an_error_set_raises_there():
    with pytest.raises(SystemError, match=r"returns_with_error_set\(\) returned a result with an exception set") as info:
        probe.returns_with_error_set()
    assert isinstance(info.value.__cause__, KeyError)
    assert_no_error_pending()
    compile("x = [i for i in range(3)]", "<check>", "exec")


def test_an_error_object_raised_again_after_being_restored():
    def fail():
        raise KeyError("again")
    with pytest.raises(KeyError, match="again"):
        probe.restore_twice(fail)


# ---- where an error came from ----

def entries(exc):
    return [(frame.filename, frame.name) for frame in traceback.extract_tb(exc.__traceback__)]


def test_an_error_raised_in_cpp_names_the_function():
    try:
        probe.cpp_error("kit")
    except KeyError:
        text = traceback.format_exc()
    assert text.startswith("Traceback (most recent call last):\n")
    assert 'File "tests/kit_probe/kit_probe.cpp", line ' in text and ", in cpp_error\n" in text


def test_a_method_entry_carries_its_qualified_name():
    with pytest.raises(TypeError) as info:
        probe.Greeter("x").greet(1)
    assert entries(info.value)[-1] == ("tests/kit_probe/kit_probe.cpp", "Greeter.greet")


def test_an_error_passing_through_sits_between_its_callers():
    def fail():
        raise KeyError("inner")
    with pytest.raises(KeyError) as info:
        probe.rethrow(fail)
    names = [name for _, name in entries(info.value)]
    assert names[-2:] == ["rethrow", "fail"]  # caught and raised again: one entry, as for a Python frame


def test_an_error_handled_in_cpp_shows_the_function_in_format_exc():
    def fail():
        raise KeyError("lost")
    text, _ = probe.handled_view(fail)
    assert text.startswith("Traceback (most recent call last):\n")
    assert text.index("in handled_view") < text.index("in fail")


def test_an_error_raised_while_handling_names_the_function_in_both():
    def fail():
        raise ValueError("inner")
    with pytest.raises(RuntimeError) as info:
        probe.relay(fail)
    assert [name for _, name in entries(info.value)][-1] == "relay"
    assert [name for _, name in entries(info.value.__context__)][-2:] == ["relay", "fail"]
