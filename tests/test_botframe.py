"""The process framework: settings, the run record, the retrying run loop and clear_folder."""
import configparser
import inspect
import os
import pathlib
import socket
import subprocess
import sys
import uuid

import pytest

import robokit.botframe as bf
from robokit.botframe import Botframe, Config, RunStatus, TriggerType
from support.pyrun import run_python


def write_config(home, text, encoding="utf-8", raw=None):
    folder = home / ".rpa" / "config"
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / "config.ini"
    if raw is not None:
        path.write_bytes(raw)
    else:
        path.write_text(text, encoding=encoding)
    return path


# ---- Config ----

CONFIG = """\
[DEFAULT]
base_dir = /srv/base
[global]
Log_Dir = ~/logs
name = global name
empty_dir =
pct = 100%%
ref = %(name)s!
[robot]
log_dir = override
name = robot name
[Robot]
name = wrong case
[broken]
bad = 5%
"""


@pytest.mark.parametrize("process, expected", [
    ("other", {"base_dir": pathlib.Path("/srv/base"), "log_dir": pathlib.Path("~/logs"), "name": "global name",
               "empty_dir": pathlib.Path("."), "pct": "100%", "ref": "global name!"}),
    # the process's own section overrides with text, and repeats DEFAULT's options as text
    ("robot", {"base_dir": "/srv/base", "log_dir": "override", "name": "robot name",
               "empty_dir": pathlib.Path("."), "pct": "100%", "ref": "global name!"}),
    ("global", {"base_dir": "/srv/base", "log_dir": "~/logs", "name": "global name", "empty_dir": "",
                "pct": "100%", "ref": "global name!"}),
    ("DEFAULT", {"base_dir": "/srv/base", "log_dir": pathlib.Path("~/logs"), "name": "global name",
                 "empty_dir": pathlib.Path("."), "pct": "100%", "ref": "global name!"}),
])
def test_config_settings(home, process, expected):
    write_config(home, CONFIG)
    cfg = Config(process)
    assert vars(cfg) == expected
    if process == "other":
        assert cfg.log_dir.parts[0] == "~"
    with pytest.raises(AttributeError):
        cfg.process_name


@pytest.mark.parametrize("text, raw, error", [
    (None, None, KeyError),                                        # no file at all
    ("[Global]\na = 1\n", None, KeyError),                         # section names are case-sensitive
    ("[global]\nbad = 5%\n", None, configparser.InterpolationSyntaxError),
    ("[global]\na = 1\n[global]\nb = 2\n", None, configparser.DuplicateSectionError),
    (None, "\ufeff[global]\na = 1\n".encode("utf-8"), configparser.MissingSectionHeaderError),
    (None, b"[global]\na = \xff\n", UnicodeDecodeError),
])
def test_config_errors(home, text, raw, error):
    if text is not None or raw is not None:
        write_config(home, text, raw=raw)
    with pytest.raises(error) as info:
        Config("robot")
    if error is KeyError:
        assert info.value.args == ("global",)


def test_config_class_shape():
    assert Config.__doc__ == "\n    配置类，读取配置文件\n    "
    assert type(Config) is type and Config.__mro__ == (Config, object)
    assert str(inspect.signature(Config)) == "(process_name)"


def test_a_process_section_with_a_broken_other_section_still_reads(home):
    write_config(home, CONFIG)
    assert Config("robot").name == "robot name"   # [broken] is never read


# ---- classes and the record ----

