#!/usr/bin/env bash
# Sets everything up and runs the whole test suite against the installed package.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
cd tests
exec ../.venv/bin/python -m pytest -p no:cacheprovider "$@"
