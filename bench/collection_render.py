#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""A collection rendered with one job against one job a core: the demo
songs, each copied several times over, rendered by
`rqvplay --render DIR/ SONGS... --jobs N` with --jobs 1 and with --jobs
the cores, taking turns; the median wall-clock times, their ratio beside
the cores and the machine's load, and a check that both runs wrote the
same files byte for byte (exit status 1 otherwise).

    collection_render.py --rqvplay build/linux/rqvplay [--copies 12] [--runs 3]
                         [--jobs N] [--soundfont SF2] [--name PATTERN]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SONGS = os.path.join(HERE, "..", "songs")


def files_in(folder):
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rqvplay", required=True)
    ap.add_argument("--copies", type=int, default=12, help="copies of each demo song in the list")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--jobs", type=int, help="the jobs to set against one (default: the cores)")
    ap.add_argument("--soundfont", default="/usr/share/sounds/sf2/TimGM6mb.sf2")
    ap.add_argument("--name", default="{n}.flac")
    a = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    jobs = a.jobs or cores
    work = tempfile.mkdtemp()
    try:
        listed = []
        demos = sorted(f for f in os.listdir(SONGS) if f.upper().endswith(".RQV"))
        for i in range(a.copies):
            for demo in demos:
                listed.append(shutil.copy(os.path.join(SONGS, demo), os.path.join(work, f"{i:03}-{demo}")))
        times = {1: [], jobs: []}
        written = {}
        for run in range(a.runs):
            for n in (1, jobs):
                out = os.path.join(work, f"out-{n}")
                shutil.rmtree(out, ignore_errors=True)
                started = time.monotonic()
                r = subprocess.run([a.rqvplay, "--render", out + "/", *listed, "--jobs", str(n), "--name", a.name,
                                    "--soundfont", a.soundfont], capture_output=True, text=True)
                times[n].append(time.monotonic() - started)
                if r.returncode != 0:
                    sys.exit(f"--jobs {n}: status {r.returncode}: {r.stderr.strip()[:500]}")
                if run == 0:
                    written[n] = files_in(out)
        same = written[1] == written[jobs]
        one, many = statistics.median(times[1]), statistics.median(times[jobs])
        load = os.getloadavg()[0]
        print(f"{len(listed)} songs ({a.copies} copies of {len(demos)}), {a.name}, median of {a.runs} runs; "
              f"{cores} cores, load {load:.1f} before the last run")
        print(f"  --jobs 1          {one:8.2f} s")
        print(f"  --jobs {jobs:<10} {many:8.2f} s")
        print(f"  ratio             {many / one:8.3f}   (1/(0.8 x {jobs}) = {1 / (0.8 * jobs):.3f})")
        print(f"  speed-up          {one / many:8.2f} x  ({one / many / jobs:.0%} of {jobs} jobs)")
        print(f"  files the same    {'yes' if same else 'NO'} ({len(written[1])} files)")
        return 0 if same else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
