"""The browser's registry entry (winreg) and the launch-script runner (WScript.Shell.Run)."""
import json
import os
import shutil
import stat
import pathlib
import subprocess
import sys
import tempfile
import threading
import time

import pytest

from robokit.winshim import winreg
from robokit.winshim.win32com import client

APP_PATHS = r"SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\chrome.exe"

# Writes the arguments it was started with, and how it was started, to $ARGV_OUT. The system's own
# interpreter, so that another user can run it too.
INTERPRETER = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
RECORDER = f"""#!{INTERPRETER}
import json, os, sys
with open(os.environ["ARGV_OUT"] + ".tmp", "w", encoding="utf-8") as out:
    json.dump({{"argv": [os.fsencode(a).hex() for a in sys.argv[1:]], "session": os.getsid(0),
               "stdin": os.readlink("/proc/self/fd/0")}}, out)
os.rename(os.environ["ARGV_OUT"] + ".tmp", os.environ["ARGV_OUT"])
"""


def executable(path, text):
    path.write_text(text)
    path.chmod(path.stat().st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return path


def chrome_path():
    key = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, APP_PATHS)
    value = winreg.QueryValue(key, "")
    winreg.CloseKey(key)
    return value


def test_the_setting_names_the_browser(monkeypatch):
    monkeypatch.setenv("ROBOKIT_CHROME", "/opt/somewhere/chrome")
    assert chrome_path() == "/opt/somewhere/chrome"


def test_without_the_setting_the_first_browser_on_path_answers(monkeypatch, tmp_path):
    first, second = tmp_path / "first", tmp_path / "second"
    first.mkdir()
    second.mkdir()
    # Nothing in the first folder is a browser: a plain file, a folder and a FIFO, all executable.
    (first / "chromium").write_text("not executable")
    (first / "google-chrome").mkdir()
    os.mkfifo(first / "chrome")
    (first / "chrome").chmod(0o755)
    executable(second / "chromium", "#!/bin/sh\n")
    executable(second / "google-chrome", "#!/bin/sh\n")
    monkeypatch.delenv("ROBOKIT_CHROME", raising=False)
    monkeypatch.setenv("PATH", f"{first}:{second}")
    assert chrome_path() == str(second / "google-chrome")
    # Registry paths compare without regard to letter case.
    assert winreg.QueryValue(winreg.HKEY_LOCAL_MACHINE, APP_PATHS.upper()) == str(second / "google-chrome")
    # The order of PATH comes before the order of the names.
    executable(first / "chromium-browser", "#!/bin/sh\n")
    assert chrome_path() == str(first / "chromium-browser")


