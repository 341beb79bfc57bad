#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""End-to-end checks of rqvplay's real output: rendering to WAV, live play
through the synthesizer (with FluidSynth's "file" audio driver, since CI
has no sound card), the device list and the new usage errors.

A song that ends renders to the time of its last event (as --events
lists it) plus the player's 400 ms before it stops, in whole frames at
44100 Hz rounded down, and then its release until the output is silent, at
most 5 s more; with --max-ms T, at most T ms. A song that loops renders two
loops and an 8 s fade (check_sound.py checks loops and fades in full).
"""
import array
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import wave

from checker import begin, command_line, write_rqv
from oracle import HELD, Route

RATE = 44100
END_DELAY_US = 400_000
RELEASE_MAX_US = 5_000_000
FADE_US = 8_000_000
TIMEOUT = 120




def frames_at(us):
    return us * RATE // 1_000_000


def read_wav(path):
    with wave.open(path, "rb") as w:
        params = (w.getnchannels(), w.getsampwidth(), w.getframerate())
        frames = w.getnframes()
        samples = array.array("h", w.readframes(frames))
    if sys.byteorder == "big":
        samples.byteswap()
    return params, frames, samples


def peak(samples, start=0, end=None):
    part = samples[start:end]
    return max((abs(s) for s in part), default=0)


def last_event_us(c, song):
    rc, out, _ = c.run("--events", song)
    lines = out.strip().splitlines()
    c.expect(rc == 0 and lines, f"--events {song}: status {rc}")
    return int(lines[-1].split()[0]) if lines else 0


def ends_within_release(c, frames, stop_us, what):
    """From the player's stop, the release adds between nothing and 5 s."""
    stop = frames_at(stop_us)
    return c.expect(stop <= frames <= stop + frames_at(RELEASE_MAX_US),
                    f"{what}: {frames} frames, the stop at frame {stop} and at most 5 s of release after it")


