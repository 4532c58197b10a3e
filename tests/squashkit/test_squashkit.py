"""Zip and unzip of files and folders: path list text, archive layout, failures and hostile members."""
import inspect
import os
import resource
import subprocess
import sys
import zipfile

import pytest

from robokit import squashkit
from robokit.squashkit import unzip, zip


@pytest.fixture
def tree(tmp_path):
    """src/my file.txt, and the folder src/data with a file, a subfolder file and an empty subfolder."""
    src = tmp_path / "src"
    (src / "data" / "sub").mkdir(parents=True)
    (src / "data" / "empty" / "deeper").mkdir(parents=True)
    (src / "my file.txt").write_text("hello")
    (src / "data" / "a.txt").write_text("a" * 1000)
    (src / "data" / "sub" / "b.txt").write_text("b")
    return src


def members(path):
    with zipfile.ZipFile(path) as zf:
        return zf.infolist()


def names(path):
    return [m.filename for m in members(path)]


def test_module_surface():
    assert [k for k in vars(squashkit) if not k.startswith("__")] == ["os", "zipfile", "zip", "unzip"]
    assert str(inspect.signature(zip)) == "(file_folder_path, zip_file_path, compress_level=5)"
    assert str(inspect.signature(unzip)) == "(zip_file_path, unzip_dir_path)"


def test_file_and_folder(tree, tmp_path):
    out = tmp_path / "out.zip"
    assert zip(f'"{tree}/my file.txt" "{tree}/data"', str(out)) is None
    infos = members(out)
    assert [m.filename for m in infos] == ["my file.txt", "data/a.txt", "data/sub/b.txt"]
    assert all(m.compress_type == zipfile.ZIP_DEFLATED for m in infos)
    with zipfile.ZipFile(out) as zf:
        assert zf.read("data/a.txt") == b"a" * 1000


@pytest.mark.parametrize("text", ["", "   ", '""', ' " "  "" \t'])
def test_no_path_given(tmp_path, text):
    out = tmp_path / "out.zip"
    with pytest.raises(ValueError, match="^未提供有效的文件或文件夹路径$"):
        zip(text, str(out))
    assert not out.exists()


def test_single_unquoted_path_and_keywords(tree, tmp_path):
    out = tmp_path / "out.zip"
    zip(file_folder_path=f"  {tree}/data/a.txt \n", zip_file_path=str(out), compress_level=9)
    assert names(out) == ["a.txt"]


def test_unquoted_paths_form_one_path(tree, tmp_path):
    out = tmp_path / "out.zip"
    both = f"{tree}/data/a.txt {tree}/data/sub/b.txt"
    with pytest.raises(FileNotFoundError) as err:
        zip(both, str(out))
    assert str(err.value) == "路径不存在: " + both
    assert names(out) == []


def test_missing_second_path_keeps_the_first(tree, tmp_path):
    out = tmp_path / "out.zip"
    with pytest.raises(FileNotFoundError, match="^路径不存在: .*nope$"):
        zip(f'"{tree}/data" "{tree}/nope"', str(out))
    assert names(out) == ["data/a.txt", "data/sub/b.txt"]


def test_existing_archive_is_replaced(tree, tmp_path):
    out = tmp_path / "out.zip"
    zip(f"{tree}/data", str(out))
    zip(f'"{tree}/my file.txt"', str(out))
    assert names(out) == ["my file.txt"]


@pytest.mark.parametrize(
    "given, expected",
    [
        ("data" + os.sep, ["a.txt", "sub/b.txt"]),  # a trailing separator is its own parent
        ("data/empty", []),
        ("data", ["data/a.txt", "data/sub/b.txt"]),  # one relative part: the working folder is the parent
    ],
)
def test_member_names_relative_to_the_parent(tree, tmp_path, monkeypatch, given, expected):
    monkeypatch.chdir(tree)
    out = tmp_path / "out.zip"
    zip(given, str(out))
    assert names(out) == expected


def test_same_name_twice_gives_two_members(tree, tmp_path):
    (tree / "data" / "sub" / "my file.txt").write_text("other")
    out = tmp_path / "out.zip"
    with pytest.warns(UserWarning, match="Duplicate name"):  # zipfile's own warning
        zip(f'"{tree}/my file.txt" "{tree}/data/sub/my file.txt"', str(out))
    assert names(out) == ["my file.txt", "my file.txt"]


def test_compress_level(tree, tmp_path):
    def size(**level):
        out = tmp_path / "out.zip"
        zip(f"{tree}/data/a.txt", str(out), **level)
        return members(out)[0].compress_size

    assert size(compress_level=0) >= 1000
    assert size(compress_level=9) < 100
    assert size() == size(compress_level=5)


def test_bad_archive_folder_passes_through(tree, tmp_path):
    with pytest.raises(FileNotFoundError):
        zip(f"{tree}/data", str(tmp_path / "missing" / "out.zip"))