def test_module_surface():
    names = [n for n in vars(bf) if not n.startswith("__")]
    assert names[-4:] == ["Config", "RunStatus", "TriggerType", "Botframe"]
    assert bf.__doc__ is None and not hasattr(bf, "__all__")
    assert [m.value for m in RunStatus] == ["SUCCESS", "FAILED", "STOPPED"]
    assert [m.value for m in TriggerType] == ["SCHEDULED", "MANUAL", "API", "FILE"]
    assert RunStatus.SUCCESS == "SUCCESS" and issubclass(RunStatus, str)
    assert type(Botframe) is type(bf.ABC) and Botframe.__bases__ == (bf.ABC,)
    assert Botframe.run.__qualname__ == "Botframe.run" and Botframe.run.__module__ == "robokit.botframe"
    assert [k for k in vars(Botframe) if k in (
        "max_attempts", "__init_subclass__", "__init__", "_format_time_difference", "front_hook",
        "finally_hook", "clear_folder", "main_process", "run")] == [
        "max_attempts", "__init_subclass__", "__init__", "_format_time_difference", "front_hook",
        "finally_hook", "clear_folder", "main_process", "run"]
    assert Botframe.__annotations__ == {"process_name": str, "version": str}
    assert Botframe.max_attempts == 3
    assert Botframe.__doc__ is None and Botframe.run.__doc__ is None
    assert Botframe.clear_folder.__doc__ == (
        "\n        清空文件夹\n        :param folder_path:文件夹或文件路径\n"
        "        :param args:文件/文件夹名,或正则表达式\n        :return:\n        ")
    assert Botframe.__abstractmethods__ == frozenset({"main_process"})


@pytest.mark.parametrize("value", [123, None, b"bytes"])
def test_process_name_must_be_a_str(value):
    with pytest.raises(TypeError) as info:
        type("Robot", (Botframe,), {"process_name": value})
    assert str(info.value) == "类 Robot 必须定义一个'process_name'的类属性，类型为str"


def test_process_name_rules():
    with pytest.raises(TypeError, match="^类 NoName 必须定义"):
        class NoName(Botframe):
            pass

    class Named(Botframe):
        process_name = ""

    class Inherits(Named):     # an inherited text is enough
        pass
    with pytest.raises(TypeError) as info:
        class Extra(Botframe, colour="red"):
            process_name = "x"
    assert "必须定义" not in str(info.value)
    with pytest.raises(TypeError, match="abstract"):
        Inherits()


class Recorder:
    """Stands in for the module's logger, which run looks up at call time."""

    def __init__(self):
        self.lines = []

    def info(self, message):
        self.lines.append(("info", message))

    def error(self, message):
        self.lines.append(("error", message))

    def exception(self, message):
        self.lines.append(("exception", message, sys.exc_info()[0]))


@pytest.fixture
def log(monkeypatch, home):
    write_config(home, "[global]\nkey = value\n")
    recorder = Recorder()
    monkeypatch.setattr(bf, "logger", recorder)
    return recorder


def make_robot(outcomes, finally_error=None, attempts=None):
    """A robot whose attempt n ends as outcomes[n-1]: None succeeds, an exception is raised."""
    calls = []

    class Robot(Botframe):
        process_name = "robot"
        version = "1.2"

        def front_hook(self):
            calls.append("front")

        def main_process(self, *args, **kwargs):
            calls.append(("main", args, kwargs))
            attempt = sum(1 for c in calls if c[0] == "main")
            outcome = outcomes[min(attempt, len(outcomes)) - 1]
            if outcome is not None:
                raise outcome

        def finally_hook(self):
            calls.append("finally")
            if finally_error is not None:
                raise finally_error

    if attempts is not None:
        Robot.max_attempts = attempts
    return Robot, calls


def info_of(robot):
    return robot._Botframe__run_info


def test_new_record(log):
    Robot, _ = make_robot([None])
    robot = Robot()
    record = info_of(robot)
    assert list(record) == ["run_id", "process_name", "version", "robot_id", "tirgger_type", "start_time",
                            "end_time", "duration_s", "run_status", "initiated_by", "message", "is_uploaded"]
    assert uuid.UUID(record["run_id"]).version == 4 and len(record["run_id"]) == 36
    assert record == dict(record, process_name="robot", version="1.2", robot_id="",
                          tirgger_type=TriggerType.MANUAL, start_time=None, end_time=None, duration_s=None,
                          run_status=RunStatus.SUCCESS, initiated_by="local user", message="", is_uploaded=False)
    assert robot.config.key == "value"


