#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""End-to-end checks of how rqvplay sounds and what its renders hold, with
the real synthesizer, libsndfile and the real signals:

  - lengths against the route's times, worked out here from the RQV file
    (oracle.Route): a looping song's N-th loop and fade, a song that ends
    with its release, --max-ms cuts; fades that follow their curve on the
    song's own samples and end in digital silence; the
    first sound at the first note's frame; demo songs and a third-party
    song converted from a Debian package;
  - WAV, FLAC, Ogg Vorbis and Opus read back by libsndfile (rqv_audio_probe)
    with the same length and the catalogue's tags; FLAC holds the WAV's
    samples; WAV to standard output;
  - loop points: the smpl chunk and the LOOPSTART/LOOPLENGTH comments, read
    here from the files' own bytes, at the right frames, and the loop's
    samples those of the song's second pass;
  - GS and XG: a second drum part made by the GS rhythm-part message
    sounds exactly as the drum channel, and not without the message;
  - levels: --gain and --normalize;
  - a render is never lost or endless: SIGINT and SIGTERM, the song as its
    own output, a full device, too long for the format, --max-ms 0, a loop
    in which no time passes, the progress display on a terminal;
  - live play without an audio output, and the fade of --loops live;
  - the synthesizer's threads do not change a sample.
"""
import array
import io
import math
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import time
import wave

from checker import begin, command_line, write_rqv
from oracle import HELD, Route, read_rqv

RATE = 44100
# Where samples are compared across renders, the small sound font: the
# default is the larger one where it is installed.
FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
END_DELAY_US = 400_000
RELEASE_MAX_US = 5_000_000
CUT_FADE_US = 20_000
TIMEOUT = 180

# GS "use for rhythm part", part 11 (channel index 10) on drum map 2.
RHYTHM_PART_11 = bytes([0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x1A, 0x15, 0x02, 0x0F, 0xF7])
GS_RESET = bytes([0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7])
XG_SYSTEM_ON = bytes([0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7])
LONG = 0x80000000


def frames_at(us, rate=RATE):
    return us * rate // 1_000_000


def note_on(channel, key, velocity=100):
    return 0x90 | channel | (key << 8) | (velocity << 16)


def note_off(channel, key):
    return 0x80 | channel | (key << 8)


def control(channel, number, value):
    return 0xB0 | channel | (number << 8) | (value << 16)


def program(channel, number):
    return 0xC0 | channel | (number << 8)


def long_event(delta, data):
    return (delta, LONG | len(data), data)


class Audio:
    """Interleaved 16-bit stereo samples and what libsndfile says of the file."""

    def __init__(self, info, samples):
        self.info = info
        self.samples = samples

    @property
    def frames(self):
        return int(self.info.get("frames", "0"))

    def peak(self, start=0, end=None):
        part = self.samples[2 * start:None if end is None else 2 * end]
        return max((abs(s) for s in part), default=0)

    def first_sound(self):
        return next((i // 2 for i, s in enumerate(self.samples) if s != 0), None)


class Sound:
    def __init__(self, c, probe, work):
        self.c = c
        self.probe = probe
        self.work = work

    def path(self, name):
        return os.path.join(self.work, name)

    def read(self, path):
        info = {}
        r = subprocess.run([self.probe, path], capture_output=True, text=True, timeout=TIMEOUT)
        if r.returncode != 0:
            return None
        for line in r.stdout.splitlines():
            key, _, value = line.partition(" ")
            info[key] = value
        raw = subprocess.run([self.probe, path, "--samples"], capture_output=True, timeout=TIMEOUT).stdout
        samples = array.array("h", raw)
        if sys.byteorder == "big":
            samples.byteswap()
        return Audio(info, samples)

    def render(self, song, out_name, *options, expect=0, clipping=False):
        """Renders; the file read back, or None after a failed check.
        `clipping`: the one line that says samples were clipped may stand
        on standard error."""
        out = self.path(out_name)
        rc, stdout, err = self.c.run("--render", out, song, *options)
        quiet = err == "" or (clipping and err.count("\n") == 1 and " samples clipped (peak " in err)
        if not self.c.expect(rc == expect and stdout == "" and (expect != 0 or quiet),
                             f"--render {out_name} {os.path.basename(song)} {' '.join(options)}: "
                             f"status {rc}, stderr {err[:300]!r}"):
            return None
        return self.read(out) if expect == 0 else None


def song_bytes(path):
    with open(path, "rb") as f:
        return f.read()


# ---------------------------------------------------------------- lengths and fades

def fade_gain(progress):
    """The outputs' fade: a raised cosine from 1 at the start to 0 at the end."""
    return 0.5 * (1 + math.cos(math.pi * min(max(progress, 0.0), 1.0)))


def check_fade_curve(s, song, faded, fade):
    """A render with --loops 3 --fade F against one that fades later: the same
    samples up to the third jump, then each 10 ms of the fade the same music
    at the fade's gain for its place, from the jump to F seconds after it."""
    c = s.c
    route = Route(song_bytes(song), jumps=4)
    reference = s.render(song, "fade-reference.wav", "--loops", "4", "--fade", "0")
    if reference is None:
        return
    start, end = frames_at(route.jump_us(3)), frames_at(route.jump_us(3) + int(fade * 1_000_000))
    if not c.expect(frames_at(route.jump_us(4)) >= end and faded.samples[:2 * start] == reference.samples[:2 * start],
                    "the faded render differs from the reference before its fade starts"):
        return
    window, worst, measured = RATE // 100, 0.0, 0
    for at in range(start, end - window, window):
        ref = reference.samples[2 * at:2 * (at + window)]
        got = faded.samples[2 * at:2 * (at + window)]
        energy = sum(x * x for x in ref)
        if energy < 300 * 300 * len(ref):
            continue  # too quiet to measure a gain in 16 bits
        gain = sum(x * y for x, y in zip(ref, got)) / energy
        worst = max(worst, abs(gain - fade_gain((at + window / 2 - start) / (end - start))))
        measured += 1
    c.expect(measured > 100 and worst < 0.01,
             f"the fade's gain strays {worst:.3f} from its curve ({measured} windows of 10 ms measured)")


