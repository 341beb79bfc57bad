#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""A collection rendered with one job against one job a core: the demo
songs, each copied several times over, and --long songs of ten minutes
(DEMO03's loop unrolled by rqvplay --export-smf and converted back with
tools/midi2rqv.py), rendered by `rqvplay --render DIR/ SONGS... --jobs N`
with --jobs 1 and with --jobs the cores, taking turns; the median
wall-clock and CPU times (the process's, its threads' included), the wall
time against the CPU time spread over the cores, their ratio beside the
cores and the machine's load, and a check that both runs wrote the same
files byte for byte (exit status 1 otherwise).

    collection_render.py --rqvplay build/linux/rqvplay [--copies 12] [--long 0]
                         [--runs 3] [--jobs N] [--soundfont SF2] [--name PATTERN]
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
CONVERTER = os.path.join(HERE, "..", "tools", "midi2rqv.py")
# The intro of DEMO03 and 38 passes of its loop: 9 min 47 s.
LONG_LOOPS = 38


def long_song(rqvplay, work, i):
    """A song of ten minutes that ends, converted from a MIDI file."""
    midi = os.path.join(work, "long.mid")
    if not os.path.exists(midi):
        subprocess.run([rqvplay, "--export-smf", midi, os.path.join(SONGS, "DEMO03.RQV"), "--loops", str(LONG_LOOPS)],
                       check=True)
    out = os.path.join(work, f"long-{i:03}.rqv")
    subprocess.run([sys.executable, CONVERTER, midi, out], check=True)
    return out


def timed(command):
    """Wall-clock and CPU seconds (user and system, all its threads) of a
    command, and its result."""
    started = time.monotonic()
    p = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - started, usage.ru_utime + usage.ru_stime, p.returncode, err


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
    ap.add_argument("--long", type=int, default=0, help="songs of ten minutes in the list, first")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--jobs", type=int, help="the jobs to set against one (default: the cores)")
    ap.add_argument("--soundfont", default="/usr/share/sounds/sf2/TimGM6mb.sf2")
    ap.add_argument("--name", default="{n}.flac")
    a = ap.parse_args()
    cores = len(os.sched_getaffinity(0))
    jobs = a.jobs or cores
    work = tempfile.mkdtemp()
    try:
        listed = [long_song(a.rqvplay, work, i) for i in range(a.long)]
        demos = sorted(f for f in os.listdir(SONGS) if f.upper().endswith(".RQV"))
        for i in range(a.copies):
            for demo in demos:
                listed.append(shutil.copy(os.path.join(SONGS, demo), os.path.join(work, f"{i:03}-{demo}")))
        times = {1: [], jobs: []}
        cpu = {1: [], jobs: []}
        written = {}
        for run in range(a.runs):
            for n in (1, jobs):
                out = os.path.join(work, f"out-{n}")
                shutil.rmtree(out, ignore_errors=True)
                wall, used, status, err = timed([a.rqvplay, "--render", out + "/", *listed, "--jobs", str(n), "--name",
                                                 a.name, "--soundfont", a.soundfont])
                times[n].append(wall)
                cpu[n].append(used)
                if status != 0:
                    sys.exit(f"--jobs {n}: status {status}: {err.strip()[:500]}")
                if run == 0:
                    written[n] = files_in(out)
        same = written[1] == written[jobs]
        one, many = statistics.median(times[1]), statistics.median(times[jobs])
        load = os.getloadavg()[0]
        print(f"{len(listed)} songs ({a.copies} copies of {len(demos)}, {a.long} of ten minutes), {a.name}, "
              f"{os.path.basename(a.soundfont)}, median of {a.runs} runs; {cores} cores, load {load:.1f} before the "
              f"last run")
        print(f"                    wall s    CPU s  CPU/cores  wall/(CPU/cores)")
        for n in (1, jobs):
            wall, used = statistics.median(times[n]), statistics.median(cpu[n])
            spread = used / min(n, cores)
            print(f"  --jobs {n:<10} {wall:8.2f} {used:8.2f} {spread:10.2f} {wall / spread:17.2f}")
        print(f"  ratio             {many / one:8.3f}   (1/(0.8 x {jobs}) = {1 / (0.8 * jobs):.3f})")
        print(f"  speed-up          {one / many:8.2f} x  ({one / many / jobs:.0%} of {jobs} jobs)")
        print(f"  files the same    {'yes' if same else 'NO'} ({len(written[1])} files)")
        return 0 if same else 1
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
