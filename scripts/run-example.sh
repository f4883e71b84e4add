#!/usr/bin/env bash
# Builds PELDRON and runs it once on a copy of the shipped example, then
# shows what the run changed. As root it installs the build packages that
# are missing; the copy stays in scratch/
# (ignored by git) for a closer look or a second run.
#
#   bash scripts/run-example.sh
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

# The release preset builds the program alone: no test libraries needed.
# As root on Debian the packages it needs are installed first.
packages=(cmake ninja-build g++ libncurses-dev)
# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing_packages "${packages[@]}"

echo "== Building build/release/peldron"
if ! cmake --preset release >/dev/null || ! cmake --build --preset release --target peldron; then
  echo "The build failed; see the messages above." >&2
  exit 1
fi

mkdir -p scratch
work="$(mktemp -d "$repo/scratch/example.XXXXXX")"
cp -R example/peldron example/host "$work/"
# The inspection first; its report is shown after the run, since the run
# starts by clearing the screen.
set +e
(cd "$work/peldron" && "$repo/build/release/peldron" --check) >"$work/check.txt"
check_status=$?
set -e
echo "== Running PELDRON in $work/peldron"
echo "   (PELDRON.CFG: home directory '.', language directory '../host', 40 hints, 3 files)"
# PELDRON clears the screen and beeps while it works: about a second.
set +e
(cd "$work/peldron" && "$repo/build/release/peldron")
status=$?
set -e
echo
echo "== Exit status: $status (always 0; the console line above tells how the run went,"
echo "   and a run that does not end with DONE says why on standard error)"

echo
echo "== What peldron --check said before the run (exit status $check_status; 0: a run would succeed)"
cat "$work/check.txt"
echo

host="$work/host"
if [[ ! -e $host/LANGBACK.1 ]]; then
  echo "LANGBACK.1 was not made: the run failed." >&2
  exit 1
fi
if cmp -s "$host/LANGBACK.1" example/host/LANGUAGE.001; then
  echo "LANGBACK.1 holds the original LANGUAGE.001, byte for byte."
fi
echo
echo "== diff LANGBACK.1 LANGUAGE.001 (differences in CR and trailing spaces ignored)"
set +e
diff --strip-trailing-cr -Z "$host/LANGBACK.1" "$host/LANGUAGE.001"
diff_status=$?
set -e
if ((diff_status > 1)); then
  echo "diff failed" >&2
  exit 1
fi
padded="$(tr -d '\r' <"$host/LANGBACK.1" | grep -c ' $' || true)"
echo "($padded lines of LANGBACK.1 end in spaces; PELDRON writes every line without them.)"
echo
echo "== Files"
ls -l "$work/peldron" "$host"
echo
echo "Run it again: (cd $work/peldron && $repo/build/release/peldron)"
echo "Every run draws new hints from the unchanged LANGBACK files."