@pytest.mark.parametrize("outcomes, attempts, errors, status, has_message", [
    ([None], None, [], RunStatus.SUCCESS, False),
    ([ValueError("one"), None], None, ["第1次运行失败：one"], RunStatus.SUCCESS, False),
    ([ValueError("a"), ValueError("b"), ValueError("c")], None,
     ["第1次运行失败：a", "第2次运行失败：b", "第3次运行失败：c"], RunStatus.FAILED, True),
    ([ValueError("once")], 1, ["第1次运行失败：once"], RunStatus.FAILED, True),
    ([ValueError("never runs")], 0, [], RunStatus.SUCCESS, False),
])
def test_run_outcomes(log, capsys, outcomes, attempts, errors, status, has_message):
    Robot, calls = make_robot(outcomes, attempts=attempts)
    robot = Robot()
    assert robot.run(1, k=2) is None
    record = info_of(robot)
    out, err = capsys.readouterr()
    assert [line[1] for line in log.lines if line[0] == "error"] == errors
    assert record["run_status"] is status
    n = len(errors) + (status is RunStatus.SUCCESS and attempts != 0)
    assert calls == ["front", ("main", (1,), {"k": 2}), "finally"] * n
    assert log.lines[0] == ("info", "开始运行流程：robot")
    assert log.lines[-1] == ("info", "流程运行结束：0秒")
    assert out == repr(record) + "\n"
    assert record["end_time"] >= record["start_time"]
    assert record["duration_s"] == (record["end_time"] - record["start_time"]).total_seconds()
    if has_message:
        assert err.count("Traceback") == 1 and err == record["message"]
        assert record["message"].rstrip().endswith("ValueError: " + str(outcomes[-1]))
        assert log.lines[-2] == ("exception", "流程运行失败：" + str(outcomes[-1]), ValueError)
    else:
        assert err == "" and record["message"] == ""


def test_finally_hook_failing_after_a_good_attempt_fails_the_run(log, capsys):
    Robot, calls = make_robot([None], finally_error=OSError("hook"))
    robot = Robot()
    robot.run()
    record = info_of(robot)
    assert calls == ["front", ("main", (), {}), "finally"]
    assert record["run_status"] is RunStatus.FAILED
    assert "OSError: hook" in record["message"]
    assert ("exception", "流程运行失败：hook", OSError) in log.lines


def test_finally_hook_failing_after_a_failed_attempt_stops_the_retries(log, capsys):
    Robot, calls = make_robot([ValueError("x"), None], finally_error=OSError("hook"))
    robot = Robot()
    robot.run()
    assert calls == ["front", ("main", (), {}), "finally"]
    assert info_of(robot)["run_status"] is RunStatus.FAILED
    assert "OSError: hook" in info_of(robot)["message"]
    assert "ValueError" not in info_of(robot)["message"]   # that attempt's error was already handled


def test_finally_hook_sees_the_error_only_while_it_leaves_the_loop(log, capsys):
    seen = []
    Robot, calls = make_robot([ValueError("a"), ValueError("b"), ValueError("c")])
    Robot.finally_hook = lambda self: seen.append(sys.exc_info()[0])
    Robot().run()
    assert seen == [None, None, ValueError]


def test_errors_of_reporting_still_run_the_hook_and_the_end(log, capsys):
    def failing(message):
        raise RuntimeError("log broke")
    Robot, calls = make_robot([ValueError("x")])
    robot = Robot()
    log.error = failing              # reporting an attempt's failure fails: the hook still runs
    robot.run()
    assert calls == ["front", ("main", (), {}), "finally"]
    assert info_of(robot)["run_status"] is RunStatus.FAILED and "log broke" in info_of(robot)["message"]

    log.lines.clear()
    log.exception = failing          # recording the failure fails: the end is still reported
    with pytest.raises(RuntimeError, match="log broke"):
        robot.run()
    out, _ = capsys.readouterr()
    assert out.endswith(repr(info_of(robot)) + "\n")
    assert log.lines[-1] == ("info", "流程运行结束：0秒")


