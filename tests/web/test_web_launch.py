"""Web: the object, Chrome's argument list, the launch script, and real launches whose browser
command line is read back from /proc."""
import inspect
import os
import pathlib
import tempfile
import threading
import time
import types

import pytest

from robokit import web
from support.processes import within
from support.browser import PageServer
from support.launch import (CHROMIUM_BINARY, browser_argv, browser_pids, launched, own_network,  # noqa: F401
                            robot_home)

PAGES = pathlib.Path(__file__).parent / "pages"
SANDBOX = ["--no-sandbox"] if os.geteuid() == 0 else []
DEFAULT_FLAGS = ["--force-device-scale-factor=1.0", "--start-maximized", "--disable-download-prompt",
                 "--allow-multiple-downloads"]


# ---- the module and the object ----

def test_the_module_defines_buttons_before_the_windows_and_web_last():
    names = list(vars(web))
    assert names.index("Keys") < names.index("Buttons") < names.index("WebBrowser") < names.index("Web")
    assert web.Buttons.__bases__ == (web.Keys,) and vars(web.Buttons).keys() <= {"__module__", "__qualname__", "__doc__"}
    assert web.Buttons.ENTER == web.Keys.ENTER and web.Buttons.__doc__ is None
    assert web.Web.__bases__ == (object,) and web.Web.__doc__ is None and web.MIXED_SCRIPT_HOST is None
    assert str(inspect.signature(web.Web.create)) == (
        "(self, url, window_scale=1.0, maximized=True, ignore_certificate_errors=False, "
        "disable_download_prompt=True, allow_multiple_downloads=True, "
        "automation_download: Optional[Dict[str, str]] = None) -> robokit.web.WebBrowser")
    assert web.Web.create.__doc__.startswith("\n        通过bat的形式启动chrome浏览器\n")


def test_a_new_object_has_the_default_folders_and_no_connection(home):
    (home / ".rpa").mkdir()
    w = web.Web()
    assert list(vars(w)) == ["user_data_dir", "download_dir", "implicitly_wait", "_Web__driver"]
    assert w.user_data_dir == pathlib.Path("C:\\Google\\Chrome")
    assert w.download_dir == home / ".rpa" / "Downloads" and w.download_dir.is_dir()
    assert w.implicitly_wait == 0 and w._Web__driver is None
    assert not pathlib.Path("C:\\Google\\Chrome").exists()


def test_folders_given_as_text_become_paths(home, tmp_path):
    w = web.Web(str(tmp_path / "profile"), str(tmp_path / "downloads"), "2")
    assert w.user_data_dir == tmp_path / "profile" and not w.user_data_dir.exists()
    assert isinstance(w.download_dir, pathlib.Path) and w.download_dir.is_dir()
    assert w.implicitly_wait == "2"


@pytest.mark.parametrize("where", [None, "a/b"])
def test_a_download_folder_whose_parent_is_missing_is_not_made(home, where):
    with pytest.raises(FileNotFoundError):
        web.Web(download_dir=where and home / where)


# ---- the argument list ----

@pytest.mark.parametrize("options, flags, warned", [
    ({}, DEFAULT_FLAGS, None),
    ({"window_scale": 2}, ["--force-device-scale-factor=2"] + DEFAULT_FLAGS[1:], None),
    ({"window_scale": 1.25, "maximized": False, "disable_download_prompt": False, "allow_multiple_downloads": 0},
     ["--force-device-scale-factor=1.25"], None),
    ({"ignore_certificate_errors": True},
     DEFAULT_FLAGS[:1] + ["--ignore-certificate-errors"] + DEFAULT_FLAGS[1:], None),
    ({"window_scale": 0, "ignore_certificate_errors": "yes"}, ["--ignore-certificate-errors"] + DEFAULT_FLAGS[1:], "0"),
    ({"window_scale": -1}, DEFAULT_FLAGS[1:], "-1"),
    ({"window_scale": 2.5, "maximized": None}, DEFAULT_FLAGS[2:], "2.5"),
])
def test_browser_config_orders_the_flags(home, tmp_path, logged, options, flags, warned):
    w = web.Web(tmp_path / "p", tmp_path)
    url = "http://127.0.0.1/a b?c=%20&d=^"
    assert w._browser_config(url, **options) == [url, "--remote-debugging-port=9528",
                                                 f"--user-data-dir={tmp_path / 'p'}"] + flags
    warnings = [m for level, m in logged if level == "WARNING"]
    assert warnings == ([f"window_scale={warned}没起作用，值的范围必须在(0, 2]之间"] if warned else [])


