#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The levels renders have at the default gain: each song rendered with
each sound font, its peak (dBFS) and RMS level (dB), the range over all,
and how many renders said they clipped.

    render_levels.py --rqvplay build/linux/rqvplay [--per-package N]
                     [--soundfont SF2 ...] [--gain G]

The songs are the demo songs and up to N MIDI files from each of Debian's
liquidwar-data and freedink-data, converted with tools/midi2rqv.py. The
figures of bench/README.md's *Levels at the default gain* come from it.
"""
import argparse
import array
import atexit
import math
import os
import shutil
import subprocess
import sys
import tempfile
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..")
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from checker import package_midi_files  # noqa: E402

FONTS = ["/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rqvplay", required=True)
    ap.add_argument("--per-package", type=int, default=20)
    ap.add_argument("--soundfont", action="append")
    ap.add_argument("--gain")
    a = ap.parse_args()
    work = tempfile.mkdtemp()
    atexit.register(shutil.rmtree, work, True)  # however the run ends
    songs_dir = os.path.join(ROOT, "songs")
    songs = sorted(os.path.join(songs_dir, f) for f in os.listdir(songs_dir) if f.upper().endswith(".RQV"))
    for package in ("liquidwar-data", "freedink-data"):
        for midi in package_midi_files(package, a.per_package):
            rqv = os.path.join(work, os.path.basename(midi) + ".rqv")
            if subprocess.run([sys.executable, os.path.join(ROOT, "tools", "midi2rqv.py"), midi, rqv],
                              capture_output=True).returncode == 0:
                songs.append(rqv)
    out = os.path.join(work, "level.wav")
    for font in a.soundfont or [f for f in FONTS if os.path.exists(f)]:
        peaks, levels, clipped = [], [], 0
        for song in songs:
            args = [a.rqvplay, "--render", out, song, "--force", "--soundfont", font]
            r = subprocess.run(args + (["--gain", a.gain] if a.gain else []), capture_output=True, text=True)
            if r.returncode != 0:
                sys.exit(f"{os.path.basename(song)}: {r.stderr.strip()}")
            clipped += " samples clipped " in r.stderr
            with wave.open(out) as w:
                samples = array.array("h", w.readframes(w.getnframes()))
            if sys.byteorder == "big":
                samples.byteswap()
            peak = max(abs(s) for s in samples) / 32768
            rms = math.sqrt(sum(s * s for s in samples) / len(samples)) / 32768
            peaks.append(20 * math.log10(peak))
            levels.append(20 * math.log10(rms))
            print(f"{os.path.basename(font):16} {os.path.basename(song):20} peak {peaks[-1]:6.1f} dBFS"
                  f"   RMS {levels[-1]:6.1f} dB")
        print(f"{os.path.basename(font)}: {len(songs)} songs, peaks {min(peaks):.1f} to {max(peaks):.1f} dBFS, "
              f"RMS {min(levels):.1f} to {max(levels):.1f} dB, {clipped} clipped")


if __name__ == "__main__":
    main()
