#!/usr/bin/env python3
"""One-line faults in the lines a change touches, and which of them the
tests catch. Started by scripts/mutants.sh; see its --help.

The faults are made in a scratch copy of the tree (build/mutants/tree) with
a build of its own beside it, so the tree you work in is never touched and
the copy's build stays incremental from one sweep to the next. Each fault is
built, the unit label runs first, and the whole suite only for the faults
the unit tests missed.
"""

import argparse
import filecmp
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import time

# Errno names a fault may swap, each for the one after it: neighbours are
# names the code tells apart on purpose, so a swap is a likely slip.
ERRNOS = [
    "ENOENT", "ENOTDIR", "EACCES", "EPERM", "EROFS", "EEXIST", "EISDIR",
    "ELOOP", "ENAMETOOLONG", "EINTR", "EAGAIN", "EWOULDBLOCK", "ENOSPC",
    "EDQUOT", "EFBIG", "EXDEV", "EMLINK", "ERANGE", "E2BIG", "ENODATA",
    "ENOTSUP", "EOPNOTSUPP", "EBADF", "EINVAL", "EIO", "ECHILD", "ESRCH",
    "EBUSY", "ETXTBSY", "ENOMEM", "EMFILE", "ENFILE", "ESTALE", "ENOTEMPTY",
    "ENXIO", "ETIMEDOUT", "ENOSYS", "ECANCELED",
]
ERRNO_SWAP = {name: ERRNOS[(i + 1) % len(ERRNOS)] for i, name in enumerate(ERRNOS)}
ERRNO_SWAP["EWOULDBLOCK"] = "EINTR"  # EAGAIN's twin: swapping them changes nothing
ERRNO_SWAP["EAGAIN"] = "EINTR"
ERRNO_SWAP["ENOTSUP"] = "ENODATA"  # likewise EOPNOTSUPP
ERRNO_SWAP["EOPNOTSUPP"] = "ENODATA"

# Words that open a line that is not a call statement to drop.
NOT_A_CALL = {
    "return", "if", "else", "while", "for", "switch", "case", "do", "throw",
    "delete", "new", "using", "namespace", "template", "typedef", "static",
    "const", "constexpr", "struct", "class", "enum", "auto", "goto", "break",
    "continue", "default", "static_assert", "co_return",
}

COMPARISONS = {
    "==": ["!="], "!=": ["=="],
    "<": ["<=", ">="], "<=": ["<", ">"],
    ">": [">=", "<="], ">=": [">", "<"],
}


def mask_literals(text):
    """The line with the inside of its string and character literals, and
    any trailing // comment, blanked, so that no fault lands in them; the
    length stays the same so positions carry over."""
    out = []
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == "/" and text.startswith("//", i):
            out.append(" " * (n - i))
            break
        if c in "\"'":
            quote = c
            out.append(c)
            i += 1
            while i < n and text[i] != quote:
                if text[i] == "\\" and i + 1 < n:
                    out.append("  ")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            if i < n:
                out.append(quote)
                i += 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def code_lines(lines):
    """The numbers (from 1) of the lines that hold code: not blank, not a
    comment, not a preprocessor line, not inside a block comment."""
    inside = False
    keep = set()
    for number, line in enumerate(lines, 1):
        stripped = line.strip()
        if inside:
            if "*/" in stripped:
                inside = False
            continue
        if stripped.startswith("/*"):
            inside = "*/" not in stripped
            continue
        if (not stripped or stripped.startswith(("//", "#"))
                or stripped.startswith("static_assert")):
            continue
        keep.add(number)
    return keep