@pytest.mark.parametrize("key, sub_key", [
    (winreg.HKEY_LOCAL_MACHINE, APP_PATHS),  # no browser installed
    (winreg.HKEY_LOCAL_MACHINE, r"SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\firefox.exe"),
    (0x80000001, APP_PATHS),  # HKEY_CURRENT_USER
])
def test_a_missing_key_raises_file_not_found(monkeypatch, tmp_path, key, sub_key):
    monkeypatch.delenv("ROBOKIT_CHROME", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(FileNotFoundError):
        winreg.OpenKey(key, sub_key)


def quote(text, url=False):
    """An argument quoted for the command interpreter, as the browser launcher writes it."""
    if url:
        text = text.replace('"', "%22").replace("\r", "%0D").replace("\n", "%0A")
    text = text.replace("%", "%%")
    stripped = text.rstrip("\\")
    text = stripped + (len(text) - len(stripped)) * 2 * "\\"
    return f'"{text}"'


def launch_script(program, args, newline="\r\n"):
    line = f'    start "" "{program.replace("%", "%%")}"  ' + " ".join(quote(a, url=i == 0) for i, a in enumerate(args))
    return newline.join(["", "    @echo off", line])


ARGS = [
    'https://example.test/a b?x=1&y=%41^(z)&q="quoted"',
    "--remote-debugging-port=9528",
    r"--user-data-dir=C:\Google\Chrome profile (2)\\",
    "--force-device-scale-factor=1.25",
    r"trailing\\\\",
    "100% & 50%%",
    "中文 ^^ !bang!",
]


@pytest.fixture
def recorder(monkeypatch):
    """A program that records its arguments, in a folder that any user can use (for runs as another
    user; pytest's own temporary folders are private to root)."""
    folder = tempfile.mkdtemp(prefix="robokit-launch-")
    os.chmod(folder, 0o777)
    out = os.path.join(folder, "argv.json")
    monkeypatch.setenv("ARGV_OUT", out)

    def started(name="recorder"):
        return executable(pathlib.Path(folder, name), RECORDER), pathlib.Path(out)

    yield started
    shutil.rmtree(folder)


def assert_refused(path, why, out):
    """Run refuses the script for `why`, and the program it names never runs."""
    with pytest.raises(ValueError, match=why):
        client.Dispatch("WScript.Shell").Run(f'"{path}"', 1, True)
    time.sleep(0.2)
    assert not out.exists()


def wait_for_file(path, timeout=10):
    deadline = time.monotonic() + timeout
    while not path.exists():
        assert time.monotonic() < deadline, f"the program did not start: no {path}"
        time.sleep(0.02)
    return json.loads(path.read_text())


@pytest.mark.parametrize("newline", ["\r\n", "\n"], ids=["CRLF", "LF"])
def test_run_starts_the_program_with_the_arguments_byte_for_byte(recorder, tmp_path, newline):
    program, out = recorder()
    script = tmp_path / "start_chrome.bat"
    script.write_text(launch_script(str(program), ARGS, newline), newline="")
    shell = client.Dispatch("WScript.Shell")
    assert shell.Run(f'"{script}"', 1, True) == 0
    seen = wait_for_file(out)
    expected = [ARGS[0].replace('"', "%22")] + ARGS[1:]
    assert [bytes.fromhex(a) for a in seen["argv"]] == [os.fsencode(a) for a in expected]
    # Detached: a session of its own, and none of our streams.
    assert seen["session"] != os.getsid(0)
    assert seen["stdin"] == "/dev/null"


def test_a_browser_started_as_root_gets_no_sandbox_and_nothing_else_does(recorder, tmp_path):
    shell = client.Dispatch("WScript.Shell")
    script = tmp_path / "start_chrome.bat"
    for name, flagged in [("chromium", os.geteuid() == 0), ("recorder", False)]:
        program, out = recorder(name)
        script.write_text(launch_script(str(program), ["http://localhost/"]))
        shell.Run(f'"{script}"', 1, True)
        argv = [bytes.fromhex(a).decode() for a in wait_for_file(out)["argv"]]
        assert argv == (["--no-sandbox"] if flagged else []) + ["http://localhost/"]
        out.unlink()


def test_a_browser_started_by_another_user_gets_no_sandbox_flag(recorder):
    if os.geteuid() != 0:
        pytest.fail("this test switches to another user and has to run as root")
    program, out = recorder("chromium")
    script = program.parent / "start_chrome.bat"
    script.write_text(launch_script(str(program), ["http://localhost/"]))
    script.chmod(0o644)
    # The module loads while still root (the interpreter lives in root's private folder).
    runner = ("import os; from robokit.winshim.win32com import client; os.setgid(65534); os.setuid(65534); "
              f"client.Dispatch('WScript.Shell').Run({str(script)!r}, 1, True)")
    subprocess.run([sys.executable, "-c", runner], check=True, timeout=30)
    assert [bytes.fromhex(a).decode() for a in wait_for_file(out)["argv"]] == ["http://localhost/"]


@pytest.mark.parametrize("script, why", [
    ('\r\n    @echo off\r\n    del /q C:\\\r\n    start "" "{p}"  "a"', "line 3 is neither blank"),
    ('start "" "{p}" unquoted', "not quoted"),
    ('start "" "{p}"  "100%"', "single percent"),
    ('start "" "{p}"  "%PATH%"', "single percent"),
    ('start "" "{p}"  "odd\\"', "odd run of backslashes"),
    ('start "" "{p}"  "a"\r\nstart "" "{p}"  "b"', "second start line"),
    ('start "title" "{p}"  "a"', 'start "" "program"'),
    ('start "" "{p}"  "a""b"', "lacks a blank"),
    ('start "" "{p}"  "unclosed', "unclosed quote"),
    ("\r\n    @echo off\r\n", "no start line"),
    ('start "" "{p}" && calc', "not quoted"),
])
def test_any_other_script_is_refused_and_nothing_runs(recorder, tmp_path, script, why):
    program, out = recorder()
    path = tmp_path / "start_chrome.bat"
    path.write_text(script.format(p=program), newline="")
    assert_refused(path, why, out)


def test_run_refuses_a_command_that_is_no_script_and_reports_a_missing_program(tmp_path):
    shell = client.Dispatch("WScript.Shell")
    with pytest.raises(ValueError, match=r"\.bat script"):
        shell.Run("calc.exe", 1, True)
    script = tmp_path / "start_chrome.bat"
    script.write_text(launch_script(str(tmp_path / "missing"), ["x"]))
    with pytest.raises(FileNotFoundError):
        shell.Run(f'"{script}"', 1, True)
    with pytest.raises(FileNotFoundError):
        shell.Run(f'"{tmp_path / "absent.bat"}"', 1, True)


def test_dispatch_offers_only_the_shell():
    assert client.Dispatch("wscript.shell") is not None
    with pytest.raises(NotImplementedError, match="WScript.Shell"):
        client.Dispatch("Excel.Application")


def test_a_script_line_holding_nul_is_refused(tmp_path, monkeypatch):
    out = tmp_path / "argv.json"
    program = executable(tmp_path / "chrome", RECORDER)
    monkeypatch.setenv("ARGV_OUT", str(out))
    script = tmp_path / "launch.bat"
    script.write_text(f'@echo off\nstart "" "{program}\0 --evil" "--flag"\n', newline="")
    with pytest.raises(ValueError, match="line 2 holds a NUL character"):
        client.Dispatch("WScript.Shell").Run(f'"{script}"')
    assert not out.exists()


def plant(kind, path, script):
    """What someone who can write the script's folder may leave at its name."""
    if kind == "symlink":
        real = path.with_name("real.bat")
        real.write_text(script)
        path.symlink_to(real)
    elif kind.startswith("fifo"):
        os.mkfifo(path)
        if kind == "fifo answering":
            def answer():
                try:
                    with open(path, "w") as fifo:  # blocks until someone opens it to read
                        fifo.write(script)
                except BrokenPipeError:
                    pass  # the reader went without reading
            threading.Thread(target=answer, daemon=True).start()
            time.sleep(0.1)
    else:
        path.write_text(script)
        if kind == "world-writable":
            path.chmod(0o666)
        elif kind == "group-writable":
            path.chmod(0o664)
        else:
            if os.geteuid() != 0:
                pytest.fail("this test hands a file to another user and has to run as root")
            os.chown(path, 65534, 65534)


@pytest.mark.parametrize("kind, why", [
    ("symlink", "symbolic link"),
    ("fifo without writer", "not a regular file"),
    ("fifo answering", "not a regular file"),
    ("world-writable", "others than its owner may change"),
    ("group-writable", "others than its owner may change"),
    ("another user's", "belongs to another user"),
])
def test_a_script_that_anyone_else_could_have_changed_is_refused_without_waiting(recorder, tmp_path, kind, why):
    program, out = recorder()
    path = tmp_path / "start_chrome.bat"
    plant(kind, path, launch_script(str(program), ["http://localhost/"]))
    assert_refused(path, why, out)


@pytest.mark.parametrize("call, error, words", [
    (lambda: client.Dispatch("WScript.Shell").Run(None), TypeError, "Run() argument 'Command' must be str, not NoneType"),
    (lambda: client.Dispatch("WScript.Shell").Run(b"x.bat"), TypeError, "must be str, not bytes"),
    (lambda: client.Dispatch("WScript.Shell").Run("\ud800.bat"), UnicodeEncodeError, "argument 'Command' of Run"),
    (lambda: client.Dispatch(None), TypeError, "Dispatch() argument 'progID' must be str, not NoneType"),
    (lambda: client.Dispatch("WScript.\udc80"), UnicodeEncodeError, "argument 'progID' of Dispatch"),
])
def test_arguments_of_the_wrong_type_or_unencodable_text_raise_what_python_would(call, error, words):
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)


def test_a_script_name_that_is_not_utf8_is_run_as_the_file_system_names_it(recorder, tmp_path):
    program, out = recorder()
    folder = os.path.join(os.fsencode(tmp_path), b"\xff")
    os.mkdir(folder)
    with open(os.path.join(folder, b"start_chrome.bat"), "w") as script:
        script.write(launch_script(str(program), ["http://localhost/"]))
    # What os.listdir gives for the folder's name: a lone surrogate.
    path = os.path.join(str(tmp_path), os.fsdecode(b"\xff"), "start_chrome.bat")
    client.Dispatch("WScript.Shell").Run(f'"{path}"', 1, True)
    assert [bytes.fromhex(a).decode() for a in wait_for_file(out)["argv"]] == ["http://localhost/"]
