#!/usr/bin/env bash
# Sets everything up and runs the sample robot in a throw-away robot home folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/sample_robot.py
