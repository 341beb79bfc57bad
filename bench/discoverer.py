#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""What a media library's indexer pays for one song: `gst-discoverer-1.0`
of the song through the built GStreamer plugin, against `rqvplay --info`
of the same song (the library's open and facts alone) and against the
discoverer of a short WAV file (GStreamer's own cost, no RQV at all).
Wall time and peak memory (the resident peak, as `/usr/bin/time -v`
reports it), the median of RUNS runs.

    bench/discoverer.py --plugin-dir build/linux/gstreamer-1.0 --rqvplay build/linux/rqvplay \
        --song songs/DEMO05.RQV [--runs 10]

The goal: at most 30 ms and 25 MB per song in the discoverer.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import wave


def isolated(args, env):
    """Seconds and peak kilobytes of one run of `args`, measured by a
    Python child of its own, so that the peak is this run's alone."""
    code = ("import resource,subprocess,sys,time,json;s=time.monotonic();"
            "r=subprocess.run(sys.argv[1:],stdout=subprocess.DEVNULL,stderr=subprocess.DEVNULL);"
            "print(json.dumps([r.returncode,time.monotonic()-s,"
            "resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss]))")
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env).stdout
    rc, seconds, kb = json.loads(out)
    if rc != 0:
        sys.exit(f"discoverer bench: {' '.join(args)}: exit {rc}")
    return seconds, kb


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--plugin-dir", required=True)
    ap.add_argument("--rqvplay", required=True)
    ap.add_argument("--song", required=True)
    ap.add_argument("--runs", type=int, default=10)
    a = ap.parse_args()
    work = tempfile.mkdtemp()
    try:
        env = dict(os.environ, GST_PLUGIN_PATH=os.path.abspath(a.plugin_dir),
                   GST_REGISTRY=os.path.join(work, "registry.bin"), XDG_CONFIG_HOME=os.path.join(work, "none"))
        wav = os.path.join(work, "short.wav")
        with wave.open(wav, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(bytes(44100 * 4))
        # The registry is written once, outside the figures.
        isolated(["gst-discoverer-1.0", a.song], env)
        rows = [("gst-discoverer-1.0, the song", ["gst-discoverer-1.0", a.song]),
                ("rqvplay --info, the song", [a.rqvplay, "--info", a.song]),
                ("gst-discoverer-1.0, a WAV file", ["gst-discoverer-1.0", wav])]
        results = {}
        for name, args in rows:
            runs = [isolated(args, env) for _ in range(a.runs)]
            results[name] = (statistics.median(s for s, _ in runs), statistics.median(k for _, k in runs))
        base_s, base_kb = results["rqvplay --info, the song"]
        print(f"{'':34} {'ms':>7} {'MB':>7} {'x --info time':>14} {'x --info memory':>16}")
        for name, (seconds, kb) in results.items():
            print(f"{name:34} {seconds * 1000:7.1f} {kb / 1024:7.1f} {seconds / base_s:14.2f} {kb / base_kb:16.2f}")
        s, kb = results["gst-discoverer-1.0, the song"]
        print(f"goal: <= 30 ms and <= 25 MB: {'met' if s <= 0.030 and kb <= 25 * 1024 else 'NOT met'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