def check_render(c, songs, work):
    demo01 = os.path.join(songs, "DEMO01.RQV")
    demo02 = os.path.join(songs, "DEMO02.RQV")
    demo04 = os.path.join(songs, "DEMO04.RQV")

    # Songs that end: their whole length, the end delay and the release.
    for song in (demo01, demo04):
        out = os.path.join(work, os.path.basename(song) + ".wav")
        rc, stdout, err = c.run("--render", out, song)
        if not c.expect(rc == 0 and stdout == "" and err == "", f"--render {song}: status {rc}, stderr {err!r}"):
            continue
        params, frames, samples = read_wav(out)
        c.expect(params == (2, 2, RATE), f"{song}: WAV format {params}")
        ends_within_release(c, frames, last_event_us(c, song) + END_DELAY_US, song)
        _, info, _ = c.run("--info", song)
        total = float(info.strip().splitlines()[-1].split(":")[1].strip())
        c.expect(total + 0.4 - 0.001 < frames / RATE < total + 5.4 + 0.001,
                 f"{song}: {frames / RATE} s, TOTALTIME {total} s + 0.4 s and its release")
        c.expect(peak(samples) > 1000, f"{song}: the audio is silent (peak {peak(samples)})")
        # It sounds in the middle too, not only at its first note; samples
        # are interleaved, so the middle is at sample `frames`.
        c.expect(peak(samples, frames - RATE, frames + RATE) > 1000, f"{song}: silent in the middle")

    # The same song renders to the same bytes.
    again = os.path.join(work, "again.wav")
    c.run("--render", again, demo01)
    with open(again, "rb") as a, open(os.path.join(work, "DEMO01.RQV.wav"), "rb") as b:
        c.expect(a.read() == b.read(), "rendering DEMO01 twice gives different files")

    # A looping song: exactly the length asked for, audible throughout.
    for max_ms in (5000, 3333):
        out = os.path.join(work, f"demo02-{max_ms}.wav")
        rc, _, err = c.run("--render", out, demo02, "--max-ms", str(max_ms))
        if not c.expect(rc == 0, f"--render DEMO02 --max-ms {max_ms}: status {rc}, {err!r}"):
            continue
        _, frames, samples = read_wav(out)
        c.expect(frames == frames_at(max_ms * 1000), f"DEMO02 --max-ms {max_ms}: {frames} frames")
        c.expect(peak(samples) > 1000, f"DEMO02 --max-ms {max_ms}: silent")

    # A limit longer than a song that ends changes nothing.
    out = os.path.join(work, "demo04-long.wav")
    rc, _, _ = c.run("--render", out, demo04, "--max-ms", "600000")
    if c.expect(rc == 0, f"--render DEMO04 --max-ms 600000: status {rc}"):
        _, frames, _ = read_wav(out)
        ends_within_release(c, frames, last_event_us(c, demo04) + END_DELAY_US, "DEMO04 with a long --max-ms")

    # A song of held-back events only sends nothing: the file is the
    # player's 400 ms, in digital silence.
    mute = write_rqv(os.path.join(work, "mute.rqv"), 96, [(1, 0, [(96, HELD, b"")])])
    out = os.path.join(work, "mute.wav")
    rc, _, err = c.run("--render", out, mute)
    if c.expect(rc == 0 and err == "", f"--render of a song without sound: status {rc}, {err!r}"):
        _, frames, samples = read_wav(out)
        c.expect(frames == frames_at(END_DELAY_US) and peak(samples) == 0,
                 f"a song without sound: {frames} frames, peak {peak(samples)}")

    # A loop that holds nothing to play ends the song, so it renders to its
    # end without a limit.
    idle = write_rqv(os.path.join(work, "idle-loop.rqv"), 96,
                     [(1, 0, [(0, 0x643C90, b""), (96, 0x3C80, b"")]), (2, 0, [(48, HELD, b"")]), (3, 2, [])])
    out = os.path.join(work, "idle-loop.wav")
    rc, _, err = c.run("--render", out, idle)
    if c.expect(rc == 0 and err == "", f"--render of a song whose loop holds nothing: status {rc}, {err!r}"):
        _, frames, _ = read_wav(out)
        ends_within_release(c, frames, last_event_us(c, idle) + END_DELAY_US, "a song whose loop holds nothing")

    # A loop in which no time passes ends the song, so it renders without a
    # limit: its notes at time 0, then the end delay and the release.
    note = (0, 0x00643C90, b"")
    zero_time = write_rqv(os.path.join(work, "zero-time.rqv"), 96, [(1, 0, [note]), (2, 1, [note])])
    out = os.path.join(work, "zero-time.wav")
    rc, _, err = c.run("--render", out, zero_time)
    if c.expect(rc == 0 and err == "", f"--render of a zero-time loop: status {rc}, {err!r}"):
        _, frames, samples = read_wav(out)
        ends_within_release(c, frames, END_DELAY_US, "a zero-time loop")
        c.expect(peak(samples) > 1000, f"a zero-time loop: peak {peak(samples)}")

    # A looping song without a limit renders two loops and the fade.
    out = os.path.join(work, "two-loops.wav")
    rc, stdout, err = c.run("--render", out, demo02)
    if c.expect(rc == 0 and stdout == "" and err == "", f"--render of a looping song: status {rc}, {err[:80]!r}"):
        _, frames, _ = read_wav(out)
        with open(demo02, "rb") as f:
            expected = frames_at(Route(f.read(), jumps=2).jump_us(2) + FADE_US)
        c.expect(frames == expected, f"DEMO02 without --max-ms: {frames} frames, expected {expected}")


