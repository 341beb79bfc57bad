#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Key to sound in live play: how long a seek (the right arrow), a skip
to the next song (n), a pause (space) and a change of volume (-) take,
from the key to the audio output's first read of the new stream from the
library (for a pause, its first read of silence; for the volume, its
first read with the new gain), read off the log live play writes with the
synthesizer (RQVPLAY_TEST_RECORDER_THROUGH=synth) and FluidSynth's
file audio driver as its audio output, so it runs on a machine without
sound; with --pulse, a real audio output instead: a PulseAudio server the
bench starts for itself, with a null sink. rqvplay runs under tmux, as a
listener's terminal.

    bench/live_latency.py --rqvplay build/linux/rqvplay \
        --soundfont /usr/share/sounds/sf2/FluidR3_GM.sf2 --songs songs [--pulse]

Prints the median and the worst of each, in milliseconds.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def log_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.split() for line in f if line.strip()]


def first_sound_after(path, since_us, timeout=10):
    """The time of the first message after the first open at or after
    `since_us`, in µs; None when none comes in time."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        opened = False
        for parts in log_lines(path):
            t = int(parts[0])
            if t < since_us:
                continue
            if parts[1] == "open":
                opened = True
            elif opened and parts[1] in ("msg", "sysex", "play"):
                return t
        time.sleep(0.005)
    return None


def first_line_after(path, since_us, kind, timeout=10):
    """The time of the first line of `kind` at or after `since_us`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        for parts in log_lines(path):
            if int(parts[0]) >= since_us and parts[1] == kind:
                return int(parts[0])
        time.sleep(0.005)
    return None


class Tmux:
    def __init__(self, work, name):
        self.base = ["tmux", "-S", os.path.join(work, name + ".tmux"), "-f", "/dev/null"]

    def start(self, command, env):
        exports = " ".join(f"{k}='{v}'" for k, v in env.items())
        subprocess.run(self.base + ["new-session", "-d", "-x", "160", "-y", "30", f"env {exports} {command}"],
                       check=True)

    def keys(self, *keys):
        subprocess.run(self.base + ["send-keys", *keys], check=True)

    def screen(self):
        return subprocess.run(self.base + ["capture-pane", "-p"], capture_output=True, text=True).stdout

    def kill(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True)


def start_pulse(work):
    """A PulseAudio server of the bench's own with one null sink; the
    environment a client needs to reach it."""
    socket = os.path.join(work, "pulse-native")
    env = {"HOME": work, "XDG_RUNTIME_DIR": work, "PULSE_SERVER": "unix:" + socket}
    server = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=no",
                               "-L", "module-null-sink sink_name=bench",
                               "-L", f"module-native-protocol-unix socket={socket} auth-anonymous=1"],
                              env=dict(os.environ, **env), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    end = time.monotonic() + 10
    while time.monotonic() < end and not os.path.exists(socket):
        time.sleep(0.05)
    return server, env


def measure(rqvplay, soundfont, songs, key, presses, work, name, pulse=None, kind=None):
    log = os.path.join(work, f"{name}.log")
    tmux = Tmux(work, name)
    env = {"RQVPLAY_TEST_RECORDER": log, "RQVPLAY_TEST_RECORDER_THROUGH": "synth", **(pulse or {})}
    driver = "pulseaudio" if pulse else "file"
    tmux.start(f"{rqvplay} --audio-driver {driver} --soundfont {soundfont} " + " ".join(songs), env)
    try:
        if first_sound_after(log, 0, timeout=30) is None:
            sys.exit(f"{key}: rqvplay did not start playing: {tmux.screen()}")
        # A new PulseAudio stream asks for its first 2 to 3 s of frames at
        # less than real time while the server settles its latency (heard
        # so with any player): the presses time the steady state.
        time.sleep(3.0 if pulse else 1.0)
        times = []
        for _ in range(presses):
            since = time.monotonic_ns() // 1000
            tmux.keys(key)
            sound = first_line_after(log, since, kind) if kind else first_sound_after(log, since)
            if sound is None:
                sys.exit(f"{key}: no sound after the key: {tmux.screen()}")
            times.append((sound - since) / 1000)
            time.sleep(0.6)
            if key == "Space":
                tmux.keys(key)  # on again, for the next pause
                time.sleep(0.6)
        return times
    finally:
        tmux.kill()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rqvplay", required=True)
    parser.add_argument("--soundfont", required=True)
    parser.add_argument("--songs", required=True, help="the demo songs' folder")
    parser.add_argument("--presses", type=int, default=7)
    parser.add_argument("--pulse", action="store_true", help="play through a PulseAudio null sink")
    a = parser.parse_args()
    rqvplay, a.soundfont, a.songs = (os.path.abspath(p) for p in (a.rqvplay, a.soundfont, a.songs))
    work = tempfile.mkdtemp(prefix="rqv-latency-")
    os.chdir(work)  # the file driver writes fluidsynth.wav here
    server, pulse = start_pulse(work) if a.pulse else (None, None)
    try:
        song = os.path.join(a.songs, "DEMO02.RQV")
        # Songs of one sound module (SC-55 and SC-88: GS), as one game's are.
        same_module = [os.path.join(a.songs, n) for n in ("DEMO02.RQV", "DEMO05.RQV")] * a.presses
        mixed = [os.path.join(a.songs, n) for n in ("DEMO02.RQV", "DEMO03.RQV")] * a.presses
        rows = [("seek (Right)", measure(rqvplay, a.soundfont, [song], "Right", a.presses, work, "seek", pulse)),
                ("seek, to its first sound", measure(rqvplay, a.soundfont, [song], "Right", a.presses, work,
                                                     "seek-sound", pulse, kind="sound")),
                ("skip, same module (n)",
                 measure(rqvplay, a.soundfont, same_module, "n", a.presses, work, "skip", pulse)),
                ("skip, GS to XG and back (n)",
                 measure(rqvplay, a.soundfont, mixed, "n", a.presses, work, "mixed", pulse)),
                ("pause (space)", measure(rqvplay, a.soundfont, [song], "Space", a.presses, work, "pause", pulse,
                                          kind="silence")),
                ("volume (-)", measure(rqvplay, a.soundfont, [song], "-", a.presses, work, "volume", pulse,
                                       kind="volume"))]
        output = "a PulseAudio null sink" if a.pulse else "FluidSynth's file driver"
        print(f"key to sound, {os.path.basename(a.soundfont)}, {output}, {a.presses} presses each")
        for name, times in rows:
            print(f"  {name:28} median {statistics.median(times):7.1f} ms   worst {max(times):7.1f} ms")
    finally:
        if server:
            server.terminate()
            server.wait(timeout=10)
        os.chdir("/")
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