def bump(literal):
    """A different value for an integer literal: 0 and 1 swap, others
    grow by one."""
    match = re.fullmatch(r"(0[xX][0-9a-fA-F']+|[0-9][0-9']*)([uUlL]*)", literal)
    if not match:
        return None
    digits, suffix = match.groups()
    plain = digits.replace("'", "")
    if plain.startswith(("0x", "0X")):
        return "0x%X%s" % (int(plain, 16) + 1, suffix)
    if len(plain) > 1 and plain.startswith("0"):
        return "0%o%s" % (int(plain, 8) + 1, suffix)
    value = int(plain)
    if value == 0:
        return "1" + suffix
    if value == 1:
        return "0" + suffix
    return "%d%s" % (value + 1, suffix)


def balanced(text):
    depth = 0
    for c in text:
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                return False
    return depth == 0


def mutations(line):
    """(kind, mutated line) for each one-line fault of `line`."""
    masked = mask_literals(line.rstrip("\n"))
    found = []

    def at(start, end, replacement, kind):
        found.append((kind, line[:start] + replacement + line[end:]))

    # Binary comparisons as clang-format spaces them: a template's angle
    # brackets and the shifts never have a space on both sides.
    for m in re.finditer(r"(?<=\s)(==|!=|<=|>=|<|>)(?=\s)", masked):
        for other in COMPARISONS[m.group(1)]:
            at(m.start(), m.end(), other, "comparison")
    for m in re.finditer(r"(?<=\s)(&&|\|\|)(?=\s)", masked):
        at(m.start(), m.end(), "||" if m.group(1) == "&&" else "&&", "logic")
    # A negation dropped.
    for m in re.finditer(r"(?<![\w)\]!=])!(?!=)", masked):
        at(m.start(), m.end(), "", "negation")
    # A flag dropped from an or of flags: `A | B_C` loses either side.
    for m in re.finditer(r"\s*\|\s*([A-Z][A-Z0-9_]+)\b", masked):
        if masked[m.start():m.end()].count("|") == 1:
            at(m.start(), m.end(), "", "flag")
    for m in re.finditer(r"\b([A-Z][A-Z0-9_]+)\s*\|(?!\|)\s*", masked):
        if not masked[:m.start()].rstrip().endswith("|"):
            at(m.start(), m.end(), "", "flag")
    # Errno names swapped.
    for m in re.finditer(r"\bE[A-Z0-9]+\b", masked):
        if m.group(0) in ERRNO_SWAP:
            at(m.start(), m.end(), ERRNO_SWAP[m.group(0)], "errno")
    # Constants changed: integer literals and the two truths.
    for m in re.finditer(r"(?<![\w.'])(0[xX][0-9a-fA-F']+|[0-9][0-9']*)([uUlL]*)(?![\w.'])",
                         masked):
        other = bump(m.group(0))
        if other is not None:
            at(m.start(), m.end(), other, "constant")
    for m in re.finditer(r"\b(true|false)\b", masked):
        at(m.start(), m.end(), "false" if m.group(1) == "true" else "true", "constant")
    # A call statement dropped: a whole statement on one line that is a
    # call and nothing else.
    stripped = masked.strip()
    first = re.match(r"[A-Za-z_]\w*", stripped)
    if (first and first.group(0) not in NOT_A_CALL and stripped.endswith(");")
            and re.fullmatch(r"(\(void\)\s*)?[A-Za-z_][\w:.>\-]*(<[^;]*>)?\s*\(.*\);",
                             stripped)
            and balanced(stripped) and "(*" not in stripped and not re.search(r"[^=!<>]=[^=]", stripped.split("(")[0])):
        indent = line[:len(line) - len(line.lstrip())]
        found.append(("call", indent + ";\n"))
    return found


