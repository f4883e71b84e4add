#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz"; the build fails when a
# target listed in CMakeLists.txt has no source) and runs each one for
# FUZZ_SECONDS seconds (default 60) on one worker, starting from its seed
# corpus under fuzz/corpus/<name>/. New inputs go to
# build/fuzz/corpus/<name>/, never into the sources. Prints the executions
# and executions per second of each target; exits non-zero when a target
# is missing or finds a crash, whose input is left under
# build/fuzz/artifacts/<name>/ to be made a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
# Undefined behaviour is a crash like any other, with its input kept;
# otherwise it is one line in a log that nothing reads.
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

status=0
for source in fuzz/*_fuzz.cc; do
  name=$(basename "$source" _fuzz.cc)
  binary="build/fuzz/fuzz_$name"
  if [[ ! -x $binary ]]; then
    echo "$name: no binary $binary" >&2
    status=1
    continue
  fi
  # Absolute, so that the log names the inputs wherever it is read.
  work="$PWD/build/fuzz/corpus/$name"
  artifacts="$PWD/build/fuzz/artifacts/$name"
  log="$PWD/build/fuzz/$name.log"
  mkdir -p "$work" "$artifacts" "fuzz/corpus/$name"
  # fuzz/<name>.options: further libFuzzer flags of one target, on one
  # line; paths in them are relative to the repository root.
  options=()
  if [[ -f fuzz/$name.options ]]; then
    read -ra options <"fuzz/$name.options"
  fi
  rc=0
  # Slow inputs get less of the fuzzer's attention, so that one long file
  # does not stand for a hundred short ones.
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -entropic_scale_per_exec_time=1 "${options[@]}" \
    -artifact_prefix="$artifacts/" "$work" "$PWD/fuzz/corpus/$name" >"$log" 2>&1 || rc=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  crashes=$(find "$artifacts" -type f | wc -l)
  echo "$name: ${executions:-0} executions in ${seconds} s (${rate:-0} exec/s), exit $rc," \
    "$crashes crash inputs"
  if ((rc != 0 || crashes != 0)); then
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit "$status"