# Without the guard the archive would be copied into itself until the disk is full: the zip runs
# in a child process with a file-size limit, so a regression fails here instead.
ZIP_INTO_ITSELF = """
import sys
from robokit.squashkit import zip
zip(sys.argv[1], sys.argv[2])
"""


def zip_bounded(paths, out):
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (20 * 1024 * 1024, 20 * 1024 * 1024))

    return subprocess.run([sys.executable, "-c", ZIP_INTO_ITSELF, paths, str(out)], preexec_fn=limit,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("archive", ["data/report.zip", "data/sub/report.zip"])
def test_folder_zipped_into_an_archive_inside_it(tree, archive):
    (tree / "data" / "big.bin").write_bytes(os.urandom(256 * 1024))
    out = tree / archive
    done = zip_bounded(f"{tree}/data", out)
    assert done.returncode == 0, done.stderr
    assert sorted(names(out)) == ["data/a.txt", "data/big.bin", "data/sub/b.txt"]
    assert out.stat().st_size < 300 * 1024


def test_archive_named_directly_or_through_a_link_is_skipped(tree):
    out = tree / "data" / "report.zip"
    os.symlink(out, tree / "data" / "sub" / "link.zip")
    done = zip_bounded(f'"{tree}/data" "{tree}/data/./report.zip" "{tree}/my file.txt"', out)
    assert done.returncode == 0, done.stderr
    assert names(out) == ["data/a.txt", "data/sub/b.txt", "my file.txt"]


def test_round_trip(tree, tmp_path):
    out = tmp_path / "out.zip"
    zip(f"{tree}/data", str(out))
    target = tmp_path / "new" / "target"
    assert unzip(str(out), str(target)) is None
    found = sorted(str(p.relative_to(target)) for p in target.rglob("*"))
    assert found == ["data", "data/a.txt", "data/sub", "data/sub/b.txt"]
    assert (target / "data" / "a.txt").read_text() == "a" * 1000


def test_unzip_of_an_archive_without_members_makes_the_target(tree, tmp_path):
    out = tmp_path / "out.zip"
    zip(f"{tree}/data/empty", str(out))
    target = tmp_path / "new" / "target"
    unzip(str(out), str(target))
    assert target.is_dir() and list(target.iterdir()) == []


def test_unzip_overwrites(tree, tmp_path):
    out = tmp_path / "out.zip"
    zip(f"{tree}/data/sub", str(out))
    (tmp_path / "t" / "sub").mkdir(parents=True)
    (tmp_path / "t" / "sub" / "b.txt").write_text("old old old")
    unzip(zip_file_path=str(out), unzip_dir_path=str(tmp_path / "t"))
    assert (tmp_path / "t" / "sub" / "b.txt").read_text() == "b"


def test_unzip_missing_archive(tmp_path):
    missing = str(tmp_path / "none.zip")
    with pytest.raises(FileNotFoundError) as err:
        unzip(missing, str(tmp_path / "target"))
    assert str(err.value) == "压缩文件不存在: " + missing
    assert not (tmp_path / "target").exists()


def test_hostile_members_stay_beneath_the_target(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    out = outside / "evil.zip"
    hostile = {
        "../evil.txt": "evil.txt",
        "/abs.txt": "abs.txt",
        "a/../../../up.txt": "a/up.txt",
        "./dot/./x.txt": "dot/x.txt",
        "//server/share/unc.txt": "server/share/unc.txt",
        "../../../../../../../../tmp/deep.txt": "tmp/deep.txt",
    }
    with zipfile.ZipFile(out, "w") as zf:
        for name in hostile:
            zf.writestr(zipfile.ZipInfo(name), name)
    before = sorted(p for p in tmp_path.rglob("*"))
    target = outside / "target"
    unzip(str(out), str(target))
    for name, where in hostile.items():
        assert (target / where).read_text() == name
    created = sorted(set(tmp_path.rglob("*")) - set(before))
    assert all(p == target or target in p.parents for p in created)
    assert not (tmp_path / "evil.txt").exists() and not os.path.exists("/abs.txt")


def test_unzip_of_something_that_is_not_an_archive(tmp_path):
    bad = tmp_path / "bad.zip"
    bad.write_text("not a zip")
    with pytest.raises(zipfile.BadZipFile):
        unzip(str(bad), str(tmp_path / "target"))


def test_archive_is_closed_when_extraction_fails(tree, tmp_path, monkeypatch):
    out = tmp_path / "out.zip"
    zip(f"{tree}/data", str(out))
    opened = []

    class Recording(zipfile.ZipFile):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            opened.append(self)

    monkeypatch.setattr(squashkit.zipfile, "ZipFile", Recording)
    (tmp_path / "target").write_text("a file, not a folder")
    with pytest.raises(OSError):
        unzip(str(out), str(tmp_path / "target"))
    assert len(opened) == 1 and opened[0].fp is None
