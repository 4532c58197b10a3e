"""Zip and unzip of files and folders: path list text, archive layout, failures and hostile members."""
import inspect
import os
import resource
import socket
import stat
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
    assert [k for k in vars(squashkit) if not k.startswith("__")] == ["os", "zipfile", "shutil", "stat", "zip", "unzip"]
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


def test_a_missing_path_that_is_not_utf8_is_named(tmp_path):
    missing = str(tmp_path / "n\udcffpe")
    with pytest.raises(FileNotFoundError) as err:
        zip(missing, str(tmp_path / "out.zip"))
    assert str(err.value) == "路径不存在: " + missing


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
    assert size(compress_level=None) < 100     # zipfile's own default level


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


def test_members_are_written_through_the_modules_open(tree, tmp_path, monkeypatch):
    """Builtins are looked up as a Python module's are: the module's own name first."""
    out = tmp_path / "out.zip"
    zip(f"{tree}/data/sub", str(out))
    opened = []

    def recording_open(file, mode="r", *args, **kwargs):
        opened.append((type(file), mode))
        return open(file, mode, *args, **kwargs)

    monkeypatch.setattr(squashkit, "open", recording_open, raising=False)
    unzip(str(out), str(tmp_path / "t"))
    assert opened == [(int, "wb")]
    assert (tmp_path / "t" / "sub" / "b.txt").read_text() == "b"


def test_unzip_overwrites(tree, tmp_path):
    out = tmp_path / "out.zip"
    zip(f"{tree}/data/sub", str(out))
    (tmp_path / "t" / "sub").mkdir(parents=True)
    (tmp_path / "t" / "sub" / "b.txt").write_text("old old old")
    unzip(zip_file_path=str(out), unzip_dir_path=str(tmp_path / "t"))
    assert (tmp_path / "t" / "sub" / "b.txt").read_text() == "b"


@pytest.mark.parametrize("name", ["none.zip", "n\udcffne.zip"])  # a file name that is not UTF-8
def test_unzip_missing_archive(tmp_path, name):
    missing = str(tmp_path / name)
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


# ---- special files, links and dates ----

@pytest.mark.parametrize("level", [10, -1, "5", 5.0, 2**70])
def test_invalid_compress_level_is_refused_before_anything_is_written(tree, tmp_path, level):
    out = tmp_path / "out.zip"
    with pytest.raises(ValueError) as err:
        zip(f"{tree}/data", str(out), level)
    assert str(err.value) == "压缩级别应为0到9的整数: " + repr(level)
    assert not out.exists()


def test_zip_archives_regular_files_only(tree, tmp_path):
    data = tree / "data"
    os.mkfifo(data / "fifo")                       # reading it would wait for a writer forever
    os.symlink("/dev/zero", data / "zero")         # would never end
    os.symlink(tmp_path / "nowhere", data / "dangling")
    os.symlink(data / "a.txt", data / "sub" / "to_a.txt")   # a link to a regular file is archived
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(data / "sock"))
    old = data / "sub" / "old.txt"
    old.write_text("from 1970")
    os.utime(old, (0, 0))
    out = tmp_path / "out.zip"
    try:
        done = zip_bounded(f'"{data}"', out)
    finally:
        sock.close()
    assert done.returncode == 0, done.stderr
    infos = {m.filename: m for m in members(out)}
    assert sorted(infos) == ["data/a.txt", "data/sub/b.txt", "data/sub/old.txt", "data/sub/to_a.txt"]
    assert infos["data/sub/old.txt"].date_time == (1980, 1, 1, 0, 0, 0)
    with zipfile.ZipFile(out) as zf:
        assert zf.read("data/sub/old.txt") == b"from 1970"
        assert zf.read("data/sub/to_a.txt") == b"a" * 1000


RUN = """
import sys
from robokit import squashkit
getattr(squashkit, sys.argv[1])(*sys.argv[2:])
"""


def run_bounded(function, *args):
    """squashkit.<function>(*args) in a child process: a call that would wait for ever fails the
    test after a while instead of hanging the run."""
    return subprocess.run([sys.executable, "-c", RUN, function, *map(str, args)], capture_output=True, text=True,
                          timeout=60)


def make_special(kind, path):
    """A FIFO, a character device with /dev/null's numbers, a link to /dev/zero or a socket at `path`."""
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "device":
        try:
            os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))
        except PermissionError:
            pytest.skip("making a device node needs CAP_MKNOD")
    elif kind == "zero link":
        os.symlink("/dev/zero", path)
    else:
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(str(path))
        sock.close()


def refused(done, path):
    return done.returncode == 1 and done.stderr.endswith(f"OSError: 不是普通文件: {path}\n")


@pytest.mark.parametrize("kind", ["fifo", "zero link"])
def test_zip_refuses_a_special_file_named_directly(tree, tmp_path, kind):
    special = tmp_path / "special"
    make_special(kind, special)
    out = tmp_path / "out.zip"
    done = run_bounded("zip", f'"{tree}/my file.txt" "{special}" "{tree}/data"', out)
    assert refused(done, special), done.stderr
    assert names(out) == ["my file.txt"]


