#!/usr/bin/env bash
# Builds PELDRON and runs every test, unit and system: the dev build
# (release flags, tests and benchmarks), then the AddressSanitizer +
# UndefinedBehaviorSanitizer build. As root on Debian it first installs
# whatever the build and the tests need; as any other user it names what
# is missing and goes on.
#
# Both builds run even when the first fails, so that one run shows every
# failure. At the end a summary counts the skipped tests by their reason:
# a test that needs root, a tool or a device the machine lacks skips, and
# says which. The status is 0 only when both builds and all their tests
# passed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing_packages "${test_packages[@]}" || exit 1

# The skips of the last ctest run in build/$1, one line each:
# "unit|system<TAB>reason". gtest writes "file:line: Skipped" and the
# reason on the next line; the command line tells the test program.
skips_of() {
  local log="build/$1/Testing/Temporary/LastTest.log"
  [[ -f $log ]] || return 0
  awk '
    /^Command: / { kind = ($0 ~ /peldron_system_tests/) ? "system" : "unit" }
    want { print kind "\t" $0; want = 0; next }
    /: Skipped$/ { want = 1 }
  ' "$log"
}

# Prints the counts: the tests that need root first, as one figure, then
# every other reason with its count.
summarise_skips() {
  local preset=$1 lines
  if [[ ! -f build/$preset/Testing/Temporary/LastTest.log ]]; then
    echo "$preset: its tests did not run"
    return
  fi
  lines=$(skips_of "$preset")
  if [[ -z $lines ]]; then
    echo "$preset: no test skipped"
    return
  fi
  echo "$preset: $(wc -l <<<"$lines") tests skipped"
  local kind count
  for kind in system unit; do
    count=$(grep -c "^$kind	.*root" <<<"$lines")
    if ((count > 0)); then
      echo "  $count $kind tests need root: run as root to include them"
    fi
  done
  # The reasons themselves, most frequent first.
  cut -f2 <<<"$lines" | sort | uniq -c | sort -rn | sed 's/^/  /'
}

status=0
results=()
for preset in dev asan; do
  rm -f "build/$preset/Testing/Temporary/LastTest.log"
  if cmake --workflow --preset "$preset"; then
    results+=("$preset: passed")
  else
    results+=("$preset: FAILED")
    status=1
  fi
done

echo
echo "== Summary =="
for result in "${results[@]}"; do
  echo "$result"
done
for preset in dev asan; do
  summarise_skips "$preset"
done
exit "$status"