def test_keyboard_interrupt_leaves_after_finally_and_the_record(log, capsys):
    Robot, calls = make_robot([KeyboardInterrupt()])
    robot = Robot()
    with pytest.raises(KeyboardInterrupt):
        robot.run()
    out, err = capsys.readouterr()
    assert calls == ["front", ("main", (), {}), "finally"]
    assert [l[0] for l in log.lines] == ["info", "info"]
    assert out == repr(info_of(robot)) + "\n" and err == ""
    assert info_of(robot)["run_status"] is RunStatus.SUCCESS and info_of(robot)["message"] == ""


class Incomparable:
    """Answers False to every comparison."""
    __lt__ = __le__ = __gt__ = __ge__ = __eq__ = lambda self, other: False
    __hash__ = object.__hash__


def failures(n):
    return [f"第{i}次运行失败：{i}" for i in range(1, n + 1)]


@pytest.mark.parametrize("initial, changed_at, changed_to, errors, status", [
    # lowered below the attempt under way: that attempt was the last, and the run failed
    (3, 2, 1, failures(2), RunStatus.FAILED),
    (3, 2, 0, failures(2), RunStatus.FAILED),
    # raised: the attempts go on to the new number
    (2, 1, 4, failures(4), RunStatus.FAILED),
    # a value that answers no comparison: the count allowed before still ends the run
    (3, 1, float("nan"), failures(3), RunStatus.FAILED),
    (2, 1, Incomparable(), failures(2), RunStatus.FAILED),
    (3, 2, float("nan"), failures(3), RunStatus.FAILED),
])
def test_max_attempts_changed_by_main_process(log, capsys, initial, changed_at, changed_to, errors, status):
    attempt = 0

    class Robot(Botframe):
        process_name = "robot"
        version = "1"
        max_attempts = initial

        def main_process(self):
            nonlocal attempt
            attempt += 1
            if attempt == changed_at:
                self.max_attempts = changed_to
            if attempt > 20:
                self.max_attempts = 1     # a run that would retry for ever ends here, its errors counted
            raise ValueError(str(attempt))

    robot = Robot()
    robot.run()
    _, err = capsys.readouterr()
    assert [line[1] for line in log.lines if line[0] == "error"] == errors
    assert info_of(robot)["run_status"] is status
    assert log.lines[-2] == ("exception", "流程运行失败：" + str(len(errors)), ValueError)
    assert err.count("Traceback") == 1


def test_bad_max_attempts_is_a_failed_run(log, capsys):
    Robot, calls = make_robot([None], attempts="3")
    robot = Robot()
    robot.run()
    assert calls == []
    assert info_of(robot)["run_status"] is RunStatus.FAILED
    assert log.lines[1][0] == "exception" and log.lines[1][2] is TypeError
    # The record says where the error came from, as a Python traceback does.
    message = info_of(robot)["message"]
    assert message.startswith("Traceback (most recent call last):\n") and ", in Botframe.run\n" in message


def test_builtins_are_read_through_the_module(log, capsys, monkeypatch):
    # As in a Python module, a name patched on the module stands in for the builtin.
    printed = []
    monkeypatch.setattr(bf, "print", printed.append, raising=False)
    Robot, _ = make_robot([None])
    robot = Robot()
    robot.run()
    assert printed == [info_of(robot)] and capsys.readouterr().out == ""


def test_a_second_run_keeps_the_id_and_the_last_failure(log, capsys):
    Robot, calls = make_robot([ValueError("a"), ValueError("b"), ValueError("c"), None])
    robot = Robot()
    run_id = info_of(robot)["run_id"]
    robot.run()
    message = info_of(robot)["message"]
    robot.run()
    record = info_of(robot)
    assert record["run_id"] == run_id and record["run_status"] is RunStatus.SUCCESS
    assert record["message"] == message != ""


