#!/usr/bin/env bash
# Builds PELDRON and runs every test, unit and system: the dev build
# (release flags, tests and benchmarks), then the AddressSanitizer +
# UndefinedBehaviorSanitizer build. As root on Debian it first installs
# whatever the build and the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev
          strace tmux dosfstools fusefat)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]] && command -v apt-get >/dev/null; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
  else
    echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
  fi
fi

cmake --workflow --preset dev
cmake --workflow --preset asan