def test_a_scale_that_is_no_number_fails_the_comparison(home, tmp_path):
    with pytest.raises(TypeError):
        web.Web(tmp_path, tmp_path)._browser_config("u", window_scale="2")


# ---- the launch script and the steps of create, without a browser ----

class StubDriver:
    current_window_handle = "CDwindow-1"


class Offline(web.Web):
    """Attaches a stand-in connection: these tests look at what comes before the attach."""

    def _get_driver(self):
        return StubDriver()


class Shell:
    """Stands in for win32com.client: keeps every Run with the script's bytes and the profile's
    preferences file at that moment."""

    def __init__(self):
        self.runs = []
        self.pauses = []

    def Dispatch(self, prog_id):
        assert prog_id == "WScript.Shell"
        return self

    def Run(self, command, style, wait):
        script = pathlib.Path(command.strip('"'))
        self.runs.append({"command": command, "style": style, "wait": wait, "script": script.read_bytes(),
                          "preferences": read_preferences(self.profile)})
        return 0


def read_preferences(profile):
    path = pathlib.Path(profile, "Default", "Preferences")
    return path.read_text(encoding="utf-8") if path.exists() else None


@pytest.fixture
def shell(robot_home, monkeypatch, tmp_path):
    shell = Shell()
    shell.profile = tmp_path / "profile"
    monkeypatch.setattr(web, "wincl", shell)
    monkeypatch.setattr(web, "time", types.SimpleNamespace(sleep=shell.pauses.append, time=time.time))
    return shell


def profile_with_preferences(folder, document):
    (folder / "Default").mkdir(parents=True)
    (folder / "Default" / "Preferences").write_text(document, encoding="utf-8")
    return folder


def script_path():
    import tempfile
    return pathlib.Path(tempfile.gettempdir(), f"robokit-{os.geteuid()}", "start_chrome.bat")


def test_the_launch_script_quotes_every_argument_for_the_command_interpreter(shell, tmp_path, logged):
    profile = tmp_path / "p dir & 100% ^ (x) \\"
    shell.profile = profile
    url = 'http://127.0.0.1/a b?x=1&y=100%&q="z"\r\n^!'
    page = Offline(profile).create(url, window_scale=1.25, ignore_certificate_errors=True)
    [run] = shell.runs
    assert run["command"] == f'"{script_path()}"' and run["style"] == 1 and run["wait"] is True
    # Percent signs doubled, and the folder's closing backslash too.
    profile_text = str(profile).replace("%", "%%") + "\\"
    assert run["script"] == (
        '\r\n    @echo off\r\n    start "" "' + CHROMIUM_BINARY + '"  '
        '"http://127.0.0.1/a b?x=1&y=100%%&q=%%22z%%22%%0D%%0A^!" "--remote-debugging-port=9528" '
        f'"--user-data-dir={profile_text}" "--force-device-scale-factor=1.25" "--ignore-certificate-errors" '
        '"--start-maximized" "--disable-download-prompt" "--allow-multiple-downloads"').encode()
    assert script_path().read_bytes() == run["script"]
    assert shell.pauses == [3]
    assert str(page) == "WebBrowser(handle=CDwindow-1)" and isinstance(page, web.WebBrowser)
    assert [m for level, m in logged if level == "INFO"] == ["启动chrome浏览器"]
    # A new profile has no preferences file: one logged read failure, and no file written.
    assert [m for level, m in logged if level == "ERROR"] == [
        f"读取{profile / 'Default/Preferences'}文件失败，[Errno 2] No such file or directory: "
        f"{str(profile / 'Default/Preferences')!r}"]
    assert run["preferences"] is None