def test_construction_failures(home):
    Robot, _ = make_robot([None])
    with pytest.raises(KeyError):        # no config.ini
        Robot()
    write_config(home, "[global]\n")

    class NoVersion(Botframe):
        process_name = "robot"

        def main_process(self):
            pass
    robot = NoVersion.__new__(NoVersion)
    with pytest.raises(AttributeError):
        robot.__init__()
    assert isinstance(robot.config, Config)

    class NoInit(NoVersion):
        def __init__(self):
            pass
    with pytest.raises(AttributeError):
        NoInit().run()


def test_hooks_are_called_through_the_object(log, capsys):
    Robot, calls = make_robot([None])
    robot = Robot()
    robot.front_hook = lambda: calls.append("instance front")
    robot.run()
    assert calls[0] == "instance front"


@pytest.mark.parametrize("seconds, text", [
    (0, "0秒"), (0.7, "0秒"), (1, "1秒"), (59.99, "59秒"), (60, "1分钟"), (61.9, "1分钟1秒"), (3600, "1小时"),
    (3601, "1小时1秒"), (3725.2, "1小时2分钟5秒"), (86400, "24小时"), ("90", "1分钟30秒"), (-5, "59分钟55秒"),
    (-3600, "0秒"),
])
def test_duration_text(seconds, text):
    assert Botframe._format_time_difference(seconds) == text


def test_duration_text_rejects_what_int_rejects():
    with pytest.raises(ValueError):
        Botframe._format_time_difference("1.5")
    with pytest.raises(TypeError):
        Botframe._format_time_difference(None)


# ---- clear_folder ----

def test_clear_folder(log, tmp_path):
    Robot, _ = make_robot([None])
    target = tmp_path / "target"
    (target / "sub" / "deeper").mkdir(parents=True)
    (target / "a.txt").write_text("a")
    (target / "sub" / "deeper" / "b.txt").write_text("b")
    outside = tmp_path / "outside"
    (outside / "inner").mkdir(parents=True)
    (outside / "keep.txt").write_text("keep")
    (target / "link_to_dir").symlink_to(outside, target_is_directory=True)
    (target / "sub" / "link_to_file").symlink_to(outside / "keep.txt")
    (target / "dangling").symlink_to(tmp_path / "missing")
    os.mkfifo(target / "fifo")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(target / "sock"))
    try:
        assert Robot().clear_folder(str(target), "*.txt", regex=True) is None
    finally:
        sock.close()
    assert target.is_dir() and list(target.iterdir()) == []
    assert sorted(p.name for p in outside.iterdir()) == ["inner", "keep.txt"]
    assert (outside / "keep.txt").read_text() == "keep"


def test_clear_folder_on_missing_folder_or_file(log, tmp_path):
    Robot, _ = make_robot([None])
    with pytest.raises(FileNotFoundError):
        Robot().clear_folder(tmp_path / "missing")
    (tmp_path / "file").write_text("x")
    with pytest.raises(NotADirectoryError):
        Robot().clear_folder(tmp_path / "file")
    assert (tmp_path / "file").exists()


@pytest.mark.parametrize("given", ["", pathlib.Path(""), ".", "./"])
def test_clear_folder_refuses_an_empty_path(log, tmp_path, monkeypatch, given):
    # An empty `work_dir =` in config.ini arrives as Path(""), which is the current folder.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "project.py").write_text("keep")
    with pytest.raises(ValueError, match="^文件夹路径为空$"):
        make_robot([None])[0]().clear_folder(given)
    assert (tmp_path / "project.py").read_text() == "keep"


