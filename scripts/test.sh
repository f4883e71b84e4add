#!/usr/bin/env bash
# Builds PELDRON and runs every test, unit and system: the dev build
# (release flags, tests and benchmarks), then the AddressSanitizer +
# UndefinedBehaviorSanitizer build. As root on Debian it first installs
# whatever the build and the tests need.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing_packages "${test_packages[@]}"

cmake --workflow --preset dev
cmake --workflow --preset asan
