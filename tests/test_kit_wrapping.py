"""The kit's wrapping metaclasses, through the probe module's AroundMeta."""
import gc
import inspect
import weakref

import pytest

from robokit import _kit_probe as probe


class Traced(metaclass=probe.AroundMeta):
    def __init__(self):
        self.events = []

    def _enter(self):
        self.events.append("enter")

    def _leave(self):
        self.events.append("leave")

    def act(self, x, *, y=2):
        """Acts."""
        self.events.append(("act", x, y))
        return x + y

    def fail(self):
        self.events.append("fail")
        raise KeyError("inner")

    def _private(self):
        self.events.append("private")


def test_public_methods_run_between_enter_and_leave():
    t = Traced()
    assert t.act(1, y=5) == 6
    assert t.events == ["enter", ("act", 1, 5), "leave"]
    t._private()
    assert t.events[-1] == "private" and len(t.events) == 4


def test_a_failing_method_skips_leave_and_propagates_unchanged():
    t = Traced()
    with pytest.raises(KeyError, match="inner"):
        t.fail()
    assert t.events == ["enter", "fail"]


def test_the_wrapper_looks_like_the_method():
    act = Traced.act
    assert (act.__name__, act.__qualname__, act.__doc__, act.__module__) == (
        "act", "Traced.act", "Acts.", __name__)
    assert act.__wrapped__.__qualname__ == "Traced.act"
    assert str(inspect.signature(act)) == "(self, x, *, y=2)"
    assert not hasattr(Traced._private, "__wrapped__")


def test_the_maker_is_looked_up_when_the_class_is_made(monkeypatch):
    seen = []
    monkeypatch.setattr(probe, "around", lambda func: seen.append(func.__name__) or func)

    class Plain(metaclass=probe.AroundMeta):
        def one(self):
            return 1
        two = staticmethod(lambda: 2)
        data = 3

    assert seen == ["one", "<lambda>"] and Plain().one() == 1


def test_a_class_with_wrapped_methods_is_collected():
    def make():
        class Temporary(Traced):
            def act(self, x, *, y=2):
                return super().act(x, y=y)  # the method's __class__ cell refers back to the class
        return weakref.ref(Temporary)

    ref = make()
    gc.collect()
    assert ref() is None