def changed_lines(base, paths, root):
    """{file: set of line numbers} the change since `base` touches, in the
    tree as it is now, counting new files whole."""
    # A renamed file counts as new: its lines are all the change's.
    diff = subprocess.run(["git", "-C", root, "diff", "-U0", "--no-color", "--no-renames",
                           "--diff-filter=AM", base, "--", *paths], check=True, capture_output=True,
                          text=True).stdout
    touched = {}
    current = None
    for line in diff.splitlines():
        if line.startswith("+++ "):
            current = line[6:] if line.startswith("+++ b/") else None
            continue
        m = re.match(r"@@ -\S+ \+(\d+)(?:,(\d+))? @@", line)
        if m and current:
            start, count = int(m.group(1)), int(m.group(2) or "1")
            touched.setdefault(current, set()).update(range(start, start + count))
    untracked = subprocess.run(["git", "-C", root, "ls-files", "-o", "--exclude-standard", "--",
                                *paths], check=True, capture_output=True, text=True).stdout
    for name in untracked.split():
        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
            touched[name] = set(range(1, len(f.readlines()) + 1))
    return touched


def wanted(name, number, text, filters, match):
    if match and not re.search(match, text):
        return False
    if not filters:
        return True
    for spec in filters:
        m = re.fullmatch(r"(.*?)(?::(\d+)(?:-(\d+))?)?", spec)
        path, low, high = m.group(1), m.group(2), m.group(3)
        if path and not name.endswith(path) and path not in name:
            continue
        if low is None:
            return True
        if int(low) <= number <= int(high or low):
            return True
    return False


def collect(args, root):
    touched = changed_lines(args.base, args.paths, root)
    result = []
    for name in sorted(touched):
        if not name.endswith((".cc", ".h")) or re.search(r"_test\.(cc|h)$", name):
            continue
        path = os.path.join(root, name)
        if not os.path.exists(path):
            continue
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
        code = code_lines(lines)
        for number in sorted(touched[name]):
            if number not in code or number > len(lines):
                continue
            text = lines[number - 1]
            if not wanted(name, number, text, args.lines, args.match):
                continue
            for kind, mutated in mutations(text):
                if args.kinds and kind not in args.kinds:
                    continue
                result.append((name, number, kind, text, mutated))
    return result


def sync(root, tree):
    """Makes the scratch copy hold what the tree holds, copying only what
    differs so that the copy's build stays incremental."""
    listing = subprocess.run(["git", "-C", root, "ls-files", "-co", "--exclude-standard", "-z"],
                             check=True, capture_output=True).stdout
    names = {n.decode() for n in listing.split(b"\0") if n}
    for name in names:
        source = os.path.join(root, name)
        target = os.path.join(tree, name)
        if not os.path.isfile(source) or os.path.islink(source):
            continue
        if os.path.exists(target) and filecmp.cmp(source, target, shallow=False):
            continue
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(source, target)
        # Newer than any object built from it, whatever the source's time.
        os.utime(target)
    for folder, dirs, files in os.walk(tree):
        if folder == tree:
            dirs[:] = [d for d in dirs if d != "build"]
        for file in files:
            name = os.path.relpath(os.path.join(folder, file), tree)
            if name not in names:
                os.unlink(os.path.join(folder, file))


# The build or test under way, so that an interrupt can end it too: it
# runs in a session of its own, out of reach of the terminal's signals.
running = []


def run(command, timeout, log):
    """Runs `command` in a process group of its own, killing the whole group
    at the timeout: 'ok', 'failed' or 'timeout'."""
    with open(log, "w") as out:
        child = subprocess.Popen(command, stdout=out, stderr=subprocess.STDOUT,
                                 start_new_session=True)
        running.append(child)
        try:
            status = child.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            return "timeout"
        finally:
            running.remove(child)
    return "ok" if status == 0 else "failed"


