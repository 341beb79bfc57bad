#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Wall-clock and CPU time of one render, paired: `fluidsynth -F`,
`rqvplay --render` with its default threads and with --threads 1, and
librqv read by a program of its own (this script, through ctypes) with the
threads rqvplay chose, on the same music with the same sound font, rate
and gain; each run starts every program afresh, taking turns.

    render_cpu.py --rqvplay build/linux/rqvplay --library build/linux/librqv.so
                  [--runs 3] [--soundfont SF2] [--threads N]

The music: DEMO03 (its intro and two passes of its loop, cut at the end of
the second, which is what `rqvplay --export-smf --loops 2` gives
fluidsynth) and a song of ten minutes that ends (DEMO03's loop unrolled 38
times and converted back with tools/midi2rqv.py). CPU time is the
process's user and system time, all its threads' included (wait4). It
checks that the library wrote the samples rqvplay wrote (exit status 1
otherwise). fluidsynth comes from Debian's fluidsynth package.
"""
import argparse
import ctypes
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
SONGS = os.path.join(HERE, "..", "songs")
CONVERTER = os.path.join(HERE, "..", "tools", "midi2rqv.py")
RATE = 44100
GAIN = "0.2"
CHUNK = 8192


def library_child(library, song, font, threads, loops, fade, out):
    """Renders `song` through librqv into the WAV file `out`."""
    lib = ctypes.CDLL(library)
    lib.rqv_open_file.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    lib.rqv_set_fade.argtypes = [ctypes.c_void_p, ctypes.c_double]
    lib.rqv_set_gain.argtypes = [ctypes.c_void_p, ctypes.c_double]
    for name in ("rqv_set_loops", "rqv_set_synth_threads", "rqv_set_sample_rate"):
        getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.rqv_set_sound_font.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.rqv_render_start.argtypes = [ctypes.c_void_p]
    lib.rqv_render_read_s16.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    lib.rqv_render_read_s16.restype = ctypes.c_int64
    lib.rqv_close.argtypes = [ctypes.c_void_p]
    handle = ctypes.c_void_p()
    if lib.rqv_open_file(song.encode(), ctypes.byref(handle), None) != 0:
        sys.exit(f"render_cpu: librqv cannot open {song}")
    codes = [lib.rqv_set_sample_rate(handle, RATE), lib.rqv_set_loops(handle, loops), lib.rqv_set_fade(handle, fade),
             lib.rqv_set_gain(handle, float(GAIN)), lib.rqv_set_synth_threads(handle, threads),
             lib.rqv_set_sound_font(handle, font.encode()), lib.rqv_render_start(handle)]
    if any(codes):
        sys.exit(f"render_cpu: librqv refused a setting or the start: {codes}")
    buffer = ctypes.create_string_buffer(CHUNK * 4)
    with wave.open(out, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(RATE)
        while True:
            got = lib.rqv_render_read_s16(handle, buffer, CHUNK)
            if got < 0:
                sys.exit(f"render_cpu: a read failed: {got}")
            if got == 0:
                break
            w.writeframesraw(buffer.raw[:got * 4])
    lib.rqv_close(handle)


def timed(command, env=None):
    """Wall-clock and CPU seconds of a command run to its end."""
    started = time.monotonic()
    p = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    err = p.stderr.read()
    _, status, usage = os.wait4(p.pid, 0)
    wall = time.monotonic() - started
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"render_cpu: {' '.join(command)} failed: {err.decode()[:300]}")
    return wall, usage.ru_utime + usage.ru_stime


def frames_of(path):
    with wave.open(path) as w:
        return w.readframes(w.getnframes())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rqvplay", required=True)
    ap.add_argument("--library", required=True, help="librqv.so")
    ap.add_argument("--fluidsynth", default="fluidsynth")
    ap.add_argument("--soundfont", default="/usr/share/sounds/sf2/FluidR3_GM.sf2")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--threads", type=int, default=min(os.cpu_count() or 1, 4),
                    help="the library's synthesizer threads (default: what rqvplay chooses for a long render)")
    ap.add_argument("--long-loops", type=int, default=38, help="passes of DEMO03's loop in the long song")
    ap.add_argument("--library-child", nargs=6, help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.library_child:
        song, font, threads, loops, fade, out = a.library_child
        library_child(a.library, song, font, int(threads), int(loops), float(fade), out)
        return 0
    work = tempfile.mkdtemp()
    try:
        demo = os.path.join(SONGS, "DEMO03.RQV")
        demo_mid, long_mid, long_rqv = (os.path.join(work, x) for x in ("demo03.mid", "long.mid", "long.rqv"))
        subprocess.run([a.rqvplay, "--export-smf", demo_mid, demo, "--loops", "2"], check=True)
        subprocess.run([a.rqvplay, "--export-smf", long_mid, demo, "--loops", str(a.long_loops)], check=True)
        subprocess.run([sys.executable, CONVERTER, long_mid, long_rqv], check=True)
        # The RQV, its loops and fade (a song that ends takes neither), the MIDI.
        music = [("DEMO03", demo, 2, 0.0, demo_mid), ("ten minutes", long_rqv, 1, 0.0, long_mid)]
        print(f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; {a.runs} runs each, medians; "
              f"{os.path.basename(a.soundfont)}, {RATE} Hz, gain {GAIN}; the library with {a.threads} threads")
        print(f"{'music':<12} {'form':<22} {'wall s':>8} {'CPU s':>8} {'wall/fs':>8} {'CPU/fs':>8} "
              f"{'CPU/1 thread':>13}")
        failed = False
        for name, rqv, loops, fade, midi in music:
            out = {k: os.path.join(work, f"{k}.wav") for k in ("fs", "rq", "one", "lib")}
            settings = ["--soundfont", a.soundfont, "--rate", str(RATE), "--gain", GAIN, "--force"]
            if loops > 1:
                settings += ["--loops", str(loops), "--fade", str(fade)]
            forms = {
                "fluidsynth -F": [a.fluidsynth, "-n", "-i", "-q", "-o", "synth.device-id=16", "-r", str(RATE), "-g",
                                  GAIN, "-F", out["fs"], a.soundfont, midi],
                "rqvplay --render": [a.rqvplay, "--render", out["rq"], rqv, *settings],
                "rqvplay --threads 1": [a.rqvplay, "--render", out["one"], rqv, *settings, "--threads", "1"],
                "librqv": [sys.executable, os.path.abspath(__file__), "--rqvplay", a.rqvplay, "--library", a.library,
                           "--library-child", rqv, a.soundfont, str(a.threads), str(loops), str(fade), out["lib"]],
            }
            walls = {k: [] for k in forms}
            cpus = {k: [] for k in forms}
            for _ in range(a.runs):
                for form, command in forms.items():
                    wall, cpu = timed(command)
                    walls[form].append(wall)
                    cpus[form].append(cpu)
            wall = {k: statistics.median(v) for k, v in walls.items()}
            cpu = {k: statistics.median(v) for k, v in cpus.items()}
            for form in forms:
                print(f"{name:<12} {form:<22} {wall[form]:8.3f} {cpu[form]:8.3f} "
                      f"{wall[form] / wall['fluidsynth -F']:8.2f} {cpu[form] / cpu['fluidsynth -F']:8.2f} "
                      f"{cpu[form] / cpu['rqvplay --threads 1']:13.2f}")
            same = frames_of(out["rq"]) == frames_of(out["lib"]) == frames_of(out["one"])
            print(f"{name:<12} librqv's wall / rqvplay's: {wall['librqv'] / wall['rqvplay --render']:.2f}; "
                  f"samples the same: {'yes' if same else 'NO'}")
            failed = failed or not same
        return 1 if failed else 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