# Mounts made inside the folder being cleared, in a mount namespace of the child's own, so the
# machine's mounts are never touched and the mounts vanish with the child.
CLEAR_ACROSS_MOUNTS = """
import pathlib, subprocess, sys
from robokit.botframe import Botframe

class Robot(Botframe):
    process_name = "robot"
    version = "1"
    def main_process(self):
        pass

target, outside, tmpfs = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), sys.argv[3]
subprocess.run(["mount", "-t", "tmpfs", "tmpfs", str(target / tmpfs)], check=True)
(target / tmpfs / "on_tmpfs.txt").write_text("tmpfs")
subprocess.run(["mount", "--bind", str(outside), str(target / "sub" / "bound")], check=True)
try:
    Robot().clear_folder(target)
except OSError as e:
    print("ERROR", type(e).__name__, e)
left = sorted(str(p.relative_to(target)) for p in target.rglob("*"))
print("LEFT", left)
"""


def mount_namespace():
    """The unshare command that gives a child a private mount namespace here, or None."""
    options = ["-m"] if os.geteuid() == 0 else ["-r", "-m"]
    command = ["unshare", *options, "--propagation", "private"]
    try:
        probe = subprocess.run(command + ["mount", "-t", "tmpfs", "tmpfs", "/mnt"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return command if probe.returncode == 0 else None


# A mount point's name that is no UTF-8 (as os.listdir gives it) is still named in the error.
@pytest.mark.parametrize("tmpfs", ["tmpfs", "tmpfs-\udcff"])
def test_clear_folder_leaves_other_file_systems_alone(home, tmp_path, tmpfs):
    command = mount_namespace()
    if command is None:
        pytest.skip("this machine allows no private mount namespace (unshare -m), so no mount can be made")
    write_config(home, "[global]\n")
    target, outside = tmp_path / "target", tmp_path / "outside"
    (target / tmpfs).mkdir(parents=True)
    (target / "sub" / "bound").mkdir(parents=True)
    (target / "sub" / "gone.txt").write_text("x")
    (target / "gone.txt").write_text("x")
    outside.mkdir()
    (outside / "victim.txt").write_text("keep")     # on the same file system as the target
    proc = subprocess.run(command + [sys.executable, "-c", CLEAR_ACROSS_MOUNTS, str(target), str(outside), tmpfs],
                          capture_output=True, text=True, errors="surrogateescape", timeout=60,
                          env=dict(os.environ, HOME=str(home), PYTHONIOENCODING="utf-8:surrogateescape"))
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    error = next(line for line in lines if line.startswith("ERROR"))
    assert error.startswith("ERROR OSError 未清空其他文件系统的挂载点: ")
    assert str(target / tmpfs) in error and str(target / "sub" / "bound") in error
    # Each mount kept what was on it; everything of the folder's own file system went.
    assert lines[-1] == "LEFT " + repr(["sub", "sub/bound", "sub/bound/victim.txt", tmpfs, tmpfs + "/on_tmpfs.txt"])
    assert (outside / "victim.txt").read_text() == "keep"


# ---- the real sink, end to end ----

def test_three_failures_end_to_end(home):
    write_config(home, "[global]\n")
    proc = run_python("""
        from robokit.botframe import Botframe
        class Robot(Botframe):
            process_name = "demo"
            version = "1"
            def main_process(self):
                raise RuntimeError("always")
        print("returned", Robot().run())
    """, home=home)
    lines = proc.stdout.splitlines()
    assert lines[0].endswith(" | INFO | 开始运行流程：demo")
    assert [l.split(" | ")[2] for l in lines if " | ERROR | " in l] == [
        "第1次运行失败：always", "第2次运行失败：always", "第3次运行失败：always", "流程运行失败：always"]
    assert "'run_status': <RunStatus.FAILED: 'FAILED'>" in proc.stdout
    assert " | INFO | 流程运行结束：0秒" in proc.stdout and lines[-1] == "returned None"
    assert proc.stderr.count("Traceback (most recent call last):") == 1
    assert proc.stderr.rstrip().endswith("RuntimeError: always")