def test_a_second_launch_replaces_the_script_and_the_connection(shell, tmp_path):
    w = Offline(shell.profile)
    w.create("http://127.0.0.1/first")
    first = w._Web__driver
    w.create("http://127.0.0.1/second")
    assert w._Web__driver is not first
    assert b'"http://127.0.0.1/second"' in script_path().read_bytes()
    assert b"first" not in script_path().read_bytes()


@pytest.mark.parametrize("url, profile", [
    ("--gpu-launcher=x", "profile"),
    ("-x", "profile"),
    # The browser trims blanks (tabs and Unicode spaces too) around an argument before it
    # looks for a switch.
    (" --gpu-launcher=x", "profile"),
    ("\t\u3000-x", "profile"),
    ("http://127.0.0.1/", 'p" "--gpu-launcher=x'),
    ("http://127.0.0.1/", "p\n--gpu-launcher=x"),
])
def test_a_url_that_is_a_switch_or_a_folder_that_cannot_be_quoted_is_refused(shell, tmp_path, url, profile):
    folder = profile_with_preferences(tmp_path / profile, '{"profile": {"exit_type": "Crashed"}}')
    with pytest.raises(ValueError):
        Offline(folder).create(url)
    assert not script_path().exists() and shell.runs == []
    assert read_preferences(folder) == '{"profile": {"exit_type": "Crashed"}}'


def test_without_a_registered_chrome_nothing_is_written(shell, tmp_path, monkeypatch, logged):
    monkeypatch.delenv("ROBOKIT_CHROME")
    monkeypatch.setenv("PATH", str(tmp_path))
    folder = profile_with_preferences(tmp_path / "profile", '{"profile": {"exit_type": "Crashed"}}')
    with pytest.raises(Exception) as raised:
        Offline(folder).create("http://127.0.0.1/")
    assert type(raised.value) is Exception and str(raised.value) == "未能找到 Chrome 安装路径。"
    assert isinstance(raised.value.__context__, FileNotFoundError)
    assert not script_path().exists() and shell.runs == []
    assert read_preferences(folder) == '{"profile": {"exit_type": "Crashed"}}'
    assert logged == [("INFO", "启动chrome浏览器")]


PROFILE_DOCUMENT = '{"profile": {"content_settings": {"exceptions": {}}, "exit_type": "Crashed"}}'


@pytest.mark.parametrize("automation_download", [None, {}])
def test_preferences_are_edited_on_every_launch_and_downloads_only_when_asked(shell, tmp_path, automation_download):
    calls = []

    class Recording(Offline):
        def _preference(self):
            calls.append("_preference")
            return super()._preference()

        def _set_automatic_download(self, *args, **kwargs):
            calls.append("_set_automatic_download")

    shell.profile = profile_with_preferences(tmp_path / "profile", PROFILE_DOCUMENT)
    w = Recording(shell.profile, tmp_path / "downloads")
    w.create("http://127.0.0.1/", automation_download=automation_download)
    w.create("http://127.0.0.1/", automation_download=automation_download)
    assert calls == ["_preference", "_preference"]
    assert '"exit_type": "Normal"' in shell.runs[0]["preferences"]


def test_the_download_grant_is_written_before_the_script_runs(shell, tmp_path):
    import json
    shell.profile = profile_with_preferences(tmp_path / "profile", PROFILE_DOCUMENT)
    Offline(shell.profile, tmp_path / "downloads").create(
        "http://127.0.0.1/", automation_download={"scheme": "https", "domain": "files.example"})
    document = json.loads(shell.runs[0]["preferences"])
    assert document["profile"]["exit_type"] == "Normal"
    assert document["download"] == {"default_directory": str(tmp_path / "downloads"), "prompt_for_download": False}
    assert list(document["profile"]["content_settings"]["exceptions"]["automatic_downloads"]) == [
        "https://files.example:443,*"]


