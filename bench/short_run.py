#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""A benchmark run once in its short mode, as the test suite runs each:
it must end with status 0 and print the line of its table that REGEX
matches. Nothing is timed against a target; the figures are printed.
    short_run.py --expect REGEX -- COMMAND [ARG...]
RQV_BENCH_SHORT=1 is set for the programs that read it."""
import argparse
import os
import re
import subprocess
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--expect", required=True)
    ap.add_argument("command", nargs=argparse.REMAINDER)
    a = ap.parse_args()
    command = a.command[1:] if a.command[:1] == ["--"] else a.command
    r = subprocess.run(command, capture_output=True, text=True, env=dict(os.environ, RQV_BENCH_SHORT="1"),
                       timeout=300)
    sys.stdout.write(r.stdout)
    sys.stdout.write(r.stderr)
    if r.returncode != 0:
        sys.exit(f"FAIL: status {r.returncode}")
    if not re.search(a.expect, r.stdout + r.stderr, re.M):
        sys.exit(f"FAIL: no line of the table matches {a.expect!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
