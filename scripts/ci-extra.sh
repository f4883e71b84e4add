#!/usr/bin/env bash
# The CI checks that the test suite itself does not run: the power-cut
# state counts, every fuzz target for a minute, and the tone player's
# tests under ThreadSanitizer. The
# fault, kill, durability and disk-full sweeps are part of
# peldron_system_tests and have already run in the dev and sanitizer builds.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== power-cut states"
# The crash-state test already ran with the suite; its counts, shown here,
# say how many states a power cut could leave were built and checked.
build/dev/peldron_system_tests --gtest_filter='*CrashState*' --gtest_brief=1 2>/dev/null |
  grep -E '^\[ crash +\]|PASSED|FAILED'

echo "== fuzz"
FUZZ_SECONDS="${FUZZ_SECONDS:-60}" bash scripts/fuzz.sh

echo "== thread sanitizer: tones"
cmake --preset tsan
cmake --build --preset tsan
ctest --preset tsan
