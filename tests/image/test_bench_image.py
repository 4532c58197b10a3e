"""The image benchmark still runs: one quick round on a display of its own."""
import os
import subprocess
import sys

BENCH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                     "benchmarks", "bench_image.py")


def test_the_benchmark_runs_one_quick_round():
    done = subprocess.run([sys.executable, BENCH, "--quick"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert any(line.startswith("  robokit  capture") for line in lines)
    assert any(line.startswith("  direct   capture") for line in lines)
    assert any(line.startswith("ratio robokit/direct: ") for line in lines)
