"""Web's edits of the profile's preferences file, read back as bytes and as JSON."""
import copy
import json
import os

import pytest

from robokit import web

STAMP_MIXED = {"last_modified": "13391591858694988", "setting": 1}
STAMP_DOWNLOADS = {"last_modified": "13388658503934803", "setting": 1}

# A profile's document as Chrome leaves it, shortened: keys the edits must keep where they are.
DOCUMENT = {
    "browser": {"window_placement": {"top": 1, "maximized": True}},
    "profile": {
        "content_settings": {"exceptions": {
            "cookies": {},
            "mixed_script": {"a.example,*": STAMP_MIXED, "b.example,*": STAMP_MIXED},
            "automatic_downloads": {"https://kept.example:443,*": {"last_modified": "1", "setting": 2}},
        }},
        "exit_type": "Crashed",
        "name": "人员 \"甲\"",
    },
    "download": {"directory_upgrade": True, "prompt_for_download": True},
    "extensions": [],
}


@pytest.fixture
def profile(home, tmp_path):
    """A `Web` whose profile holds DOCUMENT, written as Chrome writes it (compact); its download
    folder has a Chinese name."""
    folder = tmp_path / "profile"
    (folder / "Default").mkdir(parents=True)
    w = web.Web(folder, tmp_path / "下载")
    w.file = folder / "Default" / "Preferences"
    w.file.write_text(json.dumps(DOCUMENT, separators=(",", ":")), encoding="utf-8")
    return w


def written(document):
    return json.dumps(document, indent=2, ensure_ascii=False).encode()


def test_the_docstrings():
    assert web.Web._read_preference.__doc__ == "\n        读取浏览器 preference\n        :return: preference 字典\n        "
    assert web.Web._write_preference.__doc__ == (
        "\n        写浏览器 preference\n        :param preferences_dict: preference 字典\n        :return:\n        ")
    assert web.Web._preference.__doc__ == "\n        配置浏览器 preference\n        :return:\n        "
    assert web.Web._set_automatic_download.__doc__ is None


def test_preference_sets_its_keys_and_writes_everything_else_back_in_place(profile, monkeypatch, logged):
    monkeypatch.setattr(web, "MIXED_SCRIPT_HOST", "10.1.2.3")
    assert profile._preference() is None
    expected = copy.deepcopy(DOCUMENT)
    expected["profile"]["content_settings"]["exceptions"]["mixed_script"] = {"10.1.2.3,*": STAMP_MIXED}
    expected["profile"]["exit_type"] = "Normal"
    expected["download"]["prompt_for_download"] = False
    expected["download"]["default_directory"] = str(profile.download_dir)
    expected["download_bubble"] = {"partial_view_enabled": False}
    data = profile.file.read_bytes()
    assert data == written(expected)
    # Keys already there keep their place; new ones come last; characters are not escaped.
    assert list(json.loads(data)) == ["browser", "profile", "download", "extensions", "download_bubble"]
    assert list(json.loads(data)["download"]) == ["directory_upgrade", "prompt_for_download", "default_directory"]
    assert "下载".encode() in data and not data.endswith(b"\n") and b'\n  "profile": {\n    "content' in data
    assert logged == []


def test_without_a_mixed_content_host_the_profile_keeps_its_sites(profile):
    assert web.MIXED_SCRIPT_HOST is None
    profile._preference()
    document = json.loads(profile.file.read_text(encoding="utf-8"))
    assert document["profile"]["content_settings"] == DOCUMENT["profile"]["content_settings"]
    assert document["profile"]["exit_type"] == "Normal"
    # Nor does it need the content settings at all.
    profile.file.write_text('{"profile": {}}', encoding="utf-8")
    profile._preference()
    assert json.loads(profile.file.read_text(encoding="utf-8"))["profile"] == {"exit_type": "Normal"}


def test_a_missing_outer_key_raises_and_nothing_is_written(profile, monkeypatch):
    profile.file.write_text('{"profile": {"exit_type": "Crashed"}}', encoding="utf-8")
    before = profile.file.read_bytes()
    monkeypatch.setattr(web, "MIXED_SCRIPT_HOST", "10.1.2.3")
    with pytest.raises(KeyError, match="content_settings"):
        profile._preference()
    with pytest.raises(KeyError, match="content_settings"):
        profile._set_automatic_download("http", "d.example")
    assert profile.file.read_bytes() == before


@pytest.mark.parametrize("content, logs", [
    ("{}", False),
    (None, True),  # no file
    ("{not json", True),
    ("\ufeff{}", True),  # a byte-order mark is not skipped
    (b"\xff\xfe{}", True),  # not UTF-8
])
def test_a_document_that_is_empty_or_unreadable_is_left_alone(profile, logged, content, logs):
    if content is None:
        profile.file.unlink()
    elif isinstance(content, bytes):
        profile.file.write_bytes(content)
    else:
        profile.file.write_text(content, encoding="utf-8")
    before = profile.file.read_bytes() if profile.file.exists() else None
    assert profile._preference() is None
    assert profile._set_automatic_download("https", "d.example") is None
    assert (profile.file.read_bytes() if profile.file.exists() else None) == before
    errors = [m for level, m in logged if level == "ERROR"]
    assert len(errors) == (2 if logs else 0) and len(logged) == len(errors)
    assert all(m.startswith(f"读取{profile.file}文件失败，") for m in errors)


