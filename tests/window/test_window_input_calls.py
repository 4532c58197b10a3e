"""Pointer and keyboard operations, checked call by call against a recording input library."""
import random
from time import sleep as real_sleep

import pytest


class InputRecorder:
    """Stands in for PyAutoGUI in the module's namespace and records every call."""

    def __init__(self, position=(300, 400), fail_on=None):
        self.calls = []
        self._position = position
        self.fail_on = fail_on

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            if name == self.fail_on:
                raise RuntimeError(name + " failed")
            if name == "position":
                return self._position
        return call


@pytest.fixture
def ops(desktop, monkeypatch):
    import robokit.window as window
    recorder = InputRecorder()
    monkeypatch.setattr(window, "pyautogui", recorder)
    sleeps = []
    monkeypatch.setattr(window.time, "sleep", sleeps.append)
    monkeypatch.setattr(window.Win32Operations, "_manual_motion", False)
    monkeypatch.setattr(window.Win32Operations, "_motion_move", True)
    monkeypatch.setattr(window.Win32Operations, "_motion_click", True)
    return window, recorder, sleeps


@pytest.mark.parametrize("speed, duration", [("instant", 0), ("fast", 0.2), ("middle", 0.5), ("slow", 5),
                                             ("FAST", 0), ("warp", 0)])
def test_mouse_move_speeds(ops, speed, duration):
    window, rec, sleeps = ops
    window.win32.mouse_move(10, 20, move_speed=speed, delay_after=0.25)
    assert rec.calls == [("moveTo", (10, 20), {"duration": duration})]
    assert sleeps == [0.25]


def test_mouse_move_relative_to_the_pointer(ops):
    window, rec, _ = ops
    window.win32.mouse_move(5, -5, relative_to="currentMousePosition")
    assert rec.calls[-1] == ("moveTo", (305, 395), {"duration": 0})


def test_mouse_move_with_jitter_follows_the_seeded_random(ops, monkeypatch):
    window, rec, _ = ops
    window.win32.manual_motion_on()
    monkeypatch.setattr(window, "random", random.Random(7))
    window.win32.mouse_move(1300.5, 10, move_speed="middle")
    expected = random.Random(7)
    steps = expected.randint(10, 20)
    moves = [c for c in rec.calls if c[0] == "moveTo"]
    assert len(moves) == steps + 1
    for i, (_, (x, y), kwargs) in enumerate(moves[:-1]):
        t = i / steps
        jx, jy = expected.randint(-5, 5), expected.randint(-5, 5)
        assert (x, y) == (300 + (1300.5 - 300) * t + jx, 400 + (10 - 400) * t + jy)
        assert kwargs == {"duration": 0.5 / steps}
    assert moves[-1] == ("moveTo", (1300.5, 10), {"duration": 0.5 / steps})


def test_motion_switches(ops, monkeypatch):
    window, rec, _ = ops
    W = window.Win32Operations
    window.win32.manual_motion_on(motion_move=False, motion_click=False)
    assert (W._manual_motion, W._motion_move, W._motion_click) == (True, False, False)
    window.win32.mouse_move(1, 2)
    assert [c[0] for c in rec.calls] == ["moveTo"]          # motion_move off: direct
    window.win32.manual_motion_off()
    assert (W._manual_motion, W._motion_move, W._motion_click) == (False, False, False)
    window.win32.manual_motion_on()
    assert (W._manual_motion, W._motion_move, W._motion_click) == (True, True, True)
    monkeypatch.setattr(window.win32, "_manual_motion", False, raising=False)   # not read: the class's is
    window.win32.mouse_move(1, 2)
    assert len([c for c in rec.calls if c[0] == "moveTo"]) > 2


@pytest.mark.parametrize("keys, typed", [
    ("a{enter}b{tab}c", "a\nb\tc"),
    ("{ENTER}{Tab}", "{ENTER}{Tab}"),
    ("", ""),
])
def test_send_keys_replaces_markers(ops, keys, typed):
    window, rec, sleeps = ops
    window.win32.send_keys(keys, delay_after=2)
    assert rec.calls == [("write", (typed,), {"interval": 0.05})]
    assert sleeps == [2]


def test_send_keys_rejects_non_text_before_typing(ops):
    window, rec, _ = ops
    with pytest.raises(AttributeError):
        window.win32.send_keys(None)
    assert rec.calls == []


@pytest.mark.parametrize("click_type, call", [("click", "click"), ("dbclick", "doubleClick"),
                                              ("down", "mouseDown"), ("up", "mouseUp"), ("dblclick", None)])
def test_mouse_click_types_and_held_key(ops, click_type, call):
    window, rec, sleeps = ops
    window.win32.mouse_click(button="right", click_type=click_type, keys="shift", delay_after=0)
    middle = [(call, (), {"button": "right"})] if call else []
    assert rec.calls == [("keyDown", ("shift",), {})] + middle + [("keyUp", ("shift",), {})]
    assert sleeps == [0]


def test_a_failing_click_still_releases_the_key(ops):
    window, rec, sleeps = ops
    rec.fail_on = "click"
    with pytest.raises(RuntimeError, match="click failed"):
        window.win32.mouse_click(keys="ctrl")
    assert [c[0] for c in rec.calls] == ["keyDown", "click", "keyUp"]
    assert sleeps == []


def test_keys_none_and_other_values(ops):
    window, rec, _ = ops
    window.win32.mouse_click()
    window.win32.mouse_click(keys=None)
    assert [c[0] for c in rec.calls] == ["click", "keyDown", "click", "keyUp"]
    assert rec.calls[1] == ("keyDown", (None,), {})


@pytest.mark.parametrize("direction, times, amounts", [("down", 2, [-1, -1]), ("up", 3, [1, 1, 1]),
                                                       ("Down", 1, [1]), ("down", 0, [])])
def test_mouse_wheel(ops, direction, times, amounts):
    window, rec, sleeps = ops
    window.win32.mouse_wheel(wheel_direction=direction, wheel_times=times)
    assert [c[1][0] for c in rec.calls if c[0] == "scroll"] == amounts
    assert sleeps == [1]


def test_mouse_wheel_bad_count_releases_the_key(ops):
    window, rec, sleeps = ops
    with pytest.raises(TypeError):
        window.win32.mouse_wheel(wheel_times=1.5, keys="alt")
    assert [c[0] for c in rec.calls] == ["keyDown", "keyUp"]
    assert sleeps == []


def test_negative_pause_fails_after_the_action(ops, monkeypatch):
    window, rec, _ = ops
    monkeypatch.setattr(window.time, "sleep", real_sleep)
    with pytest.raises(ValueError):
        window.win32.mouse_click(delay_after=-1)
    assert [c[0] for c in rec.calls] == ["click"]
