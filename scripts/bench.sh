#!/usr/bin/env bash
# Sets everything up, then runs every benchmark in benchmarks/ one after the other. Each starts
# its own X server, browser or database, inside a private network namespace with only loopback up
# (and a mount namespace of its own), so the fixed debugging port, the servers' ports and the X
# sockets never meet another program's.
#   scripts/bench.sh              the full rounds
#   scripts/bench.sh --quick      one short round of each (CI runs this to keep them working)
#   --no-setup                    skip scripts/setup.sh (for a caller that has just run it)
# Every benchmark writes its figures as JSON rows (benchmarks/sidebyside.py); the run ends with one
# table of them all. Nothing is asserted about the figures; a benchmark that fails, writes no
# figure or leaves anything in its temporary folder makes the whole run fail.
set -euo pipefail
cd "$(dirname "$0")/.."

passed=()
setup=1
for arg in "$@"; do
  case "$arg" in
    --quick) passed+=(--quick) ;;
    --no-setup) setup=0 ;;
    *) echo "usage: scripts/bench.sh [--quick] [--no-setup]" >&2; exit 2 ;;
  esac
done
[ $setup -eq 1 ] && bash scripts/setup.sh --test

# Namespaces need root, or a user namespace that maps the caller to root. The X servers' socket
# folder is private too: an X server of another namespace that happens to get the same display
# number would otherwise remove this one's socket file when it ends.
namespace=(unshare -n -m --propagation private)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -r -n -m --propagation private)
inside='ip link set lo up && mkdir -p /tmp/.X11-unix && mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"'

rows=$(mktemp -t robokit-bench-rows.XXXXXX)
trap 'rm -f "$rows"' EXIT
failed=()
names=()
for bench in benchmarks/bench_*.py; do
  echo
  echo "### $bench"
  names+=("$(basename "$bench" .py)")
  # A temporary folder of its own, so that whatever it leaves behind is seen.
  scratch=$(mktemp -d -t robokit-bench.XXXXXX)
  if ! TMPDIR="$scratch" ROBOKIT_BENCH_ROWS="$rows" "${namespace[@]}" sh -c "$inside" sh .venv/bin/python "$bench" "${passed[@]}"; then
    failed+=("$bench")
  fi
  if [ -n "$(ls -A "$scratch")" ]; then
    echo "$bench left in its temporary folder: $(ls -A "$scratch" | tr '\n' ' ')" >&2
    failed+=("$bench (left files)")
  fi
  rm -rf "$scratch"
done
.venv/bin/python benchmarks/summary.py "$rows" "${names[@]}" || failed+=("(figures missing)")
if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks that failed: ${failed[*]}" >&2
  exit 1
fi