def check_lengths(s, songs, converter):
    c = s.c
    demo02 = os.path.join(songs, "DEMO02.RQV")
    route = Route(song_bytes(demo02), jumps=3)

    # A looping song: 2 loops and an 8 s fade unless told otherwise, ending
    # in digital silence; the fade lowers the level while the song goes on.
    for options, loops, fade in (((), 2, 8.0), (("--loops", "3", "--fade", "2.5"), 3, 2.5),
                                 (("--loops", "1", "--fade", "0"), 1, 0.0)):
        a = s.render(demo02, f"demo02-{loops}.wav", *options)
        if a is None:
            continue
        jump = route.jump_us(loops)
        expected = frames_at(jump + int(fade * 1_000_000))
        c.expect(a.frames == expected, f"DEMO02 {options}: {a.frames} frames, expected {expected} "
                                       f"(loop {loops} at {jump} us, {fade} s fade)")
        c.expect(a.peak() > 1000, f"DEMO02 {options}: silent")
        c.expect(a.peak(a.frames - 8) == 0, f"DEMO02 {options}: its last frames are not digital silence")
        if fade >= 2:
            start = frames_at(jump)
            before = a.peak(start - RATE // 2, start)
            late = a.peak(frames_at(jump + int(fade * 900_000)), a.frames)
            c.expect(before > 1000 and late < before // 20,
                     f"DEMO02 {options}: peak {before} before the fade, {late} in its last tenth")
            c.expect(a.peak(start, frames_at(jump + int(fade * 300_000))) > 0,
                     f"DEMO02 {options}: the song does not go on under the fade")

        if loops == 3:
            check_fade_curve(s, demo02, a, fade)

    # --max-ms cuts exactly, with a short fade of its own: no click.
    for max_ms in (5000, 3333):
        a = s.render(demo02, f"demo02-cut{max_ms}.wav", "--max-ms", str(max_ms))
        if a is None:
            continue
        c.expect(a.frames == frames_at(max_ms * 1000), f"DEMO02 --max-ms {max_ms}: {a.frames} frames")
        c.expect(a.peak(0, a.frames - frames_at(CUT_FADE_US)) > 1000, f"DEMO02 --max-ms {max_ms}: silent")
        c.expect(a.peak(a.frames - 2) == 0, f"DEMO02 --max-ms {max_ms}: ends with a click, not its fade")

    # Songs that end: to the last event, the player's 400 ms, and the
    # release until silent, no more than a few seconds.
    for name in ("DEMO01.RQV", "DEMO04.RQV", "DEMO05.RQV"):
        song = os.path.join(songs, name)
        r = Route(song_bytes(song))
        a = s.render(song, name + ".wav")
        if a is None:
            continue
        stop = frames_at(r.last_event_us + END_DELAY_US)
        c.expect(stop <= a.frames <= stop + frames_at(RELEASE_MAX_US),
                 f"{name}: {a.frames} frames; the stop is at {stop}, the release may add 5 s")
        c.expect(a.peak(0, stop) > 1000 and a.peak(a.frames - RATE // 100) < 64,
                 f"{name}: peak {a.peak(0, stop)}, {a.peak(a.frames - RATE // 100)} in the last 10 ms")
        # It ends once the release is silent, not at the limit, and not
        # after a stretch of silence.
        trailing = next((i for i, v in enumerate(reversed(a.samples)) if v != 0), len(a.samples)) // 2
        c.expect(a.frames < stop + frames_at(RELEASE_MAX_US) and trailing < 1024,
                 f"{name}: {a.frames - stop} frames after the stop, the last {trailing} of them silent")
        first = frames_at(r.first_note_us)
        c.expect(a.first_sound() is not None and first <= a.first_sound() < first + 64,
                 f"{name}: first sound at frame {a.first_sound()}, the first note at {first}")
        # A limit beyond the song's end changes nothing.
        if name == "DEMO04.RQV":
            b = s.render(song, "demo04-long.wav", "--max-ms", "600000")
            c.expect(b is not None and b.samples == a.samples, "DEMO04 with a long --max-ms differs")

    # The first sound exactly at the first note's frame: a loud, fast
    # attack at a moment that is no multiple of the synthesizer's block.
    fixture = write_rqv(s.path("first.rqv"), 96, [(1, 0, [(0, program(0, 81), b""), (37, note_on(0, 72, 127), b""),
                                                          (96, note_off(0, 72), b"")])])
    a = s.render(fixture, "first.wav", "--gain", "10", clipping=True)
    if a is not None:
        first = frames_at(Route(song_bytes(fixture)).first_note_us)
        # The voice starts at its frame and its attack reaches a 16-bit step
        # a frame or two later.
        c.expect(first % 64 != 0 and a.first_sound() is not None and first <= a.first_sound() <= first + 3,
                 f"a note at frame {first}: first sound at {a.first_sound()}")

    check_release_tail(s)
    check_pitch(s)

    # A third-party song from a Debian package, converted: once as it
    # ends, once looping from its second block.
    midi = "/usr/share/games/liquidwar/music/colossus.mid"
    for loop_from in (None, 1):
        rqv = s.path(f"colossus{'' if loop_from is None else '-loop'}.rqv")
        command = [sys.executable, converter, midi, rqv, "--block-events", "64"]
        if loop_from is not None:
            command += ["--loop-from", str(loop_from)]
        if not c.expect(subprocess.run(command, capture_output=True).returncode == 0, f"midi2rqv {midi}"):
            continue
        r = Route(song_bytes(rqv), jumps=2)
        a = s.render(rqv, os.path.basename(rqv) + ".wav")
        if a is None:
            continue
        if r.loops:
            expected = frames_at(r.jump_us(2) + 8_000_000)
            c.expect(a.frames == expected, f"colossus, looping: {a.frames} frames, expected {expected}")
            c.expect(a.peak(a.frames - 8) == 0, "colossus, looping: the fade does not end in silence")
        else:
            stop = frames_at(r.last_event_us + END_DELAY_US)
            c.expect(stop <= a.frames <= stop + frames_at(RELEASE_MAX_US), f"colossus: {a.frames} frames, stop {stop}")
        c.expect(a.peak() > 1000 and a.peak(a.frames // 2 - RATE, a.frames // 2 + RATE) > 300,
                 f"colossus: silent (peak {a.peak()})")
        first = frames_at(r.first_note_us)
        c.expect(a.first_sound() is not None and first <= a.first_sound() < first + 64,
                 f"colossus: first sound at {a.first_sound()}, first note at {first}")


def check_release_tail(s):
    """The release after a song's end lasts as long as the notes sound, up
    to its limit: the same song followed by 20 s of nothing is the same
    render up to the end, and silent after it."""
    c = s.c
    events = [(0, program(0, 48), b""), (0, note_on(0, 60), b""), (0, note_on(0, 64), b""),
              (96, note_off(0, 60), b""), (0, note_off(0, 64), b"")]
    ends = write_rqv(s.path("release.rqv"), 96, [(1, 0, events)])
    later = write_rqv(s.path("release-later.rqv"), 96, [(1, 0, events + [(96 * 40, HELD, b"")])])
    a = s.render(ends, "release.wav", "--soundfont", FONT)
    b = s.render(later, "release-later.wav", "--soundfont", FONT)
    if a is None or b is None:
        return
    stop = frames_at(Route(song_bytes(ends)).last_event_us + END_DELAY_US)
    c.expect(a.frames - stop > RATE and a.samples == b.samples[:len(a.samples)] and b.peak(a.frames) == 0,
             f"the release: {a.frames - stop} frames after the stop, the same as with time to spare: "
             f"{a.samples == b.samples[:len(a.samples)]}, peak {b.peak(a.frames)} after it")


def pitch(audio, rate, start, length):
    """The fundamental of the left channel over `length` frames from
    `start`, between 300 and 600 Hz, by autocorrelation."""
    x = audio.samples[2 * start:2 * (start + length):2]
    mean = sum(x) / len(x)
    x = [v - mean for v in x]
    lo, hi = rate // 600, rate // 300 + 1
    n = len(x) - hi - 1

    def r(lag):
        return sum(x[i] * x[i + lag] for i in range(n))

    scores = {lag: r(lag) for lag in range(lo - 1, hi + 2)}
    best = max(range(lo, hi + 1), key=scores.get)
    a, b, c = scores[best - 1], scores[best], scores[best + 1]
    offset = 0.5 * (a - c) / (a - 2 * b + c) if a - 2 * b + c else 0.0
    return rate / (best + offset)


def check_pitch(s):
    """A4 is 440 Hz at every rate a file takes: the synthesizer runs at the
    file's rate (one left at 44.1 kHz under a 48 kHz file sounds 9 % high)."""
    c = s.c
    song = write_rqv(s.path("a440.rqv"), 96, [(1, 0, [(0, program(0, 73), b""), (0, note_on(0, 69), b""),
                                                       (192, note_off(0, 69), b"")])])
    for name, options, rate in (("a440.wav", (), RATE), ("a440-22050.wav", ("--rate", "22050"), 22050),
                                ("a440-96000.flac", ("--rate", "96000"), 96000), ("a440.opus", (), 48000),
                                ("a440-16000.opus", ("--rate", "16000"), 16000), ("a440-8000.wav", ("--rate", "8000"), 8000)):
        a = s.render(song, name, "--soundfont", FONT, *options)
        if a is None:
            continue
        heard = pitch(a, rate, rate * 3 // 10, rate // 10)
        c.expect(a.info.get("rate") == str(rate) and abs(heard / 440 - 1) < 0.015,
                 f"{name}: A4 sounds at {heard:.1f} Hz at {a.info.get('rate')} Hz")


# ---------------------------------------------------------------- formats

def check_formats(s, songs):
    c = s.c
    demo03 = os.path.join(songs, "DEMO03.RQV")
    wav = s.render(demo03, "demo03.wav")
    if wav is None:
        return
    c.expect(wav.info.get("title") == "夜明けのアルペジオ" and wav.info.get("album") == "RQVデモ曲集",
             f"WAV tags: {wav.info}")
    opus_frames = frames_at(Route(song_bytes(demo03), jumps=2).jump_us(2) + 8_000_000, 48000)
    for name, fmt, rate, frames in (("demo03.flac", "FLAC", RATE, wav.frames), ("demo03.ogg", "OGG", RATE, wav.frames),
                                    ("demo03.oga", "OGG", RATE, wav.frames), ("demo03.opus", "OGG", 48000, opus_frames)):
        a = s.render(demo03, name)
        if a is None:
            continue
        c.expect(a.info.get("format", "").startswith(fmt) and a.info.get("rate") == str(rate),
                 f"{name}: {a.info.get('format')} at {a.info.get('rate')}")
        c.expect(a.frames == frames, f"{name}: {a.frames} frames, expected {frames}")
        c.expect(a.info.get("title") == wav.info["title"] and a.info.get("album") == wav.info["album"],
                 f"{name}: tags {a.info.get('title')!r} {a.info.get('album')!r}")
        if name.endswith(".flac"):
            c.expect(a.samples == wav.samples, "FLAC does not hold the WAV's samples")
        else:
            c.expect(a.peak() > 1000, f"{name}: silent")
    # --format over the name; --rate.
    a = s.render(demo03, "demo03-flac.audio", "--format", "flac", "--rate", "22050")
    c.expect(a is not None and a.info.get("format", "").startswith("FLAC") and a.info.get("rate") == "22050" and
             a.frames == frames_at(Route(song_bytes(demo03), jumps=2).jump_us(2) + 8_000_000, 22050),
             f"--format flac --rate 22050: {None if a is None else a.info}")
    # "-" is WAV on standard output, the same bytes as a file.
    r = subprocess.run([c.rqvplay, "--render", "-", os.path.join(songs, "DEMO04.RQV")], capture_output=True,
                       timeout=TIMEOUT)
    file_render = s.path("demo04-file.wav")
    c.run("--render", file_render, os.path.join(songs, "DEMO04.RQV"))
    c.expect(r.returncode == 0 and r.stdout == song_bytes(file_render) and r.stdout[:4] == b"RIFF",
             f"--render - : status {r.returncode}, {len(r.stdout)} bytes")
    with wave.open(io.BytesIO(r.stdout)) as w:
        c.expect(w.getnframes() * 4 == len(r.stdout) - r.stdout.index(b"data") - 8, "--render - : header sizes wrong")
    # A file standard output is redirected to is written in place.
    with open(s.path("redirected.wav"), "wb") as f:
        rc = subprocess.run([c.rqvplay, "--render", "-", os.path.join(songs, "DEMO04.RQV")], stdout=f,
                            timeout=TIMEOUT).returncode
    c.expect(rc == 0 and song_bytes(s.path("redirected.wav")) == r.stdout, "--render - > file differs")


# ---------------------------------------------------------------- loop points

def riff_chunks(data):
    pos, chunks = 12, {}
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        chunks[cid] = data[pos + 8:pos + 8 + size]
        pos += 8 + size + (size & 1)
    return chunks


def vorbis_comments(block, offset):
    vendor = struct.unpack_from("<I", block, offset)[0]
    pos = offset + 4 + vendor
    count = struct.unpack_from("<I", block, pos)[0]
    pos += 4
    out = {}
    for _ in range(count):
        n = struct.unpack_from("<I", block, pos)[0]
        key, _, value = block[pos + 4:pos + 4 + n].decode().partition("=")
        out[key.upper()] = value
        pos += 4 + n
    return out


def flac_comments(data):
    assert data[:4] == b"fLaC"
    pos = 4
    while True:
        header, length = data[pos], int.from_bytes(data[pos + 1:pos + 4], "big")
        if header & 0x7F == 4:
            return vorbis_comments(data[pos + 4:pos + 4 + length], 0)
        pos += 4 + length
        if header & 0x80:
            return {}


def ogg_crc(page):
    crc = 0
    for b in page:
        crc ^= b << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) & 0xFFFFFFFF if crc & 0x80000000 else (crc << 1) & 0xFFFFFFFF
    return crc


def ogg_comments(data, check_pages):
    """The comment header's comments; every page's sequence number and
    checksum looked at on the way (the first pages, or all)."""
    pos, packet, packets, number, good = 0, b"", [], 0, True
    while pos < len(data) and (check_pages or len(packets) < 2):
        if data[pos:pos + 4] != b"OggS":
            return None, False
        segments = data[pos + 26]
        lacing = data[pos + 27:pos + 27 + segments]
        size = 27 + segments + sum(lacing)
        page = bytearray(data[pos:pos + size])
        stored = struct.unpack_from("<I", page, 22)[0]
        page[22:26] = b"\0\0\0\0"
        good = good and stored == ogg_crc(bytes(page)) and struct.unpack_from("<I", page, 18)[0] == number
        number += 1
        body = pos + 27 + segments
        for length in lacing:
            packet += data[body:body + length]
            body += length
            if length < 255:
                packets.append(packet)
                packet = b""
        pos += size
    if len(packets) < 2:
        return None, False
    comment = packets[1]
    return vorbis_comments(comment, 8 if comment[:8] == b"OpusTags" else 7), good


def check_loop_points(s, songs):
    c = s.c
    demo02 = os.path.join(songs, "DEMO02.RQV")
    route = Route(song_bytes(demo02), jumps=2)
    start = frames_at(route.loop_start_us)
    length = frames_at(route.jump_us(2)) - frames_at(route.jump_us(1))
    wav = s.render(demo02, "loop.wav", "--loop-points")
    # The same song without a fade until its third loop: the loop points'
    # file is its intro and its second pass.
    plain = s.render(demo02, "loop-plain.wav", "--loops", "3")
    if wav is None or plain is None:
        return
    c.expect(wav.frames == start + length, f"--loop-points: {wav.frames} frames, expected {start} + {length}")
    smpl = riff_chunks(song_bytes(s.path("loop.wav"))).get(b"smpl", b"")
    if c.expect(len(smpl) >= 60, "--loop-points: the WAV has no smpl chunk"):
        loops, = struct.unpack_from("<I", smpl, 28)
        _cue, _type, first, last = struct.unpack_from("<IIII", smpl, 36)
        c.expect(loops == 1 and first == start and last == start + length - 1,
                 f"smpl loop {first}..{last} ({loops} loops), expected {start}..{start + length - 1}")
    jump1 = frames_at(route.jump_us(1))
    c.expect(wav.samples[:2 * start] == plain.samples[:2 * start], "--loop-points: the intro differs from the song's")
    c.expect(wav.samples[2 * start:] == plain.samples[2 * jump1:2 * (jump1 + length)],
             "--loop-points: the loop is not the song's second pass")

    for name in ("loop.flac", "loop.ogg", "loop.opus"):
        a = s.render(demo02, name, "--loop-points")
        if a is None:
            continue
        data = song_bytes(s.path(name))
        rate = 48000 if name.endswith(".opus") else RATE
        expected = (frames_at(route.loop_start_us, rate),
                    frames_at(route.jump_us(2), rate) - frames_at(route.jump_us(1), rate))
        if name.endswith(".flac"):
            comments, pages = flac_comments(data), True
        else:
            comments, pages = ogg_comments(data, check_pages=True)
        got = (int(comments.get("LOOPSTART", -1)), int(comments.get("LOOPLENGTH", -1))) if comments else None
        c.expect(got == expected and pages, f"{name}: loop {got}, expected {expected}; pages right: {pages}")
        c.expect(comments and comments.get("TITLE") == "森の小径", f"{name}: comments {comments}")
        c.expect(a.frames == expected[0] + expected[1], f"{name}: {a.frames} frames")
        if name.endswith(".flac"):
            c.expect(a.samples == wav.samples, "FLAC loop render differs from the WAV's")

    # A song that ends has no loop to mark.
    rc, _, err = c.run("--render", s.path("noloop.wav"), os.path.join(songs, "DEMO01.RQV"), "--loop-points")
    c.expect(rc == 2 and "--loop-points" in err, f"--loop-points on a song that ends: status {rc}, {err[:100]!r}")


# ---------------------------------------------------------------- GS and XG

def without(blocks, drop):
    """The same blocks with the events `drop` picks held back, so that
    nothing moves in time."""
    return [(i, l, [(d, HELD, b"") if drop(w, p) else (d, w, p) for d, w, p in events]) for i, l, events in blocks]


def check_gs_xg(s, songs):
    c = s.c
    demo05 = os.path.join(songs, "DEMO05.RQV")
    timebase, blocks = read_rqv(song_bytes(demo05))
    is_rhythm = lambda w, p: w & LONG and p == RHYTHM_PART_11  # noqa: E731
    is_bank = lambda w, p: not w & LONG and w & 0xF0 == 0xB0 and (w >> 8) & 0x7F in (0, 32)  # noqa: E731
    c.expect(any(is_rhythm(w, p) for _, _, ev in blocks for _, w, p in ev) and
             any(is_bank(w, p) for _, _, ev in blocks for _, w, p in ev),
             "DEMO05 has no GS rhythm-part message or no bank selects")
    full = s.render(demo05, "demo05.wav")
    plain = write_rqv(s.path("demo05-plain.rqv"), timebase, without(blocks, lambda w, p: is_rhythm(w, p) or is_bank(w, p)))
    bare = s.render(plain, "demo05-plain.wav")
    if full is not None and bare is not None:
        c.expect(full.frames > 0 and full.samples != bare.samples,
                 "DEMO05 renders the same without its rhythm-part message and bank selects")

    # As intended: the second drum part sounds exactly as the same notes on
    # the drum channel; without the message it is a melodic part.
    def drums(channel, setup):
        events = [long_event(0, GS_RESET)] + setup + [(0, program(channel, 25), b"")]
        for i in range(8):
            key = (39, 56, 45, 36)[i % 4]
            events += [(96 if i else 48, note_on(channel, key), b""), (24, note_off(channel, key), b"")]
        return [(1, 0, events)]

    moved = s.render(write_rqv(s.path("rhythm11.rqv"), 96, drums(10, [long_event(24, RHYTHM_PART_11)])), "rhythm11.wav")
    ten = s.render(write_rqv(s.path("rhythm10.rqv"), 96, drums(9, [(24, HELD, b"")])), "rhythm10.wav")
    melodic = s.render(write_rqv(s.path("melodic11.rqv"), 96, drums(10, [(24, HELD, b"")])), "melodic11.wav")
    if moved and ten and melodic:
        c.expect(moved.samples == ten.samples, "a GS rhythm part does not sound as the drum channel")
        c.expect(moved.samples != melodic.samples, "the GS rhythm-part message changes nothing")

    # XG: bank 127 on a part makes it drums once the song says XG.
    def xg(reset, channel, bank):
        events = [long_event(0, reset), (24, control(channel, 0, bank), b""), (0, program(channel, 0), b"")]
        for i in range(6):
            key = (36, 38, 42)[i % 3]
            events += [(96 if i else 48, note_on(channel, key), b""), (24, note_off(channel, key), b"")]
        return [(1, 0, events)]

    xg_drums = s.render(write_rqv(s.path("xg12.rqv"), 96, xg(XG_SYSTEM_ON, 11, 127)), "xg12.wav")
    xg_ten = s.render(write_rqv(s.path("xg10.rqv"), 96, xg(XG_SYSTEM_ON, 9, 0)), "xg10.wav")
    gs_127 = s.render(write_rqv(s.path("gs12.rqv"), 96, xg(GS_RESET, 11, 127)), "gs12.wav")
    if xg_drums and xg_ten and gs_127:
        c.expect(xg_drums.samples == xg_ten.samples, "XG bank 127 does not make a drum part")
        c.expect(gs_127.samples != xg_drums.samples, "GS reads XG's drum bank as drums")


# ---------------------------------------------------------------- levels

def check_levels(s, songs):
    c = s.c
    song = os.path.join(songs, "DEMO01.RQV")
    base = s.render(song, "level.wav")
    double = s.render(song, "level-gain.wav", "--gain", "0.4")
    normal = s.render(song, "level-normal.wav", "--normalize")
    normal_flac = s.render(song, "level-normal.flac", "--normalize")
    if base and double and normal:
        ratio = double.peak() / base.peak()
        c.expect(1.9 < ratio < 2.1, f"--gain 0.4: peak {double.peak()} against {base.peak()} at the default")
        target = round(32767 * 10 ** (-1 / 20))
        c.expect(abs(normal.peak() - target) <= 1, f"--normalize: peak {normal.peak()}, -1 dBFS is {target}")
        c.expect(normal.frames == base.frames and normal_flac and normal_flac.samples == normal.samples,
                 "--normalize changes the length, or FLAC differs")
    rc, _, err = c.run("--render", s.path("x.wav"), song, "--gain", "11")
    c.expect(rc == 2 and "--gain" in err, f"--gain 11: status {rc}")

    # Clipping is said, with how many samples and the gain that avoids it;
    # at that gain the file comes close to full scale and clips nothing.
    rc, _, err = c.run("--render", s.path("clipped.wav"), song, "--gain", "10", "--soundfont", FONT)
    said = re.fullmatch(r"rqvplay: .*clipped\.wav: (\d+) samples clipped \(peak \+([\d.]+) dBFS\); "
                        r"--gain ([\d.]+) would avoid it\n", err)
    loud = s.read(s.path("clipped.wav")) if rc == 0 else None
    if c.expect(rc == 0 and said and loud, f"--gain 10: status {rc}, {err!r}"):
        at_full_scale = sum(1 for v in loud.samples if v in (32767, -32768))
        count = int(said.group(1))
        c.expect(0 < count <= at_full_scale and count >= at_full_scale * 0.99,
                 f"--gain 10: {count} samples said clipped, {at_full_scale} at full scale in the file")
        safe = s.render(song, "unclipped.wav", "--gain", said.group(3), "--soundfont", FONT)
        c.expect(safe is not None and 0.9 * 32767 < safe.peak() <= 32767,
                 f"--gain {said.group(3)}: peak {None if safe is None else safe.peak()}")


# ---------------------------------------------------------------- never lost or endless

def check_never_lost(s, songs):
    c = s.c
    demo02 = os.path.join(songs, "DEMO02.RQV")
    # A signal during a long render leaves a valid file of what was
    # rendered: sent once the progress display says two seconds are (every
    # frame rendered reaches the file, the queued ones when it closes).
    # A hundred passes: 36 minutes, long enough to be stopped, and a WAV
    # whose 380 MB the free-space check finds on any test machine.
    for sig, status, name in ((signal.SIGINT, 130, "signal.wav"), (signal.SIGTERM, 143, "signal.flac")):
        out = s.path(name)
        leader, follower = pty.openpty()
        p = subprocess.Popen([c.rqvplay, "--render", out, demo02, "--loops", "100"], stdout=subprocess.PIPE,
                             stderr=follower)
        os.close(follower)
        shown = rendered_seconds(p, leader, 2.0)
        p.send_signal(sig)
        try:
            p.communicate(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            p.kill()
            p.communicate()
        err = shown.decode("utf-8", "replace")[-200:]
        os.close(leader)
        a = s.read(out) if os.path.exists(out) else None
        c.expect(p.returncode == status and a is not None and a.frames > RATE and len(a.samples) == 2 * a.frames,
                 f"{name} stopped by signal {sig}: status {p.returncode}, {None if a is None else a.frames} frames, "
                 f"stderr {err[:200]!r}")
        if name.endswith(".wav") and a is not None:
            data = song_bytes(out)
            c.expect(struct.unpack_from("<I", data, 4)[0] == len(data) - 8, "the interrupted WAV's RIFF size is wrong")

    # The song is not its own output.
    copy = s.path("self.rqv")
    with open(copy, "wb") as f:
        f.write(song_bytes(demo02))
    rc, _, err = c.run("--render", copy, copy, "--format", "wav")
    c.expect(rc == 1 and "song itself" in err and song_bytes(copy) == song_bytes(demo02),
             f"--render SONG SONG: status {rc}, {err!r}")

    # A write error is reported.
    if os.path.exists("/dev/full"):
        rc, _, err = c.run("--render", "/dev/full", os.path.join(songs, "DEMO04.RQV"), "--format", "wav")
        c.expect(rc == 1 and "/dev/full" in err and "No space left on device" in err,
                 f"--render /dev/full: status {rc}, {err!r}")

    # A song that would last for ages fails at once, saying why; so does a
    # render longer than FLAC counts.
    # (Not even a compressed format's silence would fit: 64 waits of 68
    # years each, more than 10 TB at 100 bytes a second.)
    endless = write_rqv(s.path("endless.rqv"), 1, [(1, 0, [(0, (1 << 24) | 0xFFFFFF, b""), (0, note_on(0, 60), b"")] +
                                                    [(0xFFFFFFFF, HELD, b"")] * 63 + [(0xFFFFFFFF, note_off(0, 60), b"")])])
    for name in ("endless.wav", "endless.flac", "endless.ogg", "endless.opus"):
        try:
            r = subprocess.run([c.rqvplay, "--render", s.path(name), endless], capture_output=True, timeout=20)
            rc, err = r.returncode, r.stderr.decode()
        except subprocess.TimeoutExpired:
            rc, err = None, "still rendering after 20 s"
        c.expect(rc == 1 and "render would last" in err and not os.listdir(os.path.dirname(s.path(name))).count(name),
                 f"{name}: status {rc}, {err!r}")

    # --max-ms 0: an empty file at once, a valid one in every format: WAV's
    # sizes right (Python's wave reads it), FLAC's header there (its count
    # of samples 0, which FLAC calls unknown), Opus's stream ended.
    for name in ("zero.wav", "zero.flac", "zero.ogg", "zero.opus", "zero-24k.opus"):
        options = ("--max-ms", "0") + (("--rate", "24000") if "24k" in name else ())
        a = s.render(demo02, name, *options)
        if not c.expect(a is not None, f"--max-ms 0 into {name}: libsndfile cannot read it"):
            continue
        data = song_bytes(s.path(name))
        c.expect(a.samples == array.array("h") and (a.frames == 0 or name.endswith(".flac")),
                 f"--max-ms 0 into {name}: {a.frames} frames, {len(a.samples)} samples")
        if name.endswith(".wav"):
            try:
                with wave.open(s.path(name)) as w:
                    frames = w.getnframes()
            except (wave.Error, EOFError, RuntimeError):
                frames = None
            c.expect(frames == 0 and struct.unpack_from("<I", data, 4)[0] == len(data) - 8,
                     f"{name}: Python's wave reads {frames} frames, RIFF size {struct.unpack_from('<I', data, 4)[0]} "
                     f"in {len(data)} bytes")
        elif name.endswith(".flac"):
            c.expect(data[:4] == b"fLaC" and data[4] & 0x7F == 0 and int.from_bytes(data[5:8], "big") == 34,
                     f"{name}: no STREAMINFO: {data[:8]!r}")
        else:
            c.expect(ogg_ends(data), f"{name}: its last page does not end the stream")

    # Bad names and formats are usage errors naming the option.
    for args, word in ((["--render", s.path("x.mp3"), demo02], "--render"),
                       (["--render", s.path("x.wav"), demo02, "--format", "mp3"], "--format"),
                       (["--render", "-", demo02, "--format", "flac"], "--render"),
                       (["--render", s.path("x.opus"), demo02, "--rate", "44100"], "--rate"),
                       (["--render", s.path("x.wav"), demo02, "--loops", "0"], "--loops"),
                       (["--render", s.path("x.wav"), demo02, "--fade", "-1"], "--fade"),
                       (["--render", s.path("x.wav"), demo02, "--loop-points", "--loops", "2"], "--loop-points"),
                       (["--render", s.path("x.wav"), demo02, "--audio-driver", "alsa"], "--audio-driver"),
                       ([demo02, "--normalize"], "--normalize"),
                       (["--events", demo02, "--loops", "2"], "--loops")):
        rc, out, err = c.run(*args)
        first_line = err.splitlines()[0] if err else ""
        c.expect(rc == 2 and out == "" and word in first_line, f"usage {args[-3:]}: status {rc}, stderr {err[:100]!r}")

    # A progress bar on a terminal, none otherwise (the renders above).
    leader, follower = pty.openpty()
    p = subprocess.Popen([c.rqvplay, "--render", s.path("progress.wav"), os.path.join(songs, "DEMO05.RQV")],
                         stdout=subprocess.PIPE, stderr=follower)
    os.close(follower)
    shown = b""
    while True:
        ready, _, _ = select.select([leader], [], [], TIMEOUT)
        try:
            chunk = os.read(leader, 4096) if ready else b""
        except OSError:
            chunk = b""
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    p.wait(timeout=TIMEOUT)
    text = shown.decode("utf-8", "replace")
    c.expect(p.returncode == 0 and "rendering" in text and "\r" in text and "x" in text.splitlines()[-1],
             f"no progress on a terminal: {text[-200:]!r}")


def rendered_seconds(p, leader, seconds):
    """Reads the progress display (on the pty `leader`) until it shows
    `seconds` rendered or the render ends; what it showed."""
    shown = b""
    while p.poll() is None:
        ready, _, _ = select.select([leader], [], [], 1)
        try:
            shown += os.read(leader, 4096) if ready else b""
        except OSError:
            break
        times = re.findall(rb"rendering (\d+):(\d+)\.(\d) of", shown)
        if times and int(times[-1][0]) * 60 + int(times[-1][1]) + int(times[-1][2]) / 10 >= seconds:
            break
    return shown


def ogg_ends(data):
    """Whether the last Ogg page of `data` ends its stream."""
    pos, last = 0, None
    while pos + 27 <= len(data) and data[pos:pos + 4] == b"OggS":
        segments = data[pos + 26]
        last = data[pos + 5]
        pos += 27 + segments + sum(data[pos + 27:pos + 27 + segments])
    return pos == len(data) and last is not None and last & 4 != 0


def check_idle_loop(s):
    """A loop in which no song time passes ends the song, as one that
    writes nothing does: --render and --events --max-ms both end."""
    c = s.c
    song = write_rqv(s.path("timeless.rqv"), 96, [(1, 0, [(0, note_on(0, 60), b""), (96, note_off(0, 60), b"")]),
                                                  (2, 0, [(0, control(0, 7, 100), b"")]), (3, 2, [])])
    ended = {}
    for name, args in (("--render", ["--render", s.path("timeless.wav"), song]),
                       ("--events", ["--events", song, "--max-ms", "1000"])):
        try:
            ended[name] = subprocess.run([c.rqvplay, *args], capture_output=True, timeout=30).returncode == 0
        except subprocess.TimeoutExpired:
            ended[name] = False
        c.expect(ended[name], f"a loop in which no time passes: {name} did not end")
    if ended["--render"]:
        stop = frames_at(Route(song_bytes(song)).last_event_us + END_DELAY_US)
        a = s.read(s.path("timeless.wav"))
        c.expect(a is not None and stop <= a.frames <= stop + frames_at(RELEASE_MAX_US),
                 f"a loop in which no time passes: {None if a is None else a.frames} frames")


# ---------------------------------------------------------------- live play

def check_live(s, songs):
    c = s.c
    # No audio output is no error: the song plays in real time to its end.
    song = os.path.join(songs, "DEMO04.RQV")
    route = Route(song_bytes(song))
    env = {k: v for k, v in os.environ.items() if k != "RQVPLAY_AUDIO_DRIVER"}
    started = time.monotonic()
    rc, out, err = c.run(song, env=env, cwd=s.work)
    spent = time.monotonic() - started
    _, info, _ = c.run("--info", song)
    lines = err.splitlines()
    c.expect(rc == 0 and out == info and (lines == [] or (len(lines) == 1 and "no audio output" in lines[0] and
                                                          "--render" in lines[0] and "--audio-driver" in lines[0])),
             f"rqvplay FILE: status {rc}, stderr {err!r}")
    c.expect(spent >= (route.last_event_us + END_DELAY_US) / 1e6, f"rqvplay FILE ended after {spent:.2f} s")

    # A driver FluidSynth does not know is a usage error listing those it
    # knows; one that cannot open, an error naming it and why.
    rc, _, err = c.run(song, "--audio-driver", "bogus")
    c.expect(rc == 2 and "--audio-driver" in err and "file" in err.splitlines()[0], f"--audio-driver bogus: {err!r}")
    rc, _, err = c.run(song, env=dict(env, RQVPLAY_AUDIO_DRIVER="bogus"))
    c.expect(rc == 2 and "RQVPLAY_AUDIO_DRIVER" in err, f"RQVPLAY_AUDIO_DRIVER=bogus: {err!r}")
    # The file driver's fluidsynth.wav cannot be made where a folder has
    # that name, whoever runs the check.
    blocked = tempfile.mkdtemp(dir=s.work)
    os.mkdir(os.path.join(blocked, "fluidsynth.wav"))
    rc, out, err = c.run(song, "--audio-driver", "file", cwd=blocked)
    c.expect(rc == 1 and err.startswith("rqvplay: audio output file: ") and err.endswith("(0x31)\n") and
             err.count("\n") == 1, f"--audio-driver file that cannot write: status {rc}, {err!r}")
    rc, _, err = c.run(song, "--soundfont", song)
    c.expect(rc == 1 and err == f"rqvplay: {song}: not a SoundFont 2 file (0x31)\n", f"--soundfont SONG: {err!r}")

    # --loops live: the fade lowers the synthesizer's gain, and its end
    # ends the play.
    short = write_rqv(s.path("short-loop.rqv"), 96, [
        (1, 0, [(0, program(0, 48), b""), (0, note_on(0, 60), b"")]),
        (2, 0, [(96, note_on(0, 64), b""), (96, note_off(0, 64), b"")]),
        (3, 2, [(0, note_on(0, 67), b""), (96, note_off(0, 67), b"")])])
    r = Route(song_bytes(short), jumps=2)
    cwd = tempfile.mkdtemp(dir=s.work)
    started = time.monotonic()
    rc, out, err = c.run(short, "--loops", "2", "--fade", "1", "--audio-driver", "file", cwd=cwd)
    spent = time.monotonic() - started
    end = (r.jump_us(2) + 1_000_000) / 1e6
    c.expect(rc == 0 and err == "" and end <= spent < end + 5, f"--loops 2 --fade 1 live: status {rc}, "
                                                                f"{spent:.2f} s for {end:.2f} s, {err!r}")
    a = s.read(os.path.join(cwd, "fluidsynth.wav"))
    if c.expect(a is not None and a.frames > 0, "--loops live: no audio written"):
        fade_start = frames_at(r.jump_us(2))
        before = a.peak(fade_start - RATE // 4, fade_start)
        late = a.peak(frames_at(r.jump_us(2) + 850_000), frames_at(r.jump_us(2) + 1_000_000))
        c.expect(before > 300 and late < before // 4, f"--loops live: peak {before} before the fade, {late} at its end")


def check_threads(s, songs):
    c = s.c
    song = os.path.join(songs, "DEMO03.RQV")
    outs = []
    for threads in ("1", "4"):
        out = s.path(f"threads{threads}.wav")
        rc, _, _ = c.run("--render", out, song, "--threads", threads)
        outs.append(song_bytes(out) if rc == 0 else None)
    c.expect(outs[0] is not None and outs[0] == outs[1], "--threads 4 changes the samples")

    # --threads N runs N synthesizer threads (the process's most threads,
    # seen in /proc while it renders). Without it a render long enough to
    # measure runs several beside one for a second of music, then goes on
    # with the faster: the same samples as one thread's.
    most, data = {}, {}
    for label, options in (("1", ["--threads", "1"]), ("4", ["--threads", "4"]), ("default", [])):
        out = s.path(f"threads-{label}.wav")
        p = subprocess.Popen([c.rqvplay, "--render", out, song, "--loops", "3", "--soundfont", FONT, *options],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        most[label] = 0
        while p.poll() is None:
            try:
                most[label] = max(most[label], len(os.listdir(f"/proc/{p.pid}/task")))
            except FileNotFoundError:
                pass
            time.sleep(0.005)
        data[label] = song_bytes(out) if p.returncode == 0 else None
    tried = min(os.cpu_count() or 1, 4)
    c.expect(most["4"] - most["1"] == 3 and most["default"] - most["1"] == tried - 1,
             f"synthesizer threads: {most} at most, expected 3 more with --threads 4 and {tried - 1} measured")
    c.expect(data["1"] is not None and data["1"] == data["4"] == data["default"],
             "the measured choice of threads changes the samples")


def main():
    ap = command_line("--probe", "--converter")
    ap.add_argument("--only", help="comma-separated parts: lengths, formats, loop_points, gs_xg, levels, "
                                   "never_lost, idle_loop, threads, live")
    a = ap.parse_args()
    work, c = begin(a, TIMEOUT)
    s = Sound(c, a.probe, work)
    parts = {
        "lengths": lambda: check_lengths(s, a.songs, a.converter),
        "formats": lambda: check_formats(s, a.songs),
        "loop_points": lambda: check_loop_points(s, a.songs),
        "gs_xg": lambda: check_gs_xg(s, a.songs),
        "levels": lambda: check_levels(s, a.songs),
        "never_lost": lambda: check_never_lost(s, a.songs),
        "idle_loop": lambda: check_idle_loop(s),
        "threads": lambda: check_threads(s, a.songs),
        "live": lambda: check_live(s, a.songs),
    }
    for name in a.only.split(",") if a.only else parts:
        parts[name]()
    print(f"{c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
