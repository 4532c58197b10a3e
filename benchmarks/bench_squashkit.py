"""squashkit's zip and unzip against the same work written directly on zipfile, alternated in one run.

A folder of text and random files (nested two levels) is zipped at level 5, and the archive
extracted into a folder; each side writes its own archive and its own target folder.

    .venv/bin/python benchmarks/bench_squashkit.py [--quick] [--rounds N] [--files N]
"""
import os
import random
import shutil
import tempfile
import zipfile

from sidebyside import Table, arguments


def make_tree(root, files):
    rng = random.Random(5)
    words = [f"word{i}" for i in range(400)]
    folder = os.path.join(root, "reports")
    for i in range(files):
        sub = os.path.join(folder, f"part{i % 4}", f"day{i % 7}")
        os.makedirs(sub, exist_ok=True)
        size = rng.choice([1_000, 8_000, 40_000, 120_000])
        path = os.path.join(sub, f"file{i}.{'bin' if i % 3 == 0 else 'txt'}")
        with open(path, "wb") as f:
            if i % 3 == 0:
                f.write(rng.randbytes(size))
            else:
                f.write(" ".join(rng.choice(words) for _ in range(size // 6)).encode()[:size])
    return folder


def direct_zip(folder, archive):
    """What a script would write with zipfile: walk the folder, name members from its parent."""
    parent = os.path.dirname(folder)
    with zipfile.ZipFile(archive, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=5) as zf:
        for root, _, names in os.walk(folder):
            for name in names:
                full = os.path.join(root, name)
                zf.write(full, os.path.relpath(full, parent))


def direct_unzip(archive, target):
    with zipfile.ZipFile(archive) as zf:
        zf.extractall(target)


def main():
    args = arguments(__doc__, files=(int, 240, "files in the zipped folder (default 240)"))
    files = 30 if args.quick else args.files
    from robokit import squashkit

    work = tempfile.mkdtemp(prefix="bench-squashkit-")
    try:
        folder = make_tree(work, files)
        size = sum(os.path.getsize(os.path.join(r, n)) for r, _, ns in os.walk(folder) for n in ns)
        ours, theirs = os.path.join(work, "robokit.zip"), os.path.join(work, "direct.zip")
        table = Table(f"squashkit: {files} files, {size / 1e6:.1f} MB", args.rounds)
        shown = f"{size / 1e6:.1f} MB"
        table.compare("zip of a folder (level 5)", lambda: squashkit.zip(folder, ours),
                      lambda: direct_zip(folder, theirs), size=shown)
        with zipfile.ZipFile(ours) as a, zipfile.ZipFile(theirs) as b:
            if a.namelist() != b.namelist():
                raise RuntimeError("the two archives hold different members")

        targets = os.path.join(work, "robokit-out"), os.path.join(work, "direct-out")

        def empty_targets():
            for target in targets:
                shutil.rmtree(target, ignore_errors=True)

        table.compare("unzip into an empty folder", lambda: squashkit.unzip(ours, targets[0]),
                      lambda: direct_unzip(theirs, targets[1]), setup=empty_targets, size=shown)
        table.compare("unzip over the same files", lambda: squashkit.unzip(ours, targets[0]),
                      lambda: direct_unzip(theirs, targets[1]), size=shown)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
