"""The sample robot of the README, run end to end as a user runs it, on a machine without a
display: it starts its own Xvfb, openbox and Chrome, and must leave none of them running. The run
gets a private network namespace (port 9528 of its own) and this process becomes the subreaper of
whatever it starts, so that every program it leaves behind shows up as a child here."""
import ctypes
import ctypes.util
import os
import pathlib
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import time
import zipfile

import pytest

from support.netns import private_network

ROOT = pathlib.Path(__file__).resolve().parent.parent
SAMPLE = ROOT / "examples" / "sample_robot.py"
PR_SET_CHILD_SUBREAPER = 36
KEPT = ["INV-1001", "INV-1003", "INV-1005", "INV-1007"]


def _children():
    children = set()
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/children") as f:
                children.update(int(p) for p in f.read().split())
        except OSError:
            pass
    return children


def _alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def _name(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return "?"


# The sample's own Xvfb picks its display in the private network namespace, where every number
# looks free: its socket file would replace (and, when it ends, remove) the file of the test
# desktop's display in the shared /tmp/.X11-unix. A folder of its own keeps the two apart.
PRIVATE_X_SOCKETS = ["unshare", "-m", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$0" "$@"']


@pytest.fixture
def run_sample(home):
    """Runs the sample in a private network namespace without DISPLAY; gives (process, programs
    it left running)."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY")}
    before = _children()
    left = []

    def run(*, busy_port=False):
        try:
            network = private_network()
            network.__enter__()
        except OSError as e:
            pytest.fail(f"the sample needs port 9528 of its own: no private network namespace ({e})")
        blocker = None
        try:
            if busy_port:
                blocker = socket.socket()
                blocker.bind(("127.0.0.1", 9528))
                blocker.listen()
            assert libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
            try:
                done = subprocess.run(PRIVATE_X_SOCKETS + [sys.executable, str(SAMPLE)], env=env, cwd=ROOT,
                                      capture_output=True, text=True, timeout=120)
                # What the sample leaves behind is now our child; give it a moment to end by itself.
                deadline = time.monotonic() + 5
                while time.monotonic() < deadline and any(_alive(p) for p in _children() - before):
                    time.sleep(0.1)
                left.extend((p, _name(p)) for p in _children() - before if _alive(p))
            finally:
                libc.prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        finally:
            if blocker is not None:
                blocker.close()
            network.__exit__(None, None, None)
        return done, list(left)

    yield run
    for pid, _ in left:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    for pid in _children() - before:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


def test_the_sample_robot_does_its_job_and_leaves_nothing_running(run_sample):
    done, left = run_sample()
    assert done.returncode == 0, done.stdout + done.stderr
    assert left == [], f"the sample left these running: {left}"
    out = done.stdout
    assert "read 7 invoices from the table in the page's frame" in out
    assert "kept 4 due on a working day:" in out and all(number in out for number in KEPT)
    assert "invoices.db holds 4 rows" in out
    archive = pathlib.Path(re.search(r"^archive: (.+)$", out, re.M).group(1))
    try:
        with zipfile.ZipFile(archive) as z:
            assert z.namelist() == ["report/invoices.db"]
            data = z.read("report/invoices.db")
        copy = archive.parent / "copy.db"
        copy.write_bytes(data)
        with sqlite3.connect(copy) as db:
            rows = db.execute('SELECT "Invoice", "Due date", "Amount" FROM invoices ORDER BY 1').fetchall()
        assert [r[0] for r in rows] == KEPT and rows[0] == ("INV-1001", "2026-03-02", 1200.0)
    finally:
        shutil.rmtree(archive.parent)


def test_the_sample_says_so_when_the_debugging_port_is_taken(run_sample):
    done, left = run_sample(busy_port=True)
    assert done.returncode == 2 and left == []
    assert "port 9528 is in use" in done.stderr
