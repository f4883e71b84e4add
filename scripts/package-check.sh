#!/usr/bin/env bash
# Builds the Debian package and checks it the way a user would meet it:
# its contents and dependencies, the unpacked program run on the example
# the package ships, the man page and the systemd units, lintian when it is
# installed, and that two clean builds give the same .deb bytes. Exits non-zero on
# the first failure. Needs git, dpkg-dev, file and groff (CI installs them),
# and lintian for the Debian policy check (skipped, and said so, without it).
#
#   bash scripts/package-check.sh
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

fail() {
  echo "package-check: $*" >&2
  exit 1
}

scratch="$(mktemp -d "${TMPDIR:-/tmp}/peldron-package.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# Every time in the package is the time of the last commit, so that the
# same sources give the same bytes (cpack clamps to SOURCE_DATE_EPOCH).
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH="$(git -C "$repo" log -1 --format=%ct 2>/dev/null)" ||
    fail "no git history to take SOURCE_DATE_EPOCH from; set it"
fi
export SOURCE_DATE_EPOCH

echo "== Building the package"
cmake --preset release >/dev/null
cmake --build --preset release
rm -f build/release/peldron_*.deb
(cd build/release && cpack -G DEB) || fail "cpack failed"
debs=(build/release/peldron_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one peldron_*.deb, found: ${debs[*]}"
deb="${debs[0]}"
echo "$deb"

echo "== Contents"
dpkg-deb -c "$deb" | tee "$scratch/contents"
for path in ./usr/bin/peldron ./usr/share/man/man1/peldron.1.gz \
            ./usr/share/doc/peldron/README.md \
            ./usr/share/doc/peldron/copyright ./usr/share/doc/peldron/changelog.gz \
            ./usr/share/doc/peldron/peldron.service ./usr/share/doc/peldron/peldron.timer \
            ./usr/share/doc/peldron/peldron.cron \
            ./usr/share/doc/peldron/example/peldron/PELDRON.CFG \
            ./usr/share/doc/peldron/example/peldron/PELDRON.DAT \
            ./usr/share/doc/peldron/example/host/LANGUAGE.001; do
  grep -q " $path\$" "$scratch/contents" || fail "$path is not in the package"
done
if grep -Eq '_test|bench|fuzz|generate\.py|\.gitattributes' "$scratch/contents"; then
  fail "the package holds files that are not for users"
fi

echo "== Version in one place"
version="$(sed -n '1s/^peldron (\([0-9.]*\)) .*/\1/p' doc/changelog)"
[[ -n $version ]] || fail "doc/changelog does not start with peldron (X.Y.Z)"
[[ $deb == */peldron_${version}_*.deb ]] || fail "$deb is not version $version"
dpkg-deb -f "$deb" Version | grep -qx "$version" || fail "the control Version is not $version"
echo "ok: $version"

echo "== Control"
dpkg-deb -I "$deb" | tee "$scratch/control"
grep -q '^ Depends: .*libc6' "$scratch/control" || fail "no Depends line naming libc6"
grep -q '^ Section: utils$' "$scratch/control" || fail "Section is not utils"

echo "== Running the unpacked program on the shipped example"
root="$scratch/root"
dpkg-deb -x "$deb" "$root"
[[ -x $root/usr/bin/peldron ]] || fail "usr/bin/peldron is not executable"
[[ "$("$root/usr/bin/peldron" --version)" == "peldron $version" ]] ||
  fail "peldron --version does not say peldron $version"
zcat "$root/usr/share/doc/peldron/changelog.gz" | cmp -s - doc/changelog ||
  fail "the packaged changelog differs from doc/changelog"
cmp -s "$root/usr/share/doc/peldron/copyright" LICENSE ||
  fail "the packaged copyright differs from LICENSE"
zcat "$root/usr/share/man/man1/peldron.1.gz" | cmp -s - doc/peldron.1 ||
  fail "the packaged man page differs from doc/peldron.1"
cp -R "$root/usr/share/doc/peldron/example" "$scratch/example"
chmod -R u+w "$scratch/example"
# In a session of its own the program has no terminal to clear, as under
# cron, and its console lines go to the file alone.
run=(env -i PATH=/usr/bin:/bin "$root/usr/bin/peldron")
if command -v setsid >/dev/null; then
  run=(setsid -w "${run[@]}")
fi
set +e
(cd "$scratch/example/peldron" && "${run[@]}" >"$scratch/console" 2>"$scratch/errors" </dev/null)
status=$?
set -e
[[ $status -eq 0 ]] || fail "exit status $status"
[[ ! -s $scratch/errors ]] || fail "standard error: $(cat "$scratch/errors")"
printf 'DONE! Returning to system\r\n' | cmp -s - "$scratch/console" ||
  fail "console output: $(od -c "$scratch/console" | head -5)"
host="$scratch/example/host"
for n in 1 2 3; do
  backup="$host/LANGBACK.$n"
  language="$host/LANGUAGE.00$n"
  [[ -f $backup ]] || fail "LANGBACK.$n was not made"
  cmp -s "$backup" "example/host/LANGUAGE.00$n" || fail "LANGBACK.$n is not the original text"
  lines="$(wc -l <"$language")"
  crlf_lines="$(grep -c $'\r$' "$language")"
  [[ $lines -eq 512 && $crlf_lines -eq 512 ]] ||
    fail "LANGUAGE.00$n has $lines lines, $crlf_lines of them CR LF; expected 512 CR LF lines"
  added=$(($(grep -c '@CR@' "$language") - $(grep -c '@CR@' "$backup")))
  [[ $added -eq 19 ]] || fail "LANGUAGE.00$n got $added hints, not 19"
done
left=$(find "$host" -maxdepth 1 -name '*.TMP' -print -quit)
[[ -z $left ]] || fail "a temporary file was left behind: $left"
echo "ok: DONE! Returning to system, 3 backups made, 19 hints in each language file"

echo "== Man page"
lint="$(groff -man -ww -z doc/peldron.1 2>&1)" || fail "groff failed: $lint"
[[ -z $lint ]] || fail "groff warnings: $lint"
echo "ok"

echo "== systemd units"
if command -v systemd-analyze >/dev/null; then
  # verify wants the program where ExecStart= says; point it at the
  # unpacked one. The man page is checked above, not through man(1).
  units="$scratch/units"
  mkdir -p "$units"
  sed "s|^ExecStart=/usr/bin/peldron\$|ExecStart=$root/usr/bin/peldron|" \
    contrib/peldron.service >"$units/peldron.service"
  cp contrib/peldron.timer "$units/peldron.timer"
  grep -q "^ExecStart=$root/usr/bin/peldron\$" "$units/peldron.service" ||
    fail "peldron.service has no ExecStart=/usr/bin/peldron"
  verify="$(systemd-analyze verify --man=no "$units/peldron.service" "$units/peldron.timer" 2>&1)" ||
    fail "systemd-analyze verify: $verify"
  [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
  echo "ok"
else
  echo "skipped: no systemd-analyze"
fi

echo "== --check on the shipped example"
fresh="$scratch/fresh"
cp -R "$root/usr/share/doc/peldron/example" "$fresh"
chmod -R u+w "$fresh"
(cd "$fresh/peldron" && "$root/usr/bin/peldron" --check >"$scratch/check") ||
  fail "--check on the example: $(cat "$scratch/check")"
tail -n 1 "$scratch/check" | grep -qx 'result: a run would succeed' ||
  fail "--check on the example: $(cat "$scratch/check")"
echo "ok"

echo "== lintian"
if command -v lintian >/dev/null; then
  lintian_args=(--fail-on error,warning)
  [[ $(id -u) -ne 0 ]] || lintian_args+=(--allow-root)
  lintian "${lintian_args[@]}" "$deb" || fail "lintian reports errors or warnings (above)"
  echo "ok"
else
  echo "skipped: lintian is not installed (apt-get install lintian)"
fi

echo "== Two clean builds give the same package"
sums=()
for n in 1 2; do
  dir="$scratch/clean$n"
  cmake -S "$repo" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELDRON_TESTS=OFF -DPELDRON_BENCHMARKS=OFF >/dev/null
  cmake --build "$dir" >/dev/null
  (cd "$dir" && cpack -G DEB >/dev/null) || fail "cpack failed in $dir"
  sums+=("$(sha256sum "$dir"/peldron_*.deb | cut -d' ' -f1)")
  echo "build $n: ${sums[-1]}"
done
[[ ${sums[0]} == "${sums[1]}" ]] || fail "the two builds differ: ${sums[*]}"
echo "ok"

echo "package-check: all checks passed"