@pytest.mark.parametrize("scheme, port, key", [
    ("https", None, "https://d.example:443,*"),
    ("https", "", "https://d.example:443,*"),
    ("http", None, "http://d.example:80,*"),
    ("http", 0, "http://d.example:80,*"),
    ("http", 8080, "http://d.example:8080,*"),
])
def test_automatic_download_grants_one_site(profile, scheme, port, key):
    profile._set_automatic_download(scheme, "d.example", port)
    sites = json.loads(profile.file.read_text(encoding="utf-8"))["profile"]["content_settings"]["exceptions"][
        "automatic_downloads"]
    assert sites == {"https://kept.example:443,*": {"last_modified": "1", "setting": 2}, key: STAMP_DOWNLOADS}


def test_a_second_grant_replaces_its_own_entry_and_another_port_adds_one(profile):
    profile._set_automatic_download("https", "kept.example")
    profile._set_automatic_download(scheme="https", domain="kept.example", port=8443)
    document = json.loads(profile.file.read_text(encoding="utf-8"))
    assert document["profile"]["content_settings"]["exceptions"]["automatic_downloads"] == {
        "https://kept.example:443,*": STAMP_DOWNLOADS, "https://kept.example:8443,*": STAMP_DOWNLOADS}
    # Nothing but the grant changes.
    assert document["profile"]["exit_type"] == "Crashed" and "download_bubble" not in document


def test_a_grant_for_another_scheme_is_refused_before_the_file_is_read(profile):
    class Counting(web.Web):
        reads = 0

        def _read_preference(self):
            type(self).reads += 1
            return super()._read_preference()

    with pytest.raises(ValueError) as raised:
        Counting(profile.user_data_dir, profile.download_dir)._set_automatic_download("HTTP", "d.example")
    assert str(raised.value) == "网站协议只支持http、https,传入的是HTTP" and Counting.reads == 0


class OsWithFullDisk:
    """The module's os, except that replacing a file fails as on a full disk."""

    def __getattr__(self, name):
        return getattr(os, name)

    def replace(self, source, target):
        raise OSError(28, "No space left on device")


@pytest.mark.parametrize("how", ["text the encoding cannot hold", "no JSON form", "replace fails"])
def test_a_write_that_fails_leaves_the_earlier_file_whole(profile, monkeypatch, capsys, how):
    document = copy.deepcopy(DOCUMENT)
    if how == "text the encoding cannot hold":
        # A lone surrogate reads from JSON's \ud800 escape, and fails only as the text is encoded.
        document["profile"]["name"] = "\ud800"
        expected = "'utf-8' codec can't encode character '\\ud800'"
    elif how == "no JSON form":
        document["profile"]["name"] = object()
        expected = "Object of type object is not JSON serializable"
    else:
        monkeypatch.setattr(web, "os", OsWithFullDisk())
        expected = "[Errno 28] No space left on device"
    before = profile.file.read_bytes()
    assert profile._write_preference(document) is None
    assert profile.file.read_bytes() == before
    assert os.listdir(profile.file.parent) == ["Preferences"]
    out = capsys.readouterr().out
    assert out.startswith(f"写{profile.file}时出错：") and expected in out


def test_a_write_keeps_the_file_mode(profile):
    profile.file.chmod(0o640)
    profile._write_preference({"a": 1})
    assert profile.file.stat().st_mode & 0o777 == 0o640
    assert profile.file.read_bytes() == b'{\n  "a": 1\n}'


@pytest.mark.parametrize("hops", [1, 2])
def test_a_linked_preferences_file_is_written_through_the_link_whole(profile, monkeypatch, tmp_path, hops):
    """A profile whose Preferences is a link (to a file kept elsewhere, through a link to a link):
    the link stays, the file at its end gets the new document, and a failed write leaves it whole."""
    elsewhere = tmp_path / "kept"
    elsewhere.mkdir()
    target = elsewhere / "Preferences.json"
    target.write_bytes(profile.file.read_bytes())
    target.chmod(0o640)
    link = target
    for hop in range(hops):
        hop_link = elsewhere / f"hop{hop}" if hop < hops - 1 else profile.file
        if hop_link.exists() or hop_link.is_symlink():
            hop_link.unlink()
        hop_link.symlink_to(link)
        link = hop_link
    profile._write_preference({"a": 1})
    assert profile.file.is_symlink() and os.path.realpath(profile.file) == str(target)
    assert target.read_bytes() == b'{\n  "a": 1\n}' and target.stat().st_mode & 0o777 == 0o640
    monkeypatch.setattr(web, "os", OsWithFullDisk())
    profile._write_preference({"b": 2})
    assert target.read_bytes() == b'{\n  "a": 1\n}' and profile.file.is_symlink()
    assert sorted(os.listdir(elsewhere)) == sorted(["Preferences.json"] + [f"hop{h}" for h in range(hops - 1)])


def test_a_profile_folder_that_is_no_path_raises_unlogged(profile, logged):
    profile.user_data_dir = str(profile.user_data_dir)
    with pytest.raises(TypeError):
        profile._read_preference()
    assert logged == []