class Sandbox:
    def __init__(self, root, scratch, jobs):
        self.root = root
        self.tree = os.path.join(scratch, "tree")
        self.build = os.path.join(self.tree, "build", "dev")
        self.log = os.path.join(scratch, "log")
        self.jobs = jobs
        os.makedirs(self.tree, exist_ok=True)

    def configure(self):
        sync(self.root, self.tree)
        # Warnings stay warnings here: a fault that only draws one (an
        # `a && b || c`, a variable left unused) must still be tried.
        if run(["cmake", "-S", self.tree, "--preset", "dev", "-DPELDRON_BENCHMARKS=OFF",
                "-DPELDRON_WERROR=OFF"], None, self.log) != "ok":
            sys.exit("mutants: cannot configure the scratch copy, see " + self.log)

    def make(self, timeout, target=None):
        command = ["cmake", "--build", self.build, "-j", str(self.jobs)]
        if target:
            command += ["--target", target]
        return run(command, timeout, self.log)

    def test(self, label, timeout):
        command = ["ctest", "--test-dir", self.build, "-j", str(self.jobs), "--stop-on-failure",
                   "--output-on-failure"]
        if label:
            command += ["-L", label]
        outcome = run(command, timeout, self.log)
        if outcome != "failed":
            return outcome
        # A test that fails once may fail for the machine's load or a
        # neighbour's: what failed must fail again to count.
        failed_log = self.log + ".first"
        shutil.copyfile(self.log, failed_log)
        again = run(["ctest", "--test-dir", self.build, "--rerun-failed", "--output-on-failure"],
                    timeout, self.log)
        if again == "ok":
            print("    (a test failed once and passed again: see %s)" % failed_log, flush=True)
        return again


