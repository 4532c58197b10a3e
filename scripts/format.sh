#!/usr/bin/env bash
# Formats the C++ of src/ and tests/kit_probe with the repository's .clang-format.
#   scripts/format.sh           formats every file in place
#   scripts/format.sh --check   changes nothing; fails, listing the files that are not formatted
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null || { echo "clang-format is not installed: run scripts/setup.sh" >&2; exit 2; }

mapfile -t files < <(find src tests/kit_probe -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)

if [ "${1:-}" = "--check" ]; then
  unformatted=()
  for f in "${files[@]}"; do
    clang-format --style=file "$f" | cmp -s - "$f" || unformatted+=("$f")
  done
  if [ ${#unformatted[@]} -gt 0 ]; then
    echo "not formatted (run scripts/format.sh):" >&2
    printf '  %s\n' "${unformatted[@]}" >&2
    exit 1
  fi
  exit 0
fi

[ $# -eq 0 ] || { echo "usage: scripts/format.sh [--check]" >&2; exit 2; }
clang-format --style=file -i "${files[@]}"