def test_an_archive_path_that_is_a_fifo_is_refused(tree, tmp_path):
    # More than a pipe holds, so that writing the archive into the FIFO would wait for a reader.
    (tree / "data" / "big.bin").write_bytes(os.urandom(256 * 1024))
    fifo = tmp_path / "out.zip"
    os.mkfifo(fifo)
    assert refused(run_bounded("zip", f"{tree}/data", fifo), fifo)
    target = tmp_path / "target"
    assert refused(run_bounded("unzip", fifo, target), fifo)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and not target.exists()


@pytest.mark.parametrize("kind", ["fifo", "device", "socket"])
def test_unzip_replaces_what_is_no_regular_file(tmp_path, kind):
    target = tmp_path / "target"
    target.mkdir()
    make_special(kind, target / "report.txt")
    out = tmp_path / "in.zip"
    with zipfile.ZipFile(out, "w") as zf:
        zf.writestr("report.txt", "new report")
    done = run_bounded("unzip", out, target)
    assert done.returncode == 0, done.stderr
    assert stat.S_ISREG(os.lstat(target / "report.txt").st_mode)
    assert (target / "report.txt").read_text() == "new report"


def test_unzip_never_writes_through_a_link(tmp_path):
    outside = tmp_path / "outside"
    (outside / "dir").mkdir(parents=True)
    (outside / "victim.txt").write_text("victim")
    (outside / "shared.txt").write_text("shared")
    target = tmp_path / "target"
    target.mkdir()
    os.symlink("../outside/victim.txt", target / "report.txt")
    os.symlink("../outside/dir", target / "sub")
    os.symlink("../outside/dir", target / "folder")
    os.link(outside / "shared.txt", target / "hard.txt")
    out = tmp_path / "in.zip"
    with zipfile.ZipFile(out, "w") as zf:
        zf.writestr("report.txt", "new report")
        zf.writestr("sub/x.txt", "new x")
        zf.writestr("folder/", "")
        zf.writestr("hard.txt", "new hard")
    unzip(str(out), str(target))
    assert (outside / "victim.txt").read_text() == "victim"
    assert (outside / "shared.txt").read_text() == "shared"
    assert list((outside / "dir").iterdir()) == []
    for name in ("report.txt", "sub", "folder", "hard.txt"):
        assert not (target / name).is_symlink()
    assert (target / "report.txt").read_text() == "new report"
    assert (target / "sub" / "x.txt").read_text() == "new x"
    assert (target / "folder").is_dir() and (target / "hard.txt").read_text() == "new hard"


# ---- member names without the UTF-8 flag ----

def raw_named_archive(path, raw_names, flagged):
    """An archive whose names are the given bytes, written without the UTF-8 flag (zipfile flags
    every name it writes that is not ASCII, so ASCII stand-ins of the same length are patched),
    and members with the `flagged` names written by zipfile."""
    stand_ins = {}
    with zipfile.ZipFile(path, "w") as zf:
        for name in flagged:
            zf.writestr(name, "flagged")
        for i, raw in enumerate(raw_names):
            stand_in = (b"%d" % i).rjust(len(raw), b"#")
            stand_ins[stand_in] = raw
            zf.writestr(stand_in.decode(), raw.hex())
    data = path.read_bytes()
    for stand_in, raw in stand_ins.items():
        assert data.count(stand_in) == 2      # the local header and the central directory
        data = data.replace(stand_in, raw)
    path.write_bytes(data)


def test_unzip_names_of_an_archive_made_by_zip_r(tmp_path):
    src = tmp_path / "src"
    (src / "子目录").mkdir(parents=True)
    (src / "子目录" / "文件.txt").write_text("内容", encoding="utf-8")
    out = tmp_path / "made.zip"
    subprocess.run(["zip", "-qr", str(out), "子目录"], cwd=src, check=True)
    assert not any(m.flag_bits & 0x800 for m in members(out))    # names as bytes, no flag
    unzip(str(out), str(tmp_path / "target"))
    assert (tmp_path / "target" / "子目录" / "文件.txt").read_text(encoding="utf-8") == "内容"


def test_unzip_names_in_gbk_cp437_and_flagged(tmp_path):
    out = tmp_path / "names.zip"
    raw_names = ["报告/二〇二六年.txt".encode("gbk"), "数据表.csv".encode("gbk"), "caf\x82.txt".encode("latin-1")]
    raw_named_archive(out, raw_names, flagged=["ünï/çødé.txt"])
    unzip(str(out), str(tmp_path / "target"))
    found = sorted(str(p.relative_to(tmp_path / "target")) for p in (tmp_path / "target").rglob("*") if p.is_file())
    assert found == sorted(["报告/二〇二六年.txt", "数据表.csv", "café.txt", "ünï/çødé.txt"])
    assert (tmp_path / "target" / "数据表.csv").read_text() == raw_names[1].hex()
