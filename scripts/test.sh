#!/usr/bin/env bash
# Builds PELDRON and runs every test, unit and system: the dev build
# (release flags, tests and benchmarks), then the AddressSanitizer +
# UndefinedBehaviorSanitizer build. As root on Debian it first installs
# whatever the build and the tests need; as any other user it names what
# is missing and goes on.
#
# Both builds run even when the first fails, so that one run shows every
# failure. The screen shows each step, counts of what is built and tested,
# every build error and failed test with its output, and ctest's summary
# lines; the whole output goes to build/test.log, named at the end. Then a
# summary counts the skipped tests by their reason: a test that needs
# root, a tool or a device the machine lacks skips, and says which. The
# status is 0 only when both builds and all their tests passed.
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

# What of a workflow's output reaches the screen: the workflow's steps, a
# count of the build steps and of the tests every tenth of the way, a failed build command or
# test with everything it printed (up to the next command or test), the
# errors of configuring, and ctest's summary.
show_progress() {
  awk -v preset="$1" '
    function shown(line) { print line; fflush() }
    /^Executing workflow step/ { shown(preset ": " $0); failing = 0; next }
    /^ *[0-9]+\/[0-9]+ Test +#/ {
      failing = ($0 !~ / Passed +[0-9.]+ sec$/ && $0 !~ /\*\*\*Skipped|Skipped +[0-9.]+ sec$/)
      if (failing) shown($0)
      split($1, at, "/")
      step = int(at[2] / 10); if (step < 1) step = 1
      if (at[1] % step == 0 || at[1] == at[2]) shown(preset ": " at[1] "/" at[2] " tests done")
      next
    }
    /^\[[0-9]+\/[0-9]+\] / {
      failing = 0
      split(substr($1, 2, length($1) - 2), at, "/")
      step = int(at[2] / 10); if (step < 1) step = 1
      if (at[1] % step == 0 || at[1] == at[2]) shown(preset ": " at[1] "/" at[2] " built")
      next
    }
    /^ +Start +[0-9]+: / { next }
    /^FAILED: |^CMake Error|^ninja: build stopped/ { failing = 1 }
    /% tests passed, [0-9]+ tests? failed out of [0-9]+/ { failing = 0; summary = 1 }
    summary || failing { shown($0) }
  '
}

log=build/test.log
mkdir -p build
: >"$log"
status=0
results=()
for preset in dev asan; do
  rm -f "build/$preset/Testing/Temporary/LastTest.log"
  if cmake --workflow --preset "$preset" 2>&1 | tee -a "$log" | show_progress "$preset"; then
    results+=("$preset: passed")
  else
    results+=("$preset: FAILED")
    status=1
  fi
done

echo
echo "The whole output: $PWD/$log"
echo
echo "== Summary =="
for result in "${results[@]}"; do
  echo "$result"
done
for preset in dev asan; do
  summarise_skips "$preset"
done
exit "$status"