@pytest.mark.parametrize("automation_download", [
    [("scheme", "http"), ("domain", "d")],
    {"scheme": "http", "domain": "d", "host": "h"},
    {"domain": "d"},
])
def test_a_download_grant_that_does_not_fit_fails_before_the_script(shell, tmp_path, automation_download):
    shell.profile = profile_with_preferences(tmp_path / "profile", PROFILE_DOCUMENT)
    with pytest.raises(TypeError) as raised:
        Offline(shell.profile, tmp_path / "downloads").create("http://127.0.0.1/",
                                                              automation_download=automation_download)
    if isinstance(automation_download, list):
        # The interpreter's own words for f(**[...]).
        assert str(raised.value) == ("robokit.web.Web._set_automatic_download() argument after ** must be a "
                                     "mapping, not list")
    assert '"exit_type": "Normal"' in read_preferences(shell.profile)
    assert not script_path().exists() and shell.runs == []


# ---- the script where nobody else can put anything ----

# A program standing in for the browser: writes its arguments to $ARGV_OUT.
RECORDER = """#!/bin/sh
printf '%s\\n' "$@" > "$ARGV_OUT.tmp" && mv "$ARGV_OUT.tmp" "$ARGV_OUT"
"""
PLANTED = '\r\n    @echo off\r\n    start "" "/bin/sh"  "-c" "touch planted-ran"'


@pytest.fixture
def real_shell(robot_home, monkeypatch, tmp_path):
    """The stand-in shell runs the script for real; the browser is a program that records its
    arguments. Returns the file the program writes."""
    program = tmp_path / "browser"
    program.write_text(RECORDER)
    program.chmod(0o755)
    out = tmp_path / "argv.txt"
    monkeypatch.setenv("ROBOKIT_CHROME", str(program))
    monkeypatch.setenv("ARGV_OUT", str(out))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(web, "time", types.SimpleNamespace(sleep=lambda s: None, time=time.time))
    return out


def create_within(seconds, *args, **kwargs):
    """create in a thread of its own, so that a launch that hangs fails the test instead."""
    return within(seconds, lambda: Offline(*args).create(**kwargs), "create hangs")


def recorded(out, timeout=10):
    deadline = time.monotonic() + timeout
    while not out.exists():
        assert time.monotonic() < deadline, "the browser did not start"
        time.sleep(0.02)
    return out.read_text().splitlines()


def plant_fifo(path, answer=None):
    """A FIFO at path; with an answer, a planter keeps writing it to whoever opens it to read."""
    os.mkfifo(path)
    if answer is None:
        return
    def serve():
        for _ in range(3):
            with open(path, "w") as fifo:
                fifo.write(answer)
    threading.Thread(target=serve, daemon=True).start()


@pytest.mark.parametrize("plant", ["symlink", "fifo without reader", "fifo answering", "world-writable file"])
def test_what_others_plant_in_the_temporary_folder_is_never_used(real_shell, tmp_path, plant):
    shared = pathlib.Path(tempfile.gettempdir(), "start_chrome.bat")
    victim = tmp_path / "victim.txt"
    victim.write_text("the robot user's own file")
    if plant == "symlink":
        shared.symlink_to(victim)
    elif plant.startswith("fifo"):
        plant_fifo(shared, PLANTED if plant == "fifo answering" else None)
    else:
        shared.write_text(PLANTED, newline="")
        shared.chmod(0o666)
    create_within(20, tmp_path / "profile", url="http://127.0.0.1/page")
    assert recorded(real_shell)[0] == "http://127.0.0.1/page"
    assert victim.read_text() == "the robot user's own file"
    assert not (tmp_path / "planted-ran").exists()
    folder = script_path().parent
    assert folder.stat().st_mode & 0o777 == 0o700 and script_path().stat().st_mode & 0o777 == 0o600


@pytest.mark.parametrize("plant", ["symlink", "fifo"])
def test_an_entry_at_the_scripts_own_name_is_replaced_never_followed(real_shell, tmp_path, plant):
    victim = tmp_path / "victim.txt"
    victim.write_text("the robot user's own file")
    script_path().parent.mkdir(mode=0o700)
    if plant == "symlink":
        script_path().symlink_to(victim)
    else:
        os.mkfifo(script_path())
    create_within(20, tmp_path / "profile", url="http://127.0.0.1/page")
    assert recorded(real_shell)[0] == "http://127.0.0.1/page"
    assert victim.read_text() == "the robot user's own file" and script_path().is_file()


