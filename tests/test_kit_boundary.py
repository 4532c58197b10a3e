"""The kit at the boundary with hostile input: texts UTF-8 cannot carry, values of the wrong type,
wrapper loops, bodies that leave an error behind, and where an error says it came from; and the
boundary helpers the modules write their except, finally, held keys and waits with."""
import ctypes
import functools
import inspect
import os
import sys
import threading
import time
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


# ---- the boundary helpers: one per act a module writes around Python calls ----

def fail(error):
    def raise_it(*args):
        raise error
    return raise_it


def handled(exc, current):
    return ("handled", type(exc), current is exc)


@pytest.mark.parametrize("types, error, expected", [
    (KeyError, KeyError("k"), ("handled", KeyError, True)),
    (LookupError, KeyError("k"), ("handled", KeyError, True)),  # a subclass matches
    ((ValueError, KeyError), KeyError("k"), ("handled", KeyError, True)),
    (Exception, KeyboardInterrupt(), KeyboardInterrupt),  # no Exception: goes on
    (ValueError, KeyError("k"), KeyError),
    ((ValueError, TypeError), KeyError("k"), KeyError),
])
def test_except_handles_what_matches_and_passes_on_the_rest(types, error, expected):
    if isinstance(expected, tuple):
        assert probe.except_(types, fail(error), handled) == expected
    else:
        with pytest.raises(expected) as info:
            probe.except_(types, fail(error), handled)
        assert info.value is error
    assert sys.exc_info() == (None, None, None)


def test_except_returns_what_work_returns_and_chains_a_handler_error():
    assert probe.except_(KeyError, lambda: "done", handled) == "done"
    first = KeyError("k")
    with pytest.raises(RuntimeError) as info:
        probe.except_(KeyError, fail(first), fail(RuntimeError("handler")))
    assert info.value.__context__ is first


class Steps:
    """Records each step; a step named in `failing` raises its own error."""

    def __init__(self, *failing):
        self.done = []
        self.errors = {name: ValueError(name) for name in failing}

    def __call__(self, name, value=None):
        def step(*args):
            self.done.append((name,) + args)
            if name in self.errors:
                raise self.errors[name]
            return value
        return step


@pytest.mark.parametrize("failing, raised, context", [
    ((), None, None),
    (("work",), "work", None),
    (("cleanup",), "cleanup", None),
    (("work", "cleanup"), "cleanup", "work"),  # as Python's finally: the first error is kept as context
])
def test_finally_runs_cleanup_on_every_way_out_and_chains_as_python(failing, raised, context):
    steps = Steps(*failing)
    if raised is None:
        assert probe.finally_(steps("work", "result"), steps("cleanup")) == "result"
    else:
        with pytest.raises(ValueError) as info:
            probe.finally_(steps("work"), steps("cleanup"))
        assert info.value is steps.errors[raised]
        assert info.value.__context__ is (steps.errors[context] if context else None)
    assert steps.done == [("work",), ("cleanup",)]


def test_finally_cleanup_sees_the_error_as_the_one_being_handled():
    seen = []
    with pytest.raises(KeyError):
        probe.finally_(fail(KeyError("k")), lambda: seen.append(sys.exc_info()[0]))
    assert seen == [KeyError]


def test_finally_after_a_keyboard_interrupt_still_cleans_up():
    steps = Steps()
    with pytest.raises(KeyboardInterrupt):
        probe.finally_(fail(KeyboardInterrupt()), steps("cleanup"))
    assert steps.done == [("cleanup",)]


@pytest.mark.parametrize("error, passes", [
    (None, False),
    (ValueError("x"), False),
    (OSError("x"), False),
    (KeyboardInterrupt(), True),
    (SystemExit(3), True),
    (BaseException("x"), True),
])
def test_best_effort_swallows_exceptions_only(error, passes):
    cleanup = fail(error) if error else (lambda: None)
    if passes:
        with pytest.raises(type(error)):
            probe.best_effort(cleanup)
    else:
        assert probe.best_effort(cleanup) is None


