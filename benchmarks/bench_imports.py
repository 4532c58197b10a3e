"""Importing each robokit module against importing its third-party dependencies directly, each in a
fresh interpreter, alternated in one run.

The dependencies of a module are found by importing it once: every module-level name it binds
that is a module, or comes from one, names a dependency. Only the third-party ones stand on the
direct side; robokit's own modules (the Windows stand-ins, the logging facade) and the standard
library's stay on robokit's, so the difference printed as robokit's own share is everything the
import costs beyond what the dependencies cost anyway. The time is measured inside the
interpreter, around the imports alone. Starts its own Xvfb, since the modules that drive the
pointer connect to a display at import.

    .venv/bin/python benchmarks/bench_imports.py [--quick] [--rounds N]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

from sidebyside import Table, alternate, arguments, text
from support.processes import XServer

DEPENDENCIES = """
import json, sys, types

def bound(module):
    names = []
    for key, value in vars(module).items():
        if key.startswith("__"):
            continue
        name = value.__name__ if isinstance(value, types.ModuleType) else getattr(value, "__module__", None)
        if isinstance(name, str) and name in sys.modules and name not in names and name != module.__name__ \\
                and name != "builtins":
            names.append(name)
    return names

def third_party(name):
    top = name.split(".")[0]
    return top != "robokit" and top not in sys.stdlib_module_names

# What robokit's own modules bind counts too: botframe's loguru comes through tracewell.
own, deps, seen = [], [], set()
todo = ["robokit." + sys.argv[1]]
while todo:
    module = __import__(todo.pop(0), fromlist=["_"])
    for name in bound(module):
        if name in seen:
            continue
        seen.add(name)
        if third_party(name):
            deps.append(name)
        elif name.startswith("robokit."):
            own.append(name)
            todo.append(name)
print("DEPENDENCIES", json.dumps({"third_party": deps, "own": own}))
"""

TIMED = """
import importlib, sys, time
started = time.perf_counter()
for name in sys.argv[1:]:
    importlib.import_module(name)
print(time.perf_counter() - started)
"""


def modules():
    import pathlib
    import sysconfig

    import robokit
    # Only the interpreter's own extension modules: the package also holds shared libraries (the
    # kit's) that pkgutil would take for modules.
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    folder = pathlib.Path(robokit.__path__[0])
    return sorted(p.name[: -len(suffix)] for p in folder.iterdir()
                  if p.name.endswith(suffix) and not p.name.startswith("_"))


def timed(env, names):
    """One fresh interpreter importing `names` in order; the seconds the imports took."""
    out = subprocess.run([sys.executable, "-c", TIMED, *names], env=env, capture_output=True, text=True,
                         timeout=120)
    if out.returncode != 0:
        raise RuntimeError(f"importing {' '.join(names)} failed ({out.returncode}):\n{out.stderr}")
    return float(out.stdout.strip().splitlines()[-1])


def main():
    args = arguments(__doc__)
    server = XServer()
    folder = tempfile.mkdtemp(prefix="bench-imports-")
    try:
        authority = os.path.join(folder, "Xauthority")
        open(authority, "w").close()
        env = dict(os.environ, DISPLAY=server.display, XAUTHORITY=os.environ.get("XAUTHORITY", authority))
        table = Table("imports, each in a fresh interpreter (the imports alone, start-up excluded)", args.rounds)
        for name in modules():
            found = subprocess.run([sys.executable, "-c", DEPENDENCIES, name], env=env, capture_output=True,
                                   text=True, check=True, timeout=120)
            # A module may print as it loads (log lines of its own set-up): only the marked line counts.
            line = next(l for l in found.stdout.splitlines() if l.startswith("DEPENDENCIES "))
            found = json.loads(line[len("DEPENDENCIES "):])
            dependencies = found["third_party"]
            sides = (["robokit." + name], dependencies)
            # The warm-up call of each side brings the files into the page cache.
            times = alternate(args.rounds, lambda: timed(env, sides[0]), lambda: timed(env, sides[1]))
            ours, theirs = statistics.median(times[0]), statistics.median(times[1])
            nothing_left = theirs < 1e-3
            note = f"robokit's own share {text(ours - theirs)}"
            if found["own"]:
                note += f" (with {', '.join(n.removeprefix('robokit.') for n in found['own'])})"
            if nothing_left:
                note += "; no third-party dependency: the time is robokit's own"
            table.row(f"import robokit.{name}", ours, theirs, note, with_ratio=not nothing_left,
                      size=f"{len(dependencies)} deps")
    finally:
        server.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
