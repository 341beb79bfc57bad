#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Renders the same MIDI music with FluidSynth's own player (fluidsynth -F)
and with rqvplay --render, same sound font, sample rate and gain, in one
run, and prints how long each took and their ratio; then checks that the
two files are the same music (the first sound within 64 samples of each
other, their envelopes correlated) and compares their levels.

    render_vs_fluidsynth.py --rqvplay build/linux/rqvplay [--runs 5]
                            [--midi FILE ...] [--soundfont SF2]

The MIDI files are converted to RQV with tools/midi2rqv.py first. The
times are wall-clock medians of the runs, each program started afresh (its
sound font loading included), the two taking turns. fluidsynth comes from
Debian's fluidsynth package.
"""
import argparse
import array
import atexit
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
CONVERTER = os.path.join(HERE, "..", "tools", "midi2rqv.py")
DEFAULT_MIDI = ["/usr/share/games/dink/dink/Sound/13.mid", "/usr/share/games/dink/dink/Sound/7.mid",
                "/usr/share/games/liquidwar/music/colossus.mid"]
WINDOW = 2205  # 50 ms at 44100 Hz


def read(path):
    with wave.open(path) as w:
        samples = array.array("h", w.readframes(w.getnframes()))
    if sys.byteorder == "big":
        samples.byteswap()
    return samples


def first_sound(samples):
    return next((i // 2 for i, s in enumerate(samples) if s != 0), None)


def envelope(samples, frames):
    out = []
    for start in range(0, frames - WINDOW, WINDOW):
        part = samples[2 * start:2 * (start + WINDOW)]
        out.append((sum(x * x for x in part) / len(part)) ** 0.5)
    return out


def correlation(a, b):
    n = min(len(a), len(b))
    ma, mb = sum(a[:n]) / n, sum(b[:n]) / n
    sab = sum((a[i] - ma) * (b[i] - mb) for i in range(n))
    saa = sum((a[i] - ma) ** 2 for i in range(n))
    sbb = sum((b[i] - mb) ** 2 for i in range(n))
    return sab / (saa * sbb) ** 0.5


def db(value):
    import math
    return 20 * math.log10(value / 32768) if value > 0 else float("-inf")


def timed(command):
    started = time.monotonic()
    r = subprocess.run(command, capture_output=True)
    spent = time.monotonic() - started
    if r.returncode != 0:
        sys.exit(f"render_vs_fluidsynth: {' '.join(command)} failed: {r.stderr.decode()[:300]}")
    return spent


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rqvplay", required=True)
    ap.add_argument("--fluidsynth", default="fluidsynth")
    ap.add_argument("--soundfont", default="/usr/share/sounds/sf2/TimGM6mb.sf2")
    ap.add_argument("--midi", nargs="*", default=DEFAULT_MIDI)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--rate", type=int, default=44100)
    ap.add_argument("--gain", default="0.2")
    a = ap.parse_args()
    work = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, work, True)  # however the run ends
    print(f"{os.cpu_count()} cores; {a.runs} runs each; sound font {a.soundfont}, {a.rate} Hz, gain {a.gain}")
    print(f"{'music':<16} {'length':>7} {'fluidsynth -F':>14} {'rqvplay':>9} {'ratio':>6} {'1 thread':>9} "
          f"{'first sound':>12} {'envelopes':>10} {'level (RMS, peak) dB':>30}")
    ratios = []
    for midi in a.midi:
        name = os.path.splitext(os.path.basename(midi))[0]
        rqv = os.path.join(work, name + ".rqv")
        subprocess.run([sys.executable, CONVERTER, midi, rqv], check=True)
        theirs, ours, ours1 = (os.path.join(work, f"{name}-{x}.wav") for x in ("fluidsynth", "rqvplay", "one"))
        # Both synthesizers take GS and XG messages for device 0x10.
        fs = [a.fluidsynth, "-n", "-i", "-q", "-o", "synth.device-id=16", "-r", str(a.rate), "-g", a.gain,
              "-F", theirs, a.soundfont, midi]
        rq = [a.rqvplay, "--render", ours, rqv, "--force", "--soundfont", a.soundfont, "--rate", str(a.rate), "--gain",
              a.gain]
        t_fs, t_rq, t_one = [], [], []
        for _ in range(a.runs):
            t_fs.append(timed(fs))
            t_rq.append(timed(rq))
            t_one.append(timed([*rq[:2], ours1, *rq[3:], "--threads", "1"]))
        t_fs, t_rq, t_one = statistics.median(t_fs), statistics.median(t_rq), statistics.median(t_one)
        ratios.append(t_rq / t_fs)
        x, y = read(theirs), read(ours)
        frames = min(len(x), len(y)) // 2
        fx, fy = first_sound(x), first_sound(y)
        corr = correlation(envelope(x, frames), envelope(y, frames))
        rms = lambda s: (sum(v * v for v in s[:2 * frames]) / (2 * frames)) ** 0.5  # noqa: E731
        level = f"{db(rms(x)):6.1f} {db(max(map(abs, x))):6.1f} | {db(rms(y)):6.1f} {db(max(map(abs, y))):6.1f}"
        same = fx is not None and fy is not None and abs(fx - fy) <= 64 and corr > 0.9
        print(f"{name:<16} {len(y) / 2 / a.rate:6.1f}s {t_fs:13.3f}s {t_rq:8.3f}s {t_rq / t_fs:6.2f} {t_one:8.3f}s "
              f"{'' if fx is None or fy is None else fy - fx:>+12} {corr:10.4f} {level:>30}"
              f"{'' if same else '  NOT THE SAME MUSIC'}")
        if not same:
            sys.exit(1)
    print(f"rqvplay's time as a share of fluidsynth's: median {statistics.median(ratios):.2f} "
          f"(first sound: rqvplay's minus fluidsynth's, in samples; levels: fluidsynth | rqvplay)")
    # Why live play keeps one synthesizer thread: an audio driver asks for
    # a period at a time, and FluidSynth's threads then cost more than
    # they give.
    midi = a.midi[0]
    live = {}
    for cores in (1, 4):
        command = [a.fluidsynth, "-n", "-i", "-q", "-z", "64", "-o", f"synth.cpu-cores={cores}", "-r", str(a.rate),
                   "-g", a.gain, "-F", os.path.join(work, "live.wav"), a.soundfont, midi]
        live[cores] = statistics.median(timed(command) for _ in range(a.runs))
    print(f"64-frame periods, as a live audio driver asks ({os.path.basename(midi)}): 1 thread {live[1]:.3f} s, "
          f"4 threads {live[4]:.3f} s")


if __name__ == "__main__":
    main()