def check_errors(c, songs, work):
    good = os.path.join(songs, "DEMO01.RQV")
    missing = os.path.join(work, "no such song.rqv")
    wav = os.path.join(work, "e.wav")
    cases = [
        (["--render", wav, missing], missing, "0x11"),
        (["--play", missing], missing, "0x11"),
        ([missing], missing, "0x11"),
        (["--render", os.path.join(work, "no such folder", "x.wav"), good], os.path.join(work, "no such folder"), "0x13"),
        (["--render", wav, good, "--soundfont", os.path.join(work, "none.sf2")], "none.sf2", "0x11"),
        (["--render", wav, good, "--soundfont", good], good, "0x31"),
    ]
    for args, named, code in cases:
        rc, out, err = c.run(*args)
        c.expect(rc == 1 and out == "" and err.count("\n") == 1 and err.endswith(f"({code})\n") and named in err,
                 f"{args}: status {rc}, stdout {out[:60]!r}, stderr {err!r}; expected ({code})")

    usage = [["--render"], ["--render", wav], ["--render", wav, good, "extra"],
             ["--render", wav, good, "--max-ms", "soon"], ["--render", wav, good, "--device", "0"],
             ["--list-devices", "extra"], ["--play"], ["--play", good, "--device"],
             ["--play", good, "--device", "x"], ["--play", good, "--device", "9999"], [good, "--bogus"],
             [good, "--max-ms", "10"], ["--soundfont"], ["--device", "0"]]
    for args in usage:
        rc, out, err = c.run(*args)
        # One line naming the problem, then where the help is.
        c.expect(rc == 2 and out == "" and re.fullmatch(r"rqvplay: [^\n]+\nsee rqvplay --help\n", err) is not None,
                 f"usage {args}: status {rc}, stdout {out[:60]!r}, stderr {err!r}")
    rc, out, _ = c.run("--help")
    for word in ("--play", "--render", "--device", "--list-devices", "--soundfont"):
        c.expect(rc == 0 and word in out, f"--help does not name {word}")


def check_devices(c):
    rc, out, err = c.run("--list-devices")
    lines = out.splitlines()
    c.expect(rc == 0 and lines[:1] == ["0 FluidSynth"], f"--list-devices: status {rc}, {out[:80]!r} {err!r}")
    for i, line in enumerate(lines):
        number, _, name = line.partition(" ")
        c.expect(number == str(i) and 0 < len(name.encode()) <= 31, f"--list-devices line {line!r}")
    return len(lines)


def play_and_signal(c, args, sig, env, cwd, expected_out):
    p = subprocess.Popen([c.rqvplay, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, cwd=cwd)
    # The six lines come before the playback starts; then give it a moment.
    lines = [p.stdout.readline() for _ in range(6)]
    time.sleep(1.0)
    p.send_signal(sig)
    try:
        rest, err = p.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        p.kill()
        rest, err = p.communicate()
    out = b"".join(lines) + rest
    # Everything put back, it ends as killed by the signal, as a shell's loop expects.
    c.expect(p.returncode == -sig and out.decode() == expected_out and err == b"",
             f"{args} stopped by signal {sig}: status {p.returncode}, stdout {out[:80]!r}, stderr {err[:200]!r}")


def check_live(c, songs, work, device_count):
    env = dict(os.environ, RQVPLAY_AUDIO_DRIVER="file")
    # The terminal closing (SIGHUP) stops it like Ctrl+C and SIGTERM do.
    for song_name, sig in (("DEMO02.RQV", signal.SIGINT), ("DEMO03.RQV", signal.SIGTERM), ("DEMO02.RQV", signal.SIGHUP)):
        song = os.path.join(songs, song_name)
        cwd = tempfile.mkdtemp(dir=work)
        _, info, _ = c.run("--info", song)
        play_and_signal(c, [song], sig, env, cwd, info)
        c.expect(os.path.exists(os.path.join(cwd, "fluidsynth.wav")), f"live {song_name}: no audio output")

    # A song that ends stops by itself, having sounded.
    song = os.path.join(songs, "DEMO04.RQV")
    _, info, _ = c.run("--info", song)
    cwd = tempfile.mkdtemp(dir=work)
    rc, out, err = c.run("--play", song, "--device", "0", env=env, cwd=cwd)
    if c.expect(rc == 0 and out == info and err == "", f"--play DEMO04 to its end: status {rc}, {err!r}"):
        _, _, samples = read_wav(os.path.join(cwd, "fluidsynth.wav"))
        c.expect(peak(samples) > 1000, "live DEMO04: silent")

    if device_count < 2:
        print("ALSA sequencer ports: none here, live play on them not checked")
        return
    play_and_signal(c, ["--play", os.path.join(songs, "DEMO02.RQV"), "--device", "1"], signal.SIGINT, None, work,
                    c.run("--info", os.path.join(songs, "DEMO02.RQV"))[1])


def main():
    a = command_line().parse_args()
    work, c = begin(a, TIMEOUT)
    check_render(c, a.songs, work)
    check_errors(c, a.songs, work)
    count = check_devices(c)
    check_live(c, a.songs, work, count)
    print(f"{c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
