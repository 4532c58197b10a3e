#!/usr/bin/env bash
# Sets everything up, runs the whole test suite against the installed package, then every
# benchmark once in its quick mode, so that they keep working (no figure is checked). Before the
# tests it checks that the C++ follows the repository's .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
bash scripts/format.sh --check
(cd tests && ../.venv/bin/python -m pytest -p no:cacheprovider "$@")
bash scripts/bench.sh --quick --no-setup
