#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Live play with --loops and a fade of a fraction of a second, on the
recording output (RQVPLAY_TEST_RECORDER), which logs every message with
the time of the system's monotonic clock: the song plays on under the
fade, and the play ends where the fade does, 2.5 s and 0.5 s after the
loop's last jump back, not at a whole second either side."""
import os
import subprocess
import sys

from checker import begin, command_line, write_rqv

TIMEOUT = 60
BEAT_US = 500_000  # 96 ticks at the starting tempo
# Late is what a loaded machine makes of an end; early, never.
EARLY_S = 0.02
LATE_S = 0.35


def short(status, d1=0, d2=0):
    return status | d1 << 8 | d2 << 16


def log_lines(path):
    """[(monotonic s, kind, value)]"""
    out = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                out.append((int(parts[0]) / 1e6, parts[1], parts[2] if len(parts) > 2 else None))
    return out


def main():
    a = command_line().parse_args()
    work, c = begin(a, TIMEOUT)
    # Notes on the beat: 60 at 0, then 64 and its end, 67 at 1.5 s, where
    # the song jumps back to 64. A fade after one loop starts at that jump.
    song = write_rqv(os.path.join(work, "beat.rqv"), 96, [
        (1, 0, [(0, short(0xC0, 19), b""), (0, short(0x90, 60, 100), b"")]),
        (2, 0, [(96, short(0x90, 64, 100), b""), (96, short(0x80, 64), b"")]),
        (3, 2, [(96, short(0x90, 67, 100), b"")])])
    jump = short(0x90, 67, 100)
    for fade in (2.5, 0.5):
        log = os.path.join(work, f"fade-{fade}.log")
        env = dict(os.environ, RQVPLAY_TEST_RECORDER=log)
        r = subprocess.run([a.rqvplay, song, "--loops", "1", "--fade", str(fade)], capture_output=True,
                           timeout=TIMEOUT, env=env, stdin=subprocess.DEVNULL)
        c.expect(r.returncode == 0, f"--fade {fade}: exit status {r.returncode} ({r.stderr.decode().strip()})")
        entries = log_lines(log) if os.path.exists(log) else []
        jumps = [t for t, kind, v in entries if kind == "msg" and int(v, 16) == jump]
        ends = [t for t, kind, _ in entries if kind in ("silence", "close")]
        if not c.expect(jumps and ends, f"--fade {fade}: the log has the jump and the end"):
            continue
        lasted = ends[0] - jumps[0]
        c.expect(fade - EARLY_S <= lasted <= fade + LATE_S, f"--fade {fade}: ended {lasted:.3f} s after the jump")
        # Under the fade the loop goes on: each beat of it up to the end.
        under = [t - jumps[0] for t, kind, _ in entries if kind == "msg" and jumps[0] < t < ends[0]]
        beats = int(fade * 1e6 // BEAT_US) - (1 if fade * 1e6 % BEAT_US == 0 else 0)
        c.expect(len(under) >= beats, f"--fade {fade}: {len(under)} events under the fade, {beats} beats of it")
    print(f"{c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
