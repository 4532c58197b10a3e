"""benchmarks/bench_winshim.py keeps working: one quick round on its own desktop. Speed is only
printed, never asserted."""
import json
import os
import subprocess
import sys

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "benchmarks", "bench_winshim.py")


def test_the_benchmark_runs_in_quick_mode(tmp_path):
    proc = subprocess.run([sys.executable, BENCH, "--quick"], capture_output=True, text=True, timeout=180,
                          cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    ratios = json.loads(proc.stdout.splitlines()[-1])
    assert [label.split(" ")[0] for label in ratios] == [
        "EnumWindows", "FindWindow", "win32.get(title)", "SetWindowPos", "SetForegroundWindow", "save_window_to_file"]
    assert all(ratio > 0 for ratio in ratios.values())
