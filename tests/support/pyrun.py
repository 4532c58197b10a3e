"""Runs a snippet in a fresh interpreter, for behaviour that happens at import time."""
import os
import subprocess
import sys
import textwrap


def run_python(code, home=None, check=True, timeout=60):
    env = dict(os.environ)
    if home is not None:
        env["HOME"] = str(home)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          env=env, timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(f"snippet failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}")
    return proc
