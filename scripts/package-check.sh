#!/usr/bin/env bash
# Builds the Debian package and checks it the way a packager, a user and an
# operator would meet it: the README's package command in two fresh clones
# in different folders gives the same .deb bytes; its contents and
# dependencies; the unpacked program run on the example the package ships,
# once plainly and once inside the unit's sandbox as far as it can be had
# without systemd; the man page; the hardening (hardening-check) and the
# policy check (lintian -I); the units (systemd-analyze verify and
# security); and that a staged cmake --install names the program where it
# put it. Exits non-zero on the first failure. Installs what it needs when
# run as root (git, dpkg-dev, file, groff, lintian, devscripts, systemd,
# strace). The clones hold the last commit: uncommitted changes are
# checked only in the package built from this tree.
#
#   bash scripts/package-check.sh
set -euo pipefail
repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$repo"

fail() {
  echo "package-check: $*" >&2
  exit 1
}

# shellcheck source=scripts/packages.sh
source scripts/packages.sh
install_missing_packages git dpkg-dev file groff-base lintian devscripts systemd strace
for tool in git:git dpkg-shlibdeps:dpkg-dev file:file groff:groff-base lintian:lintian \
            hardening-check:devscripts systemd-analyze:systemd strace:strace; do
  command -v "${tool%%:*}" >/dev/null || fail "needs ${tool%%:*} (apt-get install ${tool#*:})"
done

scratch="$(mktemp -d "${TMPDIR:-/tmp}/peldron-package.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
# The sandboxed run below is another user's: it must reach the program
# and the example through this folder.
chmod 755 "$scratch"