def others_folder(folder, tmp_path):
    if os.geteuid() != 0:
        pytest.fail("this test hands a folder to another user and has to run as root")
    folder.mkdir(mode=0o700)
    os.chown(folder, 65534, 65534)


@pytest.mark.parametrize("plant", [
    lambda folder, tmp_path: folder.symlink_to(tmp_path),
    lambda folder, tmp_path: os.mkfifo(folder),
    lambda folder, tmp_path: (folder.mkdir(), folder.chmod(0o777)),
    others_folder,
], ids=["symlink", "fifo", "world-writable", "another user's"])
def test_a_script_folder_that_is_not_private_is_refused(real_shell, tmp_path, plant):
    plant(script_path().parent, tmp_path)
    with pytest.raises(OSError) as raised:
        create_within(20, tmp_path / "profile", url="http://127.0.0.1/page")
    assert isinstance(raised.value, (PermissionError, NotADirectoryError)) or raised.value.errno == 40  # ELOOP
    time.sleep(0.2)
    assert not real_shell.exists() and not (tmp_path / "start_chrome.bat").exists()


@pytest.mark.parametrize("field", ["url", "user_data_dir"])
def test_a_lone_surrogate_in_the_url_or_profile_raises_the_codecs_error_naming_it(shell, tmp_path, field):
    kwargs = {"url": "http://127.0.0.1/a", "user_data_dir": tmp_path / "profile"}
    kwargs[field] = f"{kwargs[field]}\udc80"
    with pytest.raises(UnicodeEncodeError, match=f"surrogates not allowed.*'{field}'"):
        Offline(kwargs["user_data_dir"]).create(kwargs["url"])
    assert not script_path().exists() and shell.runs == []


# ---- real launches ----

@pytest.fixture
def site(own_network):
    server = PageServer(str(PAGES))
    yield server
    server.stop()


def test_create_starts_chrome_on_the_url_with_exactly_the_default_arguments(launched, site, tmp_path):
    profile = tmp_path / "p dir"
    w = launched.web(web.Web, profile)
    url = site.url("one.html")
    page = w.create(url)
    assert isinstance(page, web.WebBrowser) and page.get_url() == url and page.get_title() == "Page One"
    assert browser_argv(profile) == [CHROMIUM_BINARY] + SANDBOX + [
        url, "--remote-debugging-port=9528", f"--user-data-dir={profile}"] + DEFAULT_FLAGS


def test_hostile_characters_reach_chrome_unchanged_and_a_second_create_reattaches(launched, site, tmp_path):
    profile = tmp_path / "p dir & 100% ^ (x) !y!"
    w = launched.web(web.Web, profile)
    url = site.url("two.html") + "?a=1&b=100%25&c=^ d&e=%41&f=%%"
    page = w.create(url, window_scale=1.25, maximized=False, ignore_certificate_errors=True)
    assert page.get_title() == "Page Two"
    assert browser_argv(profile) == [CHROMIUM_BINARY] + SANDBOX + [
        url, "--remote-debugging-port=9528", f"--user-data-dir={profile}", "--force-device-scale-factor=1.25",
        "--ignore-certificate-errors", "--disable-download-prompt", "--allow-multiple-downloads"]
    first = w._Web__driver
    # The running browser takes the second launch's page; the object attaches anew.
    second = w.create(site.url("one.html"))
    assert w._Web__driver is not first
    assert w.get(url=site.url("one.html"), timeout=10).get_title() == "Page One"
    assert second.get_title() in ("Page One", "Page Two")
    first.quit()


def test_close_all_closes_every_tab_and_the_browser_ends_with_them(launched, site, tmp_path):
    profile = tmp_path / "profile"
    w = launched.web(web.Web, profile)
    w.create(site.url("one.html"))
    driver = w._Web__driver
    for page in ["two.html", "lookup_first.html"]:
        driver.switch_to.new_window("tab")
        driver.get(site.url(page))
    assert len(w.get_all()) == 3
    [pid] = browser_pids(profile)
    assert w.close_all() is None
    deadline = time.monotonic() + 15
    while browser_pids(profile) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert browser_pids(profile) == [], "the browser still runs after its last window closed"
    w.quit()
