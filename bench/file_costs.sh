#!/bin/sh
# What one language file costs the host: syncs and system calls (strace),
# and instructions (callgrind), each beside the same figure of the floor
# (peldron_floor, the least program that does the durable job) and of the
# byte-by-byte yardstick, on the same files in the same run.
#
#   bench/file_costs.sh [BUILD_DIR]     (default build/dev)
#
# Needs strace and valgrind; prints one figure a line. The CPU time per
# file, from wait4, is peldron_bench's BM_CpuPerFile.
set -eu

build=${1:-build/dev}
bin=$(realpath "$build/peldron")
yard=$(realpath "$build/peldron_yardstick")
floor=$(realpath "$build/peldron_floor")
scratch=$(mktemp -d /tmp/peldron-costs-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# Language file `n` of 520 lines as hosts keep them: lines of 20 to 60
# bytes, trailing blanks on about 30 % of them, a few empty or blank-only
# lines. The same bytes on every machine: a Park-Miller generator (every
# product below 2^53, exact in any awk) seeded by `n`.
real_prompts() {
  awk -v file="$1" '
    function next_rand() { seed = (seed * 16807) % 2147483647; return seed }
    function pick(n) { return next_rand() % n }
    BEGIN {
      seed = 12345 + file * 7919
      nw = split("Enter your choice|Message base|File area|Quit to system|" \
        "Read new mail|Sysop page|Upload a file|Download|Press RETURN to go on|" \
        "Time left in minutes|Bulletins|User list|Change your settings|" \
        "Scan messages", w, "|")
      for (r = 1; r <= 520; r++) {
        k = pick(100)
        if (k < 2) {
          line = ""
        } else if (k < 4) {
          line = substr("        ", 1, 1 + pick(8))
        } else {
          len = 20 + pick(41)
          blanks = pick(100) < 30 ? 1 + pick(6) : 0
          line = sprintf("%d ", r)
          while (length(line) < len - blanks) line = line w[1 + pick(nw)] " "
          line = substr(line, 1, len - blanks)
          sub(/ +$/, "", line)
          line = line substr("        ", 1, blanks)
        }
        printf "%s\r\n", line
      }
    }'
}

# A tree with `count` language files under $scratch/NAME: home/ and lang/;
# with a third argument "real", files of real_prompts().
make_tree() {
  name=$1 count=$2 kind=${3:-uniform}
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
    if [ "$kind" = real ]; then
      real_prompts $n >"$lang/$(printf 'LANGUAGE.%03d' $n)"
    else
      cp "$scratch/prompts" "$lang/$(printf 'LANGUAGE.%03d' $n)"
    fi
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

# Every call but the sleeps of the tone schedule.
calls() {
  grep -E '^[0-9]+ +[a-z_0-9]+\(' "$1" | grep -Evc '^[0-9]+ +clock_nanosleep\(' || true
}

ratio() {
  awk "BEGIN { printf \"%.2f\", $1 / $2 }"
}

# Calls per file of a program over `count` files of a tree, less the same
# program over none: (trace, trace of none, count).
per_file() {
  echo $((($(calls "$1") - $(calls "$2")) / $3))
}

make_tree ten 10
make_tree twenty 20
make_tree none 0
run_in ten strace -f -qq -o "$scratch/first" "$bin"
run_in ten strace -f -qq -o "$scratch/steady" "$bin"
run_in none strace -f -qq -o "$scratch/empty" "$bin"
run_in twenty "$bin"  # makes the backups
run_in twenty strace -f -qq -o "$scratch/steady20" "$bin"
dat=$scratch/ten/home/PELDRON.DAT
run_in ten strace -f -qq -o "$scratch/floor10" "$floor" "$scratch/ten/lang" 10 "$dat"
run_in ten strace -f -qq -o "$scratch/floor0" "$floor" "$scratch/ten/lang" 0 "$dat"
echo "first-use run, 10 files: $(syncs "$scratch/first") syncs"
echo "steady-state run, 10 files: $(syncs "$scratch/steady") syncs"
per=$(per_file "$scratch/steady" "$scratch/empty" 10)
fper=$(per_file "$scratch/floor10" "$scratch/floor0" 10)
echo "system calls per file, tone sleeps aside: $per, floor $fper, ratio $(ratio "$per" "$fper")" \
  "(reads $(($(grep -Ec '^[0-9]+ +read\(' "$scratch/steady") / 10))," \
  "writes $(($(grep -Ec '^[0-9]+ +write\([^12],' "$scratch/steady") / 10)))"
# What one more file adds, the run's own calls for its files (the facts
# it learns once, the directory sync at the end) aside: 20 files less 10.
echo "system calls per further file, tone sleeps aside: $(per_file "$scratch/steady20" "$scratch/steady" 10)"
echo "tone sleeps per file: $((($(grep -Ec '^[0-9]+ +clock_nanosleep\(' "$scratch/steady") - \
  $(grep -Ec '^[0-9]+ +clock_nanosleep\(' "$scratch/empty")) / 10))"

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
dat=$scratch/forty/home/PELDRON.DAT
p40=$(ir forty "$bin")
p0=$(ir none "$bin")
f40=$(ir forty "$floor" "$scratch/forty/lang" 40 "$dat")
f0=$(ir forty "$floor" "$scratch/forty/lang" 0 "$dat")
y40=$(ir forty "$yard" "$scratch/forty/lang" 40 "$dat")
y0=$(ir forty "$yard" "$scratch/forty/lang" 0 "$dat")
per=$(((p40 - p0) / 40))
fper=$(((f40 - f0) / 40))
yper=$(((y40 - y0) / 40))
echo "instructions per file: $per, floor $fper, ratio $(ratio "$per" "$fper");" \
  "yardstick $yper, ratio $(ratio "$per" "$yper")"
echo "instructions, run with no language file: $p0"

# The same on files like real ones, where the blanks at the ends of lines
# come and go from line to line.
make_tree real40 40 real
run_in real40 "$bin"  # makes the backups
dat=$scratch/real40/home/PELDRON.DAT
r40=$(ir real40 "$bin")
rf40=$(ir real40 "$floor" "$scratch/real40/lang" 40 "$dat")
rf0=$(ir real40 "$floor" "$scratch/real40/lang" 0 "$dat")
per=$(((r40 - p0) / 40))
fper=$(((rf40 - rf0) / 40))
echo "instructions per file like a real one: $per, floor $fper, ratio $(ratio "$per" "$fper")"
