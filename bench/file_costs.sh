#!/bin/sh
# What one language file costs the host: syncs and system calls (strace),
# and instructions (callgrind) beside the byte-by-byte yardstick.
#
#   bench/file_costs.sh [BUILD_DIR]     (default build/dev)
#
# Needs strace and valgrind; prints one figure a line.
set -eu

build=${1:-build/dev}
bin=$(realpath "$build/peldron")
yard=$(realpath "$build/peldron_yardstick")
scratch=$(mktemp -d /tmp/peldron-costs-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# A tree with `count` language files under $scratch/NAME: home/ and lang/.
make_tree() {
  name=$1 count=$2
  home=$scratch/$name/home lang=$scratch/$name/lang
  mkdir -p "$home" "$lang"
  printf '%s\r\n%s\r\n200\r\n%s\r\n' "$home" "$lang" "$count" >"$home/PELDRON.CFG"
  h=1
  while [ $h -le 200 ]; do
    printf 'Hint number %d: save your work often\r\n' $h
    h=$((h + 1))
  done >"$home/PELDRON.DAT"
  r=1
  while [ $r -le 512 ]; do
    printf 'Prompt %d: choose an option  \r\n' $r
    r=$((r + 1))
  done >"$scratch/prompts"
  n=1
  while [ $n -le "$count" ]; do
    cp "$scratch/prompts" "$lang/$(printf 'LANGUAGE.%03d' $n)"
    n=$((n + 1))
  done
}

run_in() {
  tree=$1
  shift
  (cd "$scratch/$tree/home" && TERM=dumb setsid "$@" </dev/null >/dev/null 2>&1)
}

syncs() {
  grep -Ec '^[0-9]+ +(fsync|fdatasync|syncfs|sync|sync_file_range|msync)\(' "$1" || true
}

calls() {
  grep -Ec '^[0-9]+ +[a-z_0-9]+\(' "$1" || true
}

make_tree ten 10
make_tree none 0
run_in ten strace -f -qq -o "$scratch/first" "$bin"
run_in ten strace -f -qq -o "$scratch/steady" "$bin"
run_in none strace -f -qq -o "$scratch/empty" "$bin"
echo "first-use run, 10 files: $(syncs "$scratch/first") syncs"
echo "steady-state run, 10 files: $(syncs "$scratch/steady") syncs"
steady=$(calls "$scratch/steady")
empty=$(calls "$scratch/empty")
echo "system calls per file: $(((steady - empty) / 10))" \
  "(reads $(($(grep -Ec '^[0-9]+ +read\(' "$scratch/steady") / 10))," \
  "writes $(($(grep -Ec '^[0-9]+ +write\([^12],' "$scratch/steady") / 10)))"

# Instructions: the whole process, 40 files against none.
make_tree forty 40
run_in forty "$bin"  # makes the backups
ir() {
  out=$scratch/callgrind.$$
  rm -f "$out"
  run_in "$1" valgrind --tool=callgrind --callgrind-out-file="$out" "$2" ${3:+"$3"} \
    ${4:+"$4"} ${5:+"$5"} >/dev/null 2>&1
  sed -n 's/^summary: //p' "$out"
}
p40=$(ir forty "$bin")
p0=$(ir none "$bin")
y40=$(ir forty "$yard" "$scratch/forty/lang" 40 "$scratch/forty/home/PELDRON.DAT")
y0=$(ir forty "$yard" "$scratch/forty/lang" 0 "$scratch/forty/home/PELDRON.DAT")
per=$(((p40 - p0) / 40))
yper=$(((y40 - y0) / 40))
echo "instructions per file: $per, yardstick $yper," \
  "ratio $(awk "BEGIN { printf \"%.3f\", $per / $yper }")"
echo "instructions, run with no language file: $p0"
