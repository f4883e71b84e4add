#!/bin/sh
# One-line faults in the lines changed since a commit, and which of them the
# tests let through:
#
#   scripts/mutants.sh BASE [PATH...]        (default PATH: src/)
#   scripts/mutants.sh --help                for the options
#
# Each fault is made, built and tested in a scratch copy of the tree under
# build/mutants, never in the tree itself. The work is in mutants.py beside
# this script: finding faults in a line reads better in Python than in sh.
exec python3 "$(dirname "$0")/mutants.py" "$@"
