"""The logging facade: one standard-output sink in a fixed format, and plain forwarding."""
import re
import subprocess
import sys
import textwrap

import pytest

from support.pyrun import run_python

LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+[+-]\d{4} \| (\w+) \| (.*)$")


def records(stdout):
    return [LINE.match(line).groups() for line in stdout.splitlines() if LINE.match(line)]


def test_import_replaces_every_sink_with_one_stdout_sink():
    out = run_python("""
        import sys
        from loguru import logger as g
        seen = []
        g.add(seen.append)
        from robokit.tracewell import logger
        import robokit.tracewell, robokit.botframe   # later imports leave the sinks alone
        logger.info("hello {}", "world")
        logger.debug("low")
        logger.log("TRACE", "below debug")
        logger.log("WARNING", "warned {n}", n=3)
        print("pre-import sink got", len(seen), file=sys.stderr)
    """)
    assert records(out.stdout) == [("INFO", "hello world"), ("DEBUG", "low"), ("WARNING", "warned 3")]
    assert "pre-import sink got 0" in out.stderr


def test_a_new_facade_resets_to_the_stdout_of_that_moment():
    out = run_python("""
        import io, sys
        from robokit import tracewell
        buf = io.StringIO()
        real, sys.stdout = sys.stdout, buf
        tracewell.logger.info("still to the first stream")   # replacing stdout redirects nothing
        tracewell.RpaLogger().info("to the new stream")
        sys.stdout = real
        print("BUF:" + repr(buf.getvalue()))
    """)
    lines = out.stdout.splitlines()
    assert records(lines[0])[0] == ("INFO", "still to the first stream")
    assert lines[1].startswith("BUF:")
    assert records(eval(lines[1][4:])) == [("INFO", "to the new stream")]
    assert len(lines) == 2


def test_a_logged_traceback_shows_no_local_values(tmp_path):
    # From a file, so that loguru can read the lines it would annotate with the values of the
    # variables in them (a robot's locals hold its passwords).
    script = tmp_path / "robot.py"
    script.write_text(textwrap.dedent("""
        from robokit.tracewell import logger

        def login(user, password):
            raise PermissionError("refused")

        def job():
            password = "hunter2-Secret!"
            attempts = 987654
            login("robot", password + str(attempts))

        try:
            job()
        except PermissionError:
            logger.exception("failed")
    """))
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert records(out.stdout)[0] == ("ERROR", "failed")
    assert 'login("robot", password + str(attempts))' in out.stdout   # the source was there to annotate
    assert "PermissionError: refused" in out.stdout
    assert "hunter2" not in out.stdout and "987654" not in out.stdout
    assert "└" not in out.stdout


def test_forwarding_surface():
    out = run_python("""
        import loguru
        from robokit.tracewell import *
        import robokit.tracewell as tw
        assert sorted(k for k in dir() if not k.startswith("__")) == ["logger", "loguru", "tw"]
        assert tw.logger._logger is loguru.logger is tw._loguru_logger
        assert list(vars(tw))[-5:] == ["_loguru_logger", "sys", "__all__", "RpaLogger", "logger"]
        assert tw.__doc__ is None and tw.RpaLogger.__mro__ == (tw.RpaLogger, object)
        assert [k for k in vars(tw.RpaLogger) if not k.startswith("__") or k == "__init__"] == \\
            ["__init__", "debug", "info", "warning", "error", "exception", "log"]
        for name in ("critical", "success", "trace", "add", "remove", "bind", "opt"):
            try:
                getattr(logger, name)
            except AttributeError:
                pass
            else:
                raise SystemExit(name + " should not exist")
        results = [logger.debug("d"), logger.info(message="kw"), logger.warning("w"), logger.error("e"),
                   logger.log(level="INFO", message="lv")]
        assert results == [None] * 5
        seen = []
        loguru.logger.add(lambda m: seen.append(m.record["message"]))
        logger.info("both")
        assert seen == ["both"]
    """)
    assert [r[1] for r in records(out.stdout)] == ["d", "kw", "w", "e", "lv", "both"]


def test_errors_of_the_library_pass_through():
    out = run_python("""
        from robokit.tracewell import logger
        try:
            logger.log("NO_SUCH_LEVEL", "x")
        except ValueError as e:
            print("ValueError", e)
    """)
    assert out.stdout.startswith("ValueError")


def test_a_rebuilt_facade_loses_no_record_of_other_threads():
    out = run_python("""
        import threading
        from robokit import tracewell
        go = threading.Event()
        def work(t):
            go.wait()
            for n in range(1500):
                tracewell.logger.info("rec {}-{}", t, n)
        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for thread in threads:
            thread.start()
        go.set()
        while any(thread.is_alive() for thread in threads):
            tracewell.RpaLogger()
        for thread in threads:
            thread.join()
        tracewell.logger.info("sinks {}", len(tracewell._loguru_logger._core.handlers))
    """)
    messages = [m for level, m in records(out.stdout)]
    assert set(messages) >= {f"rec {t}-{n}" for t in range(8) for n in range(1500)}
    assert messages[-1] == "sinks 1"
