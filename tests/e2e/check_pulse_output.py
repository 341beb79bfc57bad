#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Live play through a real audio output: a PulseAudio server of the
check's own with a null sink. Skips between songs of other sound modules
(GS, XG, GS) keep the one audio stream open (the same sink input from the
first song to the last), and the music reaches the sink after each skip.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave

from check_live import Tmux
from checker import remove_at_exit

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)
    return ok


def wait_until(test, timeout=15):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = test()
        if value:
            return value
        time.sleep(0.05)
    return test()


class Pulse:
    """A PulseAudio server in a folder of its own, with one null sink."""

    def __init__(self, work):
        self.work = work
        self.socket = os.path.join(work, "native")
        self.env = dict(os.environ, HOME=work, XDG_RUNTIME_DIR=work, PULSE_SERVER="unix:" + self.socket)
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit", "--system=no",
             "-L", "module-null-sink sink_name=check",
             "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ctl(self, *args):
        r = subprocess.run(["pactl", *args], env=self.env, capture_output=True, text=True, timeout=10)
        return r.stdout if r.returncode == 0 else ""

    def sink_inputs(self):
        return [line.split()[0] for line in self.ctl("list", "short", "sink-inputs").splitlines() if line.strip()]

    def loudest(self, seconds):
        """The largest 16-bit sample the sink plays over `seconds`."""
        path = os.path.join(self.work, "heard.wav")
        p = subprocess.Popen(["parecord", "-d", "check.monitor", "--file-format=wav", "--format=s16le",
                              "--channels=2", path], env=self.env, stderr=subprocess.DEVNULL)
        time.sleep(seconds)
        p.send_signal(signal.SIGINT)
        p.wait(timeout=10)
        with wave.open(path) as w:
            data = w.readframes(w.getnframes())
        samples = memoryview(data[: len(data) // 2 * 2]).cast("h")
        return max((abs(s) for s in samples), default=0)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()


def main():
    ap = argparse.ArgumentParser()
    for name in ("--rqvplay", "--songs", "--work-dir"):
        ap.add_argument(name, required=True)
    a = ap.parse_args()
    if not expect(shutil.which("pulseaudio") and shutil.which("pactl"),
                  "PulseAudio is not installed (scripts/setup --tests)"):
        sys.exit(1)
    os.makedirs(a.work_dir, exist_ok=True)
    work = remove_at_exit(tempfile.mkdtemp(dir=a.work_dir), a.work_dir)
    pulse = Pulse(work)
    tmux = Tmux(work, "pulse")
    try:
        if not expect(wait_until(lambda: "check" in pulse.ctl("list", "short", "sinks")), "no null sink"):
            return
        songs = [os.path.join(os.path.abspath(a.songs), n) for n in ("DEMO02.RQV", "DEMO03.RQV", "DEMO05.RQV")]
        tmux.start(f"{os.path.abspath(a.rqvplay)} --audio-driver pulseaudio " + " ".join(songs) + "; sleep 60",
                   {"PULSE_SERVER": pulse.env["PULSE_SERVER"], "HOME": work, "XDG_RUNTIME_DIR": work})
        first = wait_until(pulse.sink_inputs)
        if not expect(first and len(first) == 1, f"not one audio stream: {first} {tmux.screen()[-400:]!r}"):
            return
        # DEMO02 and DEMO03 begin with 2 to 3 s of silence: each song is listened to for 3 s.
        # The song's time is the output's: a server just started takes its
        # first second slowly, so the first song is listened to once it
        # has begun.
        wait_until(lambda: re.search(r"TIME : 00:0[1-9]", tmux.screen()))
        level = pulse.loudest(3.0)
        expect(level > 100, f"the first song is not heard (peak {level})")
        for key, song, mode in (("n", 2, "XG"), ("n", 3, "GS"), ("p", 2, "XG")):
            tmux.keys(key)
            expect(wait_until(lambda: f"SONG : {song}/3" in tmux.screen()), f"{key}: {tmux.screen()[-300:]!r}")
            time.sleep(0.3)
            expect(pulse.sink_inputs() == first,
                   f"{key} to a {mode} song: the audio stream was made again ({first} then {pulse.sink_inputs()})")
            expect(pulse.loudest(3.0) > 100, f"{key} to a {mode} song: nothing is heard")
        tmux.keys("q")
    finally:
        tmux.kill()
        pulse.stop()
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
