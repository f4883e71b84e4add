#!/usr/bin/env bash
# Builds PELDRON and runs every test, unit and system: the dev build
# (release flags, tests and benchmarks), then the AddressSanitizer +
# UndefinedBehaviorSanitizer build. As root on Debian it first installs
# whatever the build and the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libncurses-dev
          strace tmux dosfstools fusefat)
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing_packages "${packages[@]}"

cmake --workflow --preset dev
cmake --workflow --preset asan