def timed(step):
    start = time.monotonic()
    outcome = step()
    return outcome, time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/mutants.sh",
        description="Makes one-line faults in the lines changed since BASE and reports the "
                    "faults the tests let through.")
    parser.add_argument("base", metavar="BASE", help="the commit the change starts from")
    parser.add_argument("paths", metavar="PATH", nargs="*", default=["src/"],
                        help="where to look for changed lines (default src/); tests "
                             "(*_test.cc) are never mutated")
    parser.add_argument("-n", "--sample", type=int, default=0,
                        help="try only this many faults, drawn at random")
    parser.add_argument("-s", "--seed", type=int, default=1, help="seed of the draw (default 1)")
    parser.add_argument("-j", "--jobs", type=int, default=4,
                        help="build and test jobs (default 4)")
    parser.add_argument("-l", "--lines", action="append", default=[], metavar="FILE[:N[-M]]",
                        help="only these lines (repeatable): a file, or lines of it")
    parser.add_argument("-m", "--match", metavar="REGEX",
                        help="only lines whose text matches REGEX")
    parser.add_argument("-k", "--kinds", action="append", metavar="KIND",
                        choices=["comparison", "logic", "negation", "flag", "errno",
                                 "constant", "call"],
                        help="only faults of this kind (repeatable)")
    parser.add_argument("-t", "--timeout", type=float, default=0,
                        help="seconds each fault's tests may take (default: three times the "
                             "clean run, and at least a minute more)")
    parser.add_argument("--unit-only", action="store_true",
                        help="run the unit label only, never the whole suite")
    parser.add_argument("--list", action="store_true", help="list the faults and stop")
    parser.add_argument("--scratch", default=None,
                        help="where the copy and its build live (default build/mutants)")
    args = parser.parse_args()

    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True,
                          capture_output=True, text=True).stdout.strip()
    # Paths as given from where the script was started.
    args.paths = [os.path.relpath(os.path.abspath(p), root) for p in args.paths]
    faults = collect(args, root)
    if args.sample and args.sample < len(faults):
        faults = sorted(random.Random(args.seed).sample(faults, args.sample),
                        key=lambda f: (f[0], f[1]))
    if args.list or not faults:
        for name, number, kind, text, mutated in faults:
            print("%s:%d: %s\n  - %s\n  + %s" % (name, number, kind, text.strip(),
                                                 mutated.strip()))
        print("%d faults" % len(faults))
        return 0

    scratch = os.path.abspath(args.scratch or os.path.join(root, "build", "mutants"))
    box = Sandbox(root, scratch, args.jobs)
    print("mutants: %d faults in %d lines; scratch copy %s" %
          (len(faults), len({(f[0], f[1]) for f in faults}), box.tree), flush=True)
    box.configure()
    if box.make(None) != "ok":
        sys.exit("mutants: the clean copy does not build, see " + box.log)
    outcome, unit_time = timed(lambda: box.test("unit", None))
    if outcome != "ok":
        sys.exit("mutants: the unit tests fail without a fault, see " + box.log)
    suite_time = 0.0
    if not args.unit_only:
        outcome, suite_time = timed(lambda: box.test(None, None))
        if outcome != "ok":
            sys.exit("mutants: the suite fails without a fault, see " + box.log)
    print("mutants: clean run: unit %.0f s, suite %.0f s" % (unit_time, suite_time), flush=True)

    def limit(seconds):
        return args.timeout or max(3 * seconds, seconds + 60)

    current = {}  # the file of the copy that holds a fault, and its text

    def restore():
        for path, text in current.items():
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        current.clear()

    def interrupted(signum, _frame):
        for child in running:
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        restore()
        sys.exit("mutants: stopped by signal %d; the copy is restored" % signum)

    signal.signal(signal.SIGINT, interrupted)
    signal.signal(signal.SIGTERM, interrupted)
    signal.signal(signal.SIGHUP, interrupted)

    tally = {"unit": 0, "suite": 0, "timeout": 0, "survived": 0, "no build": 0}
    survivors = []
    try:
        for index, (name, number, kind, text, mutated) in enumerate(faults, 1):
            path = os.path.join(box.tree, name)
            with open(path, encoding="utf-8") as f:
                original = f.read()
            lines = original.splitlines(keepends=True)
            lines[number - 1] = mutated
            current[path] = original
            with open(path, "w", encoding="utf-8") as f:
                f.write("".join(lines))
            verdict = "survived"
            # The unit tests alone first: linking the program and the
            # system tests is left for the faults they miss.
            if box.make(None, "peldron_unit_tests") != "ok":
                verdict = "no build"
            else:
                outcome = box.test("unit", limit(unit_time))
                if outcome == "failed":
                    verdict = "unit"
                elif outcome == "timeout":
                    verdict = "timeout"
                elif not args.unit_only:
                    if box.make(None) != "ok":
                        verdict = "no build"
                    else:
                        outcome = box.test(None, limit(suite_time))
                        if outcome != "ok":
                            verdict = "suite" if outcome == "failed" else "timeout"
            restore()
            tally[verdict] += 1
            print("[%d/%d] %s:%d %s: %s" % (index, len(faults), name, number, kind,
                                            {"unit": "caught by the unit tests",
                                             "suite": "caught by the suite",
                                             "timeout": "caught (timed out)",
                                             "survived": "SURVIVED",
                                             "no build": "does not build"}[verdict]),
                  flush=True)
            if verdict == "survived":
                survivors.append((name, number, kind, text, mutated))
                print("    - %s\n    + %s" % (text.strip(), mutated.strip()), flush=True)
    finally:
        restore()
    # Put the copy's build back on the clean tree, so that the next sweep
    # starts from a build that matches it.
    box.make(None)

    judged = tally["unit"] + tally["suite"] + tally["timeout"] + tally["survived"]
    print("\nsurvivors:" if survivors else "\nno survivors")
    for name, number, kind, text, mutated in survivors:
        print("  %s:%d (%s)\n    - %s\n    + %s" % (name, number, kind, text.strip(),
                                                   mutated.strip()))
    caught = judged - tally["survived"]
    print("\nscore: %d of %d caught (%.0f %%): %d by the unit tests, %d by the suite, "
          "%d timed out; %d survived; %d did not build" %
          (caught, judged, 100.0 * caught / judged if judged else 100.0, tally["unit"],
           tally["suite"], tally["timeout"], tally["survived"], tally["no build"]))
    return 1 if survivors else 0


if __name__ == "__main__":
    sys.exit(main())
