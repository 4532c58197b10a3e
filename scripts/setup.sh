#!/usr/bin/env bash
# Installs everything robokit needs on a Debian machine and builds it into .venv.
# Safe to re-run: packages already present are not fetched again, and the build is incremental.
#   scripts/setup.sh          the library and its runtime dependencies
#   scripts/setup.sh --test   the same, plus the test dependencies and the test-only modules
set -euo pipefail
cd "$(dirname "$0")/.."

with_tests=0
[ "${1:-}" = "--test" ] && with_tests=1

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

mapfile -t packages < <(grep -v '^\s*#' scripts/apt-packages.txt | grep -v '^\s*$')
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The single-date picker switches the process to zh_CN.UTF-8, so that locale must exist: generate
# it once, only when the system does not list it yet.
if ! locale -a 2>/dev/null | grep -qix 'zh_CN\.utf-\?8'; then
  echo "generating the zh_CN.UTF-8 locale"
  if grep -qE '^\s*#\s*zh_CN\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    "${sudo_cmd[@]}" sed -i -E 's/^\s*#\s*(zh_CN\.UTF-8 UTF-8)/\1/' /etc/locale.gen
  elif ! grep -qE '^\s*zh_CN\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo "zh_CN.UTF-8 UTF-8" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi

python=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$python" -m venv .venv

extras=""
defines=()
if [ $with_tests -eq 1 ]; then
  extras="[test]"
  defines=(--config-settings=cmake.define.ROBOKIT_TEST_MODULES=ON)
fi
.venv/bin/python -m pip install -q --config-settings=build-dir=build "${defines[@]}" ".${extras}"
