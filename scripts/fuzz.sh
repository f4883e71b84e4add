#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "fuzz") and runs each one whose
# source exists for FUZZ_SECONDS seconds (default 60), starting from its
# seed corpus under fuzz/corpus/<name>/. New inputs go to
# build/fuzz/corpus/<name>/, never into the sources. Prints the executions
# per target; exits non-zero when a target finds a crash, whose input is
# left under build/fuzz/artifacts/<name>/ to be made a regression case.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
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
  # Absolute: a target may change its working directory.
  work="$PWD/build/fuzz/corpus/$name"
  artifacts="$PWD/build/fuzz/artifacts/$name"
  log="$PWD/build/fuzz/$name.log"
  mkdir -p "$work" "$artifacts" "fuzz/corpus/$name"
  rc=0
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$artifacts/" "$work" "$PWD/fuzz/corpus/$name" >"$log" 2>&1 || rc=$?
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  crashes=$(find "$artifacts" -type f | wc -l)
  echo "$name: ${executions:-0} executions in ${seconds} s, exit $rc, $crashes crash inputs"
  if ((rc != 0 || crashes != 0)); then
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit "$status"