def test_best_effort_swallows_a_cpp_error():
    assert probe.best_effort_cpp_error() is None
    assert_no_error_pending()


class Keyboard:
    """Records presses and releases; a key named in `fail_down`/`fail_up` fails that step."""

    def __init__(self, fail_down=(), fail_up=()):
        self.events = []
        self.fail_down, self.fail_up = fail_down, fail_up

    def press(self, key):
        self.events.append(("down", key))
        if key in self.fail_down:
            raise OSError(f"down {key}")

    def release(self, key):
        self.events.append(("up", key))
        if key in self.fail_up:
            raise OSError(f"up {key}")


@pytest.mark.parametrize("keys, expected", [
    (None, ["work"]),
    ("ctrl", [("down", "ctrl"), "work", ("up", "ctrl")]),
    (["ctrl", "shift", "alt"], [("down", "ctrl"), ("down", "shift"), ("down", "alt"), "work",
                                ("up", "alt"), ("up", "shift"), ("up", "ctrl")]),
    (("a", "b"), [("down", "a"), ("down", "b"), "work", ("up", "b"), ("up", "a")]),
    ([], ["work"]),
])
def test_keys_go_down_in_order_and_up_the_last_first(keys, expected):
    kb = Keyboard()
    assert probe.with_keys_held(keys, kb.press, kb.release, lambda: kb.events.append("work") or "done") == "done"
    assert kb.events == expected


@pytest.mark.parametrize("fail_work, fail_down, fail_up, events, raised, context", [
    # The action fails: every key is still released, the action's error goes on.
    (True, (), (), [("down", "a"), ("down", "b"), "work", ("up", "b"), ("up", "a")], "work", None),
    # A key that does not go down is not released, the ones before are; the action never runs.
    (False, ("b",), (), [("down", "a"), ("down", "b"), ("up", "a")], "down b", None),
    # A release fails: the others are still released, its error replaces the action's, chained.
    (True, (), ("b",), [("down", "a"), ("down", "b"), "work", ("up", "b"), ("up", "a")], "up b", "work"),
    (True, (), ("a", "b"), [("down", "a"), ("down", "b"), "work", ("up", "b"), ("up", "a")], "up a", "up b"),
])
def test_keys_are_released_on_every_way_out(fail_work, fail_down, fail_up, events, raised, context):
    kb = Keyboard(fail_down, fail_up)

    def work():
        kb.events.append("work")
        if fail_work:
            raise OSError("work")
    with pytest.raises(OSError) as info:
        probe.with_keys_held(["a", "b"], kb.press, kb.release, work)
    assert kb.events == events
    assert str(info.value) == raised
    assert (str(info.value.__context__) if info.value.__context__ else None) == context


def test_keys_given_as_a_list_are_copied_before_the_first_goes_down():
    keys = ["a", "b"]
    kb = Keyboard()
    probe.with_keys_held(keys, kb.press, kb.release, lambda: keys.append("c") or keys.remove("a"))
    assert kb.events == [("down", "a"), ("down", "b"), ("up", "b"), ("up", "a")]


def test_without_gil_lets_other_threads_run():
    read_end, write_end = os.pipe()
    try:
        result = []
        reader = threading.Thread(target=lambda: result.append(probe.read_without_gil(read_end, 10.0)))
        reader.start()
        # Only runs while the reader has let the lock go; with the lock held the reader times out.
        time.sleep(0.1)
        os.write(write_end, b"x")
        reader.join()
        assert result == [b"x"]
    finally:
        os.close(read_end)
        os.close(write_end)


def test_without_gil_takes_the_lock_back_after_a_cpp_error():
    with pytest.raises(RuntimeError, match="no lock"):
        probe.fail_without_gil()
    assert_no_error_pending()
