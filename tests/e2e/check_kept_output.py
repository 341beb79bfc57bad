#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""End-to-end check that live play keeps its synthesizer and audio output
from one stream to the next: seeks and a skip to a song of the same sound
module reuse them, so FluidSynth's file audio driver writes one unbroken
fluidsynth.wav for the whole run rather than starting it again at every
stream; a skip to a song of another module gets a synthesizer of its own
for that mode, playing the same loaded sound font. The recording output
passes every message on to the synthesizer (RQVPLAY_TEST_RECORDER_THROUGH)
and tells when each stream opened.
"""
import argparse
import array
import os
import subprocess
import sys
import tempfile
import time
import wave

from checker import remove_at_exit, write_rqv

failures = []


def expect(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what)
    return ok


class Tmux:
    def __init__(self, work):
        self.base = ["tmux", "-S", os.path.join(work, "kept.tmux"), "-f", "/dev/null"]

    def start(self, command, env, cwd):
        exports = " ".join(f"{k}='{v}'" for k, v in env.items())
        subprocess.run(self.base + ["new-session", "-d", "-c", cwd, "-x", "160", "-y", "30",
                                    f"env {exports} {command}; echo rqvplay ended $?; sleep 60"], check=True)

    def keys(self, *keys):
        subprocess.run(self.base + ["send-keys", *keys], check=True)

    def screen(self):
        return subprocess.run(self.base + ["capture-pane", "-p"], capture_output=True, text=True).stdout

    def kill(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True)


def opens(log):
    """The monotonic times (s) at which streams opened, and whether the
    output closed for the last time."""
    times, closed = [], False
    if os.path.exists(log):
        with open(log) as f:
            for line in f:
                parts = line.split()
                if len(parts) >= 2 and parts[1] in ("open", "close"):
                    closed = parts[1] == "close"
                    if parts[1] == "open":
                        times.append(int(parts[0]) / 1e6)
    return times, closed


def wait_until(test, timeout=20):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(0.05)
    return False


def wav_seconds(path):
    """How much a file being written holds: its header is only complete
    once the audio driver closes it. 16-bit stereo at 44.1 kHz."""
    return max(os.path.getsize(path) - 44, 0) / (44100 * 4) if os.path.exists(path) else 0.0


def follow(tmux, log, work):
    # Seeks forward and back, then the next song, of the same module.
    for key, count in (("Right", 2), ("Left", 3), ("n", 4)):
        time.sleep(1.5)
        tmux.keys(key)
        expect(wait_until(lambda: len(opens(log)[0]) >= count), f"{key}: no new stream")
    time.sleep(2.0)
    same_module = time.monotonic()
    first_open = opens(log)[0][0]
    wav = os.path.join(work, "fluidsynth.wav")
    spoken = wav_seconds(wav)
    # Restarted at each stream, the file would hold the last 2 s only.
    expect(spoken >= same_module - first_open - 1.5,
           f"fluidsynth.wav holds {spoken:.2f} s of a run of {same_module - first_open:.2f} s: "
           "the audio output was made again")

    # A song of another module plays on a synthesizer made for it.
    tmux.keys("n")
    expect(wait_until(lambda: len(opens(log)[0]) >= 5), "n to the XG song: no new stream")
    time.sleep(2.0)
    screen = tmux.screen()
    expect("TYPE : XG" in screen, f"the XG song is not shown: {screen}")
    tmux.keys("q")
    if not expect(wait_until(lambda: "rqvplay ended 0" in tmux.screen()), f"q: {tmux.screen()}"):
        return
    # The file is whole once the audio output has closed, before the
    # process ended.
    with wave.open(wav) as w:
        frames = w.readframes(w.getnframes())
    expect(any(frames[i] != 0 for i in range(len(frames) // 2, len(frames))),
           "the XG song's synthesizer played nothing")


def rms(samples):
    return (sum(v * v for v in samples) / len(samples)) ** 0.5 if samples else 0.0


def second_stream_against_alone(a, work, song, times):
    """The live recording's second stream (the file begins with the first),
    0.1 to 0.9 s from its open, against the same part of `song` rendered
    alone: the ratio of their RMS, and the two parts."""
    with wave.open(os.path.join(work, "fluidsynth.wav")) as w:
        rate, channels = w.getframerate(), w.getnchannels()
        live = array.array("h", w.readframes(w.getnframes()))
    alone_wav = os.path.join(work, "alone.wav")
    subprocess.run([os.path.abspath(a.rqvplay), "--render", alone_wav, song, "--rate", str(rate)], check=True,
                   capture_output=True, timeout=60)
    with wave.open(alone_wav) as w:
        alone = array.array("h", w.readframes(w.getnframes()))
    start = int((times[1] - times[0] + 0.1) * rate) * channels
    part = live[start:start + int(0.8 * rate) * channels]
    want = alone[int(0.1 * rate) * channels:int(0.9 * rate) * channels]
    return (rms(part) / rms(want) if rms(want) else 0.0), part, want


def check_reset(a, parent):
    """The next song starts on the kept synthesizer as on a new one: the
    last song left its first channel at volume 0, its sustain pedal down and a
    note held, and the next one's note (which sets none of them) sounds
    as loud as when it is rendered alone, and alone."""
    work = tempfile.mkdtemp(dir=parent)
    log = os.path.join(work, "reset.log")
    leaves = write_rqv(os.path.join(work, "leaves.rqv"), 96, [(1, 0, [
        (0, 0x00643C90, b""), (48, 0x007F40B0, b""), (0, 0x000007B0, b""), (48, 0x00003C80, b""),
        (0, 0x00644390, b""), (96, 0x00000AB0, b"")])])
    plays = write_rqv(os.path.join(work, "plays.rqv"), 96, [(1, 0, [(0, 0x00643E90, b""), (192, 0x00003E80, b"")])])
    env = dict(os.environ, RQVPLAY_TEST_RECORDER=log, RQVPLAY_TEST_RECORDER_THROUGH="synth")
    r = subprocess.run([os.path.abspath(a.rqvplay), "--audio-driver", "file", leaves, plays], cwd=work, env=env,
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    times, _ = opens(log)
    if not expect(r.returncode == 0 and len(times) == 2, f"reset: status {r.returncode}, {len(times)} streams, "
                  f"{r.stderr.decode()[-300:]!r}"):
        return
    ratio, part, want = second_stream_against_alone(a, work, plays, times)
    expect(0.5 < ratio < 2.0, f"reset: the next song's note at {ratio:.2f} of its level rendered alone "
           f"(RMS {rms(part):.0f} live, {rms(want):.0f} alone)")
    print(f"  the next song on the kept synthesizer: {ratio:.2f} of its level alone")


def check_seek_reset(a, parent):
    """A seek starts its stream on a synthesizer as new: the song turned
    its first channel's expression to 0 at 1.5 s, and a seek back to its
    start plays the note as loud as rendered alone, the expression at its
    default again (the song sets none before 1.5 s for the seek to chase)."""
    work = tempfile.mkdtemp(dir=parent)
    log = os.path.join(work, "seek.log")
    song = write_rqv(os.path.join(work, "seek.rqv"), 96, [(1, 0, [
        (0, 0x000013C0, b""), (0, 0x00643C90, b""), (288, 0x00000BB0, b""), (864, 0x00003C80, b"")])])
    tmux = Tmux(work)
    tmux.start(f"{os.path.abspath(a.rqvplay)} --audio-driver file {song}",
               {"RQVPLAY_TEST_RECORDER": log, "RQVPLAY_TEST_RECORDER_THROUGH": "synth"}, work)
    try:
        if not expect(wait_until(lambda: len(opens(log)[0]) >= 1), f"seek: did not start: {tmux.screen()}"):
            return
        time.sleep(2.3)
        tmux.keys("Left")
        if not expect(wait_until(lambda: len(opens(log)[0]) >= 2), f"seek: no new stream: {tmux.screen()}"):
            return
        time.sleep(1.2)
        tmux.keys("q")
        if not expect(wait_until(lambda: "rqvplay ended 0" in tmux.screen()), f"seek: q: {tmux.screen()}"):
            return
    finally:
        tmux.kill()
    times, _ = opens(log)
    ratio, part, want = second_stream_against_alone(a, work, song, times)
    expect(0.5 < ratio < 2.0, f"seek: the note after a seek back at {ratio:.2f} of its level rendered alone "
           f"(RMS {rms(part):.0f} live, {rms(want):.0f} alone)")
    print(f"  a seek back on the kept synthesizer: {ratio:.2f} of its level alone")


GS_RESET = bytes([0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7])
XG_SYSTEM_ON = bytes([0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7])


def module_song(path, reset):
    """A module's reset, then bank 127 on the first channel, which XG
    reads as a drum kit and GS as a melodic bank, and a few notes."""
    events = [(0, 0x80000000 | len(reset), reset), (24, 0xB0 | 0 << 8 | 127 << 16, b""), (0, 0xC0, b"")]
    for i in range(6):
        key = (36, 38, 42)[i % 3]
        events += [(96 if i else 48, 0x90 | key << 8 | 100 << 16, b""), (24, 0x80 | key << 8, b"")]
    return write_rqv(path, 96, [(1, 0, events)])


def envelope(samples, channels, rate, seconds):
    """The level in 10 ms windows over the first `seconds`."""
    window = rate // 100 * channels
    return [rms(samples[i:i + window]) for i in range(0, int(seconds * rate) * channels, window)]


def likeness(a, b, lag=5):
    """The best correlation of two envelopes within `lag` windows."""
    def corr(x, y):
        n = min(len(x), len(y))
        x, y = x[:n], y[:n]
        mx, my = sum(x) / n, sum(y) / n
        sx = sum((v - mx) ** 2 for v in x) ** 0.5
        sy = sum((v - my) ** 2 for v in y) ** 0.5
        return sum((u - mx) * (v - my) for u, v in zip(x, y)) / (sx * sy) if sx and sy else 0.0
    return max(corr(a[k:], b) if k >= 0 else corr(a, b[-k:]) for k in range(-lag, lag + 1))


def check_mode_after_mode(a, parent):
    """A GS song after an XG one plays on a synthesizer of GS's mode: its
    live recording is its rendering alone (the level, window by window),
    not the XG song's way of reading the same bank."""
    work = tempfile.mkdtemp(dir=parent)
    log = os.path.join(work, "modes.log")
    xg = module_song(os.path.join(work, "xg.rqv"), XG_SYSTEM_ON)
    gs = module_song(os.path.join(work, "gs.rqv"), GS_RESET)
    env = dict(os.environ, RQVPLAY_TEST_RECORDER=log, RQVPLAY_TEST_RECORDER_THROUGH="synth")
    r = subprocess.run([os.path.abspath(a.rqvplay), "--audio-driver", "file", xg, gs], cwd=work, env=env,
                       capture_output=True, timeout=60, stdin=subprocess.DEVNULL)
    times, _ = opens(log)
    if not expect(r.returncode == 0 and len(times) == 2, f"modes: status {r.returncode}, {len(times)} streams, "
                  f"{r.stderr.decode()[-300:]!r}"):
        return
    with wave.open(os.path.join(work, "fluidsynth.wav")) as w:
        rate, channels = w.getframerate(), w.getnchannels()
        live = array.array("h", w.readframes(w.getnframes()))
    alone = {}
    for name, song in (("gs", gs), ("xg", xg)):
        out = os.path.join(work, f"{name}-alone.wav")
        subprocess.run([os.path.abspath(a.rqvplay), "--render", out, song, "--rate", str(rate)], check=True,
                       capture_output=True, timeout=60)
        with wave.open(out) as w:
            alone[name] = envelope(array.array("h", w.readframes(w.getnframes())), channels, rate, 0.7)
    # One file holds the whole run, from the first stream's open: the GS
    # song is heard from its own.
    start = int((times[1] - times[0]) * rate) * channels
    heard = envelope(live[start:], channels, rate, 0.7)
    as_gs, as_xg = likeness(heard, alone["gs"]), likeness(heard, alone["xg"])
    apart = likeness(alone["gs"], alone["xg"])
    expect(as_gs > 0.9 and as_gs > as_xg and apart < as_gs,
           f"modes: the GS song after the XG one is like its rendering alone {as_gs:.3f}, like the XG "
           f"song's {as_xg:.3f} (the two alone: {apart:.3f})")
    print(f"  GS after XG: {as_gs:.3f} like its rendering alone, {as_xg:.3f} like the XG song's")


def main():
    ap = argparse.ArgumentParser()
    for name in ("--rqvplay", "--songs", "--work-dir"):
        ap.add_argument(name, required=True)
    a = ap.parse_args()
    os.makedirs(a.work_dir, exist_ok=True)
    work = remove_at_exit(tempfile.mkdtemp(dir=a.work_dir), a.work_dir)
    log = os.path.join(work, "recording.log")
    songs = [os.path.join(os.path.abspath(a.songs), n) for n in ("DEMO02.RQV", "DEMO05.RQV", "DEMO03.RQV")]  # GS, GS, XG
    tmux = Tmux(work)
    env = {"RQVPLAY_TEST_RECORDER": log, "RQVPLAY_TEST_RECORDER_THROUGH": "synth"}
    tmux.start(f"{os.path.abspath(a.rqvplay)} --audio-driver file " + " ".join(songs), env, work)
    try:
        if expect(wait_until(lambda: len(opens(log)[0]) >= 1), f"live play did not start: {tmux.screen()}"):
            follow(tmux, log, work)
    finally:
        tmux.kill()
    check_reset(a, work)
    check_seek_reset(a, work)
    check_mode_after_mode(a, work)
    print(f"{len(failures)} failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