# The README's package command, with nothing set by hand: cpack takes the
# file times from the last commit itself.
package() {
  (cd "$1" && env -u SOURCE_DATE_EPOCH bash -c \
    'cmake --preset release >/dev/null && cmake --build --preset release &&
     rm -f build/release/peldron_*.deb && (cd build/release && cpack -G DEB)') ||
    fail "the package command failed in $1"
  local debs=("$1"/build/release/peldron_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one peldron_*.deb in $1, found: ${debs[*]}"
}

echo "== Building the package"
package "$repo"
debs=(build/release/peldron_*.deb)
deb="${debs[0]}"
echo "$deb"

echo "== Two clones in different folders give the same package"
commit="$(git rev-parse HEAD)"
sums=()
for dir in "$scratch/a" "$scratch/a-clone-in-a-longer-folder/b"; do
  mkdir -p "$(dirname "$dir")"
  git clone -q --no-checkout "$repo" "$dir"
  git -C "$dir" checkout -q "$commit"
  package "$dir" >/dev/null
  sums+=("$(sha256sum "$dir"/build/release/peldron_*.deb | cut -d' ' -f1)")
  echo "${sums[-1]}  $dir/build/release/$(basename "$dir"/build/release/peldron_*.deb)"
done
[[ ${sums[0]} == "${sums[1]}" ]] || fail "the two clones' packages differ: ${sums[*]}"
if [[ -z $(git status --porcelain --untracked-files=no) ]]; then
  here="$(sha256sum "$deb" | cut -d' ' -f1)"
  echo "$here  $deb"
  [[ $here == "${sums[0]}" ]] || fail "this tree's package differs from the clones': $here"
else
  echo "(this tree has uncommitted changes: its package is not compared)"
fi
rm -rf "$scratch/a" "$scratch/a-clone-in-a-longer-folder"
echo "ok"

echo "== Contents"
dpkg-deb -c "$deb" | tee "$scratch/contents"
for path in ./usr/bin/peldron ./usr/share/man/man1/peldron.1.gz \
            ./usr/share/doc/peldron/README.md \
            ./usr/share/doc/peldron/copyright ./usr/share/doc/peldron/changelog.gz \
            ./usr/lib/systemd/system/peldron@.service ./usr/lib/systemd/system/peldron@.timer \
            ./usr/share/doc/peldron/peldron.cron \
            ./usr/share/doc/peldron/example/peldron/PELDRON.CFG \
            ./usr/share/doc/peldron/example/peldron/PELDRON.DAT \
            ./usr/share/doc/peldron/example/host/LANGUAGE.001; do
  grep -q " $path\$" "$scratch/contents" || fail "$path is not in the package"
done
if grep -Eq '_test|bench|fuzz|generate\.py|\.gitattributes|\.in$' "$scratch/contents"; then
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
grep -q '^ Recommends: dos2unix$' "$scratch/control" || fail "the package does not recommend dos2unix"
grep -qx ' Maintainer: PELDRON developers <peldron@example.org>' "$scratch/control" ||
  fail "the Maintainer is not the project's own"
grep -q "^ -- PELDRON developers <peldron@example.org>  " doc/changelog ||
  fail "doc/changelog's newest entry is not signed by the project"
[[ $(sed -n '/^ -- /{p;q}' doc/changelog) == " -- PELDRON developers <peldron@example.org>  "* ]] ||
  fail "doc/changelog's newest entry is not signed by the project"

echo "== Maintainer scripts"
# Removing the package stops and disables the timers an operator enabled
# and purging removes what systemd kept of them, as debhelper's scripts do
# for a unit. Played in a mount namespace of its own, over an empty
# /etc/systemd and /var/lib, so that nothing of this machine's changes.
scripts="$scratch/control-scripts"
dpkg-deb -e "$deb" "$scripts"
for script in postinst prerm postrm; do
  [[ -f $scripts/$script ]] || fail "the package has no $script"
  [[ $(stat -c %a "$scripts/$script") == 755 ]] || fail "$script is not mode 755"
  sh -n "$scripts/$script" || fail "$script is no sh script"
done
if unshare --mount true 2>/dev/null; then
  unshare --mount sh -euc '
    scripts=$1
    mount --make-rprivate /
    mount -t tmpfs tmpfs /etc/systemd
    mount -t tmpfs tmpfs /var/lib
    wants=/etc/systemd/system/timers.target.wants
    stamps=/var/lib/systemd/timers
    mkdir -p "$wants" "$stamps"
    for user in bbs other; do
      ln -s /usr/lib/systemd/system/peldron@.timer "$wants/peldron@$user.timer"
      : >"$stamps/stamp-peldron@$user.timer"
    done
    ln -s /usr/lib/systemd/system/other.timer "$wants/other.timer"
    : >"$stamps/stamp-other.timer"
    sh "$scripts/postinst" configure
    [ -L "$wants/peldron@bbs.timer" ] || { echo "postinst disabled a timer"; exit 1; }
    sh "$scripts/prerm" upgrade 1.0.0
    [ -L "$wants/peldron@bbs.timer" ] || { echo "an upgrade disabled a timer"; exit 1; }
    sh "$scripts/prerm" remove
    sh "$scripts/postrm" remove
    for user in bbs other; do
      [ ! -e "$wants/peldron@$user.timer" ] && [ ! -L "$wants/peldron@$user.timer" ] ||
        { echo "dpkg -r left peldron@$user.timer enabled"; exit 1; }
      [ -e "$stamps/stamp-peldron@$user.timer" ] || { echo "dpkg -r removed a stamp"; exit 1; }
    done
    ln -s /usr/lib/systemd/system/peldron@.timer "$wants/peldron@late.timer"
    sh "$scripts/postrm" purge
    [ ! -L "$wants/peldron@late.timer" ] || { echo "dpkg --purge left a timer enabled"; exit 1; }
    for user in bbs other; do
      [ ! -e "$stamps/stamp-peldron@$user.timer" ] || { echo "dpkg --purge left a stamp"; exit 1; }
    done
    [ -L "$wants/other.timer" ] && [ -e "$stamps/stamp-other.timer" ] ||
      { echo "the scripts touched the timer of another package"; exit 1; }
  ' sh "$scripts" || fail "the maintainer scripts (above)"
  echo "ok: dpkg -r disables every enabled timer, --purge removes their stamps"
else
  echo "skipped: no mount namespace here (unshare needs root)"
fi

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

# A fresh copy of the shipped example in $1.
copy_example() {
  cp -R "$root/usr/share/doc/peldron/example" "$1"
  chmod -R u+w "$1"
}

# The console output $1/console and errors $1/errors of a run over the
# example in $1/example, exit status $2: DONE, and every language file
# rebuilt byte for byte as it should be.
check_run() {
  local dir="$1" status="$2" n backup language lines crlf_lines added left
  [[ $status -eq 0 ]] || fail "exit status $status"
  [[ ! -s $dir/errors ]] || fail "standard error: $(cat "$dir/errors")"
  printf 'DONE! Returning to system\r\n' | cmp -s - "$dir/console" ||
    fail "console output: $(od -c "$dir/console" | head -5)"
  local host="$dir/example/host"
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
    # Every other line is the backup's, but for its trailing spaces.
    [[ $(diff -Z "$backup" "$language" | grep -c '^>') -eq 19 ]] ||
      fail "LANGUAGE.00$n differs from its backup in more than the 19 prompts"
  done
  left=$(find "$host" -maxdepth 1 -name '*.TMP' -print -quit)
  [[ -z $left ]] || fail "a temporary file was left behind: $left"
}

plain="$scratch/plain"
mkdir "$plain"
copy_example "$plain/example"
# In a session of its own the program has no terminal to clear, as under
# cron, and its console lines go to the file alone.
run=(env -i PATH=/usr/bin:/bin "$root/usr/bin/peldron")
if command -v setsid >/dev/null; then
  run=(setsid -w "${run[@]}")
fi
set +e
(cd "$plain/example/peldron" && "${run[@]}" >"$plain/console" 2>"$plain/errors" </dev/null)
status=$?
set -e
check_run "$plain" "$status"
echo "ok: DONE! Returning to system, 3 backups made, 19 hints in each language file"

echo "== Man page"
lint="$(groff -man -ww -z doc/peldron.1 2>&1)" || fail "groff failed: $lint"
[[ -z $lint ]] || fail "groff warnings: $lint"
echo "ok"

echo "== Hardening"
# The installed program as the package holds it. Control-flow protection
# is marked in a program only when every object linked into it has it;
# where the C library's own start files lack it (Debian 12), no program can
# show it, and the check is left to the compiler flag.
hardening_args=()
if ! readelf -n "$(c++ -print-file-name=Scrt1.o)" 2>/dev/null | grep -q 'IBT'; then
  hardening_args+=(--nocfprotection)
  echo "(the C library's start files carry no control-flow protection mark: not required)"
fi
hardening-check "${hardening_args[@]}" "$root/usr/bin/peldron" ||
  fail "hardening-check (above)"
echo "ok"

echo "== lintian"
lintian_args=(-I --fail-on 'error,warning')
[[ $(id -u) -ne 0 ]] || lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$deb" | tee "$scratch/lintian" ||
  fail "lintian reports errors or warnings (above)"
if grep -E 'hardening-|unneeded-section' "$scratch/lintian"; then
  fail "lintian reports hardening or unneeded-section tags (above)"
fi
echo "ok: $(grep -c . "$scratch/lintian" || true) tags"

echo "== Installed paths"
# Each install names the program where it put it: the package /usr/bin, a
# plain cmake --install /usr/local/bin, and a given prefix its own bin.
unitdir=usr/lib/systemd/system
check_paths() {
  local tree="$1" program="$2"
  grep -qx "ExecStart=$program --status" "$tree/lib/systemd/system/peldron@.service" ||
    fail "$tree: peldron@.service does not start $program --status"
  grep -qF 'out=$('"$program"' --status 2>&1 >/dev/null) ||' "$tree/share/doc/peldron/peldron.cron" ||
    fail "$tree: peldron.cron does not run $program --status"
  [[ -x $tree/bin/peldron ]] || fail "$tree: no bin/peldron"
  echo "ok: $program"
}
check_paths "$root/usr" /usr/bin/peldron
DESTDIR="$scratch/stage-default" cmake --install build/release >/dev/null
check_paths "$scratch/stage-default/usr/local" /usr/local/bin/peldron
DESTDIR="$scratch/stage-opt" cmake --install build/release --prefix /opt/peldron >/dev/null
check_paths "$scratch/stage-opt/opt/peldron" /opt/peldron/bin/peldron

echo "== The README's uninstall"
# Its rm lines, run over the staged /usr/local install with the prefix
# pointed there, leave nothing behind.
uninstall="$(sed -n 's/^rm -r\{0,1\}f "\$prefix/&/p' README.md)"
[[ $(grep -c . <<<"$uninstall") -ge 2 ]] || fail "no uninstall lines found in README.md"
(prefix="$scratch/stage-default/usr/local" && eval "$uninstall") || fail "the uninstall failed"
left="$(find "$scratch/stage-default" -not -type d)"
[[ -z $left ]] || fail "the README's uninstall leaves: $left"
echo "ok"

echo "== systemd units"
# The instance names the host's user; any name but a special one will do
# for the checks.
instance=peldron@bbs
# verify wants the program where ExecStart= says; point it at the
# unpacked one. The man page is checked above, not through man(1).
units="$scratch/units"
mkdir -p "$units"
sed "s|^ExecStart=/usr/bin/peldron |ExecStart=$root/usr/bin/peldron |" \
  "$root/$unitdir/peldron@.service" >"$units/peldron@.service"
cp "$root/$unitdir/peldron@.timer" "$units/peldron@.timer"
verify="$(systemd-analyze verify --man=no "$units/$instance.service" "$units/$instance.timer" 2>&1)" ||
  fail "systemd-analyze verify: $verify"
[[ -z $verify ]] || fail "systemd-analyze verify: $verify"
echo "ok: verify"
grep -qx 'RandomizedDelaySec=.*' "$root/$unitdir/peldron@.timer" ||
  fail "the timer has no RandomizedDelaySec="
grep -qx 'Persistent=true' "$root/$unitdir/peldron@.timer" || fail "the timer is not Persistent"
# The unit as installed: exposure 2.0 or less (--threshold counts tenths).
systemd-analyze security --offline=true --root="$root" --threshold=20 \
  "$instance.service" >"$scratch/security" 2>&1 ||
  fail "systemd-analyze security: $(grep -E '✗|Overall' "$scratch/security")"
grep -E '✗|Overall' "$scratch/security"

echo "== The unit's sandbox, as far as it goes without systemd"
# The run of the unit's ExecStart as another user (nobody, for the host's
# user), with no new privileges and no capabilities; in namespaces of its
# own (mounts, network, IPC, host name, processes) where the file system is
# read-only but for the two directories of ReadWritePaths=, /home is an
# empty tmpfs and /dev holds the few devices of PrivateDevices= (no
# speaker). Under strace: every system call it makes must be one the
# unit's SystemCallFilter= lets through.
sandbox="$scratch/sandbox"
mkdir -p "$sandbox/trace"
copy_example "$sandbox/example"
chown -R 65534:65534 "$sandbox/example"
cat >"$sandbox/inside.sh" <<'EOF'
set -euo pipefail
example="$1" trace="$2"
shift 2
mount --make-rprivate /
writable=("$example/peldron" "$example/host" "$trace")
for dir in "${writable[@]}"; do mount --bind "$dir" "$dir"; done
awk '{print $5}' /proc/self/mountinfo | sort -ru | while read -r point; do
  point="$(printf '%b' "$point")"
  for dir in "${writable[@]}"; do [[ $point != "$dir" ]] || continue 2; done
  mount -o remount,bind,ro "$point" 2>/dev/null || true
done
for dir in "${writable[@]}"; do mount -o remount,bind,rw "$dir"; done
[[ $example == /home/* ]] || mount -t tmpfs -o ro,mode=755 tmpfs /home
mount -t tmpfs -o mode=755,nosuid,noexec tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mount -o remount,ro /dev
cd "$example/peldron"
# The sandbox holds: nothing else is writable, not even by root.
! touch "$example/probe" /etc/peldron-probe 2>/dev/null || { echo "sandbox: writable" >&2; exit 99; }
exec strace -f -qq -o "$trace/calls" \
  setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all --bounding-set=-all \
  --no-new-privs "$@"
EOF
if unshare --mount --net --ipc --uts --pid --fork --mount-proc true 2>/dev/null; then
  set +e
  unshare --mount --net --ipc --uts --pid --fork --mount-proc \
    bash "$sandbox/inside.sh" "$sandbox/example" "$sandbox/trace" \
    env -i PATH=/usr/bin:/bin "$root/usr/bin/peldron" --status \
    >"$sandbox/console" 2>"$sandbox/errors" </dev/null
  status=$?
  set -e
  check_run "$sandbox" "$status"
  [[ $(stat -c %u "$sandbox/example/host/LANGBACK.1") -eq 65534 ]] ||
    fail "the sandboxed run did not run as nobody"
  echo "ok: DONE! Returning to system, as nobody, writing only the two directories"

  # Expand a system call group (@name) into its calls.
  expand_calls() {
    local call
    systemd-analyze syscall-filter "$1" | sed 1d | grep -v '^ *#' | tr -d ' ' | grep -v '^$' |
      while read -r call; do
        if [[ $call == @* ]]; then expand_calls "$call"; else echo "$call"; fi
      done
  }
  # The calls the unit lets through, its SystemCallFilter= lines in order:
  # the first is the allow list, then ~ takes away and a plain line adds.
  : >"$sandbox/allowed"
  while read -r filter; do
    deny=false
    [[ $filter != "~"* ]] || { deny=true; filter="${filter#\~}"; }
    for group in $filter; do expand_calls "$group"; done | sort -u >"$sandbox/listed"
    if $deny; then
      comm -23 "$sandbox/allowed" "$sandbox/listed" >"$sandbox/next"
    else
      sort -u "$sandbox/allowed" "$sandbox/listed" >"$sandbox/next"
    fi
    mv "$sandbox/next" "$sandbox/allowed"
  done < <(sed -n 's/^SystemCallFilter=//p' "$root/$unitdir/peldron@.service")
  [[ -s $sandbox/allowed ]] || fail "the unit has no SystemCallFilter="
  # The program's own calls: from its exec on, setpriv's are not its.
  awk -v program="$root/usr/bin/peldron" 'index($0, "execve(\"" program "\"") { mine = 1 } mine' \
    "$sandbox/trace/calls" |
    sed -nE 's/^[0-9]+ +(<\.\.\. )?([a-z0-9_]+)[( ].*/\2/p' | sort -u >"$sandbox/made"
  [[ -s $sandbox/made ]] || fail "no system calls traced"
  refused="$(comm -23 "$sandbox/made" "$sandbox/allowed" | tr '\n' ' ')"
  [[ -z $refused ]] || fail "calls the unit's filter refuses: $refused"
  echo "ok: $(grep -c . "$sandbox/made") system calls, all let through: $(tr '\n' ' ' <"$sandbox/made")"
else
  echo "skipped: no mount namespace here (unshare needs root)"
fi

echo "== --check on the shipped example"
fresh="$scratch/fresh"
copy_example "$fresh"
(cd "$fresh/peldron" && "$root/usr/bin/peldron" --check >"$scratch/check") ||
  fail "--check on the example: $(cat "$scratch/check")"
tail -n 1 "$scratch/check" | grep -qx 'result: a run would succeed' ||
  fail "--check on the example: $(cat "$scratch/check")"
echo "ok"

echo "package-check: all checks passed"
