#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the demo songs that the project ships, and their catalogue rows.

    make_demo_songs.py            write songs/*.RQV and the rows of
                                  src/song/catalogue.tsv
    make_demo_songs.py --check    write nothing; exit 1 unless the files
                                  in the repository are what this script makes
    make_demo_songs.py --print    print the catalogue rows

The songs are composed here, note by note, so the same script always makes
the same bytes. Each song is a list of blocks, one per bar; a looping song's
last block links back to the block where its loop begins.
"""
import argparse
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import midi2rqv  # noqa: E402  (the RQV writer)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SONG_DIR = os.path.join(ROOT, "songs")
CATALOGUE = os.path.join(ROOT, "src", "song", "catalogue.tsv")

# Held back by the player (the event word ends in 0xFF): it marks a loop's
# seam and carries the time up to it.
MARK = (midi2rqv.MEVT_NOP << 24) | 0xFFFFFF

GM_SYSTEM_ON = bytes([0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7])
GS_RESET = bytes([0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7])
XG_SYSTEM_ON = bytes([0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7])


def gs_rhythm_part(channel, drum_map):
    """GS "use for rhythm part": the part on `channel` (0-15) plays drum map
    1 or 2 (0: a normal part again). Parts are addressed 1x: 10 for the
    tenth part, 11-19 for the first nine, 1A-1F for the rest."""
    part = 0x10 if channel == 9 else 0x11 + channel if channel < 9 else 0x10 + channel
    body = [0x40, part, 0x15, drum_map]
    return bytes([0xF0, 0x41, 0x10, 0x42, 0x12] + body + [(128 - sum(body) % 128) % 128, 0xF7])

# Pitches by name, octave 4 holding middle C (60).
_STEPS = {"C": 0, "D": 2, "E": 4, "F": 5, "G": 7, "A": 9, "B": 11}


def pitch(name):
    """'C4' -> 60, 'F#3' -> 54, 'Bb2' -> 46."""
    step = _STEPS[name[0]]
    rest = name[1:]
    if rest.startswith("#"):
        step, rest = step + 1, rest[1:]
    elif rest.startswith("b"):
        step, rest = step - 1, rest[1:]
    return 12 * (int(rest) + 1) + step


class Score:
    """Timed events of one song, in ticks, assigned to bars."""

    def __init__(self, timebase, beats_per_bar=4):
        self.timebase = timebase
        self.bar = timebase * beats_per_bar
        self.events = []  # (tick, rank, sequence, bar, word, params)

    def _add(self, tick, word, params=b"", rank=1, bar=None):
        if bar is None:
            bar = tick // self.bar
        self.events.append((tick, rank, len(self.events), bar, word, params))

    def short(self, tick, status, d1=0, d2=0):
        self._add(tick, status | (d1 << 8) | (d2 << 16))

    def program(self, tick, channel, number):
        self.short(tick, 0xC0 | channel, number)

    def control(self, tick, channel, number, value):
        self.short(tick, 0xB0 | channel, number, value)

    def bend(self, tick, channel, value):
        self.short(tick, 0xE0 | channel, value & 0x7F, value >> 7)

    def tempo(self, tick, microseconds):
        self._add(tick, (midi2rqv.MEVT_TEMPO << 24) | microseconds)

    def sysex(self, tick, data):
        self._add(tick, midi2rqv.MEVT_F_LONG | len(data), data)

    def note(self, tick, length, channel, key, velocity=96):
        if isinstance(key, str):
            key = pitch(key)
        self._add(tick, 0x90 | channel | (key << 8) | (velocity << 16))
        # A note ending on a bar line belongs to the bar it sounds in, and
        # goes before anything that starts at that tick.
        end = tick + length
        self._add(end, 0x80 | channel | (key << 8) | (64 << 16), rank=0, bar=(end - 1) // self.bar)

    def mark(self, tick, bar):
        self._add(tick, MARK, rank=2, bar=bar)

    def blocks(self, loop_from_bar=None):
        """(blockId, linkId, events) per bar, in order; ids from 1."""
        ordered = sorted(self.events, key=lambda e: (e[3], e[0], e[1], e[2]))
        bars = sorted({e[3] for e in ordered})
        blocks = []
        last_tick = 0
        for bar in bars:
            events = []
            for tick, _rank, _seq, b, word, params in ordered:
                if b != bar:
                    continue
                if tick < last_tick:
                    raise ValueError(f"bar {bar}: an event at tick {tick} comes after tick {last_tick}")
                events.append((tick - last_tick, word, params))
                last_tick = tick
            blocks.append([len(blocks) + 1, 0, events])
        if loop_from_bar is not None:
            blocks[-1][1] = blocks[bars.index(loop_from_bar)][0]
        return [tuple(b) for b in blocks]


def scale_and_arpeggios():
    """Up and down the C major scale, then the chords I IV V I broken."""
    s = Score(480)
    q = 480
    s.sysex(0, GM_SYSTEM_ON)
    s.tempo(0, 500000)
    s.program(0, 0, 0)      # acoustic grand piano
    s.program(0, 1, 32)     # acoustic bass
    s.control(0, 0, 7, 100)
    s.control(0, 1, 7, 90)
    start = 4 * q           # a bar of silence after the reset
    up = ["C4", "D4", "E4", "F4", "G4", "A4", "B4", "C5"]
    for i, name in enumerate(up + up[::-1]):
        s.note(start + i * q, q - 20, 0, name, 90)
    for bar in range(4):
        s.note(start + bar * 4 * q, 4 * q - 20, 1, "C2" if bar % 2 == 0 else "G2", 80)
    chords = [("C4", "E4", "G4", "C2"), ("F4", "A4", "C5", "F2"), ("G4", "B4", "D5", "G2"), ("C4", "E4", "G4", "C2")]
    t = start + 16 * q
    for root, third, fifth, bass in chords:
        pattern = [root, third, fifth, third, pitch(root) + 12, fifth, third, fifth]
        for i, key in enumerate(pattern):
            s.note(t + i * (q // 2), q // 2 - 10, 0, key, 84 if i % 2 else 100)
        s.note(t, 4 * q - 20, 1, bass, 86)
        t += 4 * q
    # A slower final chord: the last bar at 80 beats a minute.
    s.tempo(t, 750000)
    for key in ("C4", "E4", "G4", "C5"):
        s.note(t, 4 * q - 40, 0, key, 92)
    s.note(t, 4 * q - 40, 1, "C2", 92)
    return s.timebase, s.blocks()


def forest_path():
    """Four bars of chords, then an eight-bar tune over them that loops."""
    s = Score(480)
    q = 480
    s.sysex(0, GS_RESET)
    s.tempo(0, 600000)
    s.program(0, 0, 73)     # flute
    s.program(0, 1, 48)     # strings
    s.program(0, 2, 33)     # fingered bass
    s.control(0, 1, 91, 64)
    start = 4 * q           # a GS reset wants a moment before the first note
    progression = [("C4", "E4", "G4", "C2"), ("A3", "C4", "E4", "A1"), ("F3", "A3", "C4", "F1"), ("G3", "B3", "D4", "G1"),
                   ("C4", "E4", "G4", "C2"), ("A3", "C4", "E4", "A1"), ("D4", "F4", "A4", "D2"), ("G3", "B3", "D4", "G1")]
    for bar in range(4):
        *chord, bass = progression[bar]
        for key in chord:
            s.note(start + bar * 4 * q, 4 * q - 30, 1, key, 70)
        s.note(start + bar * 4 * q, 4 * q - 30, 2, bass, 90)
    loop = start + 16 * q
    loop_bar = loop // s.bar
    s.mark(loop, loop_bar - 1)
    # The tune is a little slower than the intro; its last bar slower still.
    s.tempo(loop, 666667)
    tune = [
        [("E5", 2), ("D5", 1), ("C5", 1)], [("A4", 3), ("C5", 1)], [("F5", 2), ("E5", 1), ("D5", 1)], [("D5", 4)],
        [("G5", 1), ("E5", 1), ("C5", 2)], [("A4", 2), ("B4", 1), ("C5", 1)], [("D5", 2), ("F5", 2)], [("B4", 3), ("G4", 1)],
    ]
    for bar in range(8):
        t0 = loop + bar * 4 * q
        if bar == 7:
            s.tempo(t0, 750000)
        t = t0
        for name, beats in tune[bar]:
            s.note(t, beats * q - 40, 0, name, 100)
            t += beats * q
        *chord, bass = progression[bar]
        for key in chord:
            s.note(t0, 4 * q - 30, 1, key, 64)
        s.note(t0, 2 * q - 30, 2, bass, 92)
        s.note(t0 + 2 * q, 2 * q - 30, 2, pitch(bass) + 12, 84)
    end = loop + 32 * q
    s.mark(end, (end - 1) // s.bar)
    return s.timebase, s.blocks(loop_from_bar=loop_bar)


def dawn_arpeggio():
    """Harp arpeggios over a pad and a light beat, looping after the reset."""
    s = Score(96)
    q = 96
    sixteenth = q // 4
    s.sysex(0, XG_SYSTEM_ON)
    start = 4 * q           # the reset stands alone in the first bar
    s.mark(start, 0)
    s.tempo(start, 500000)
    s.program(start, 0, 46)     # orchestral harp
    s.program(start, 1, 89)     # warm pad
    s.control(start, 1, 7, 80)
    s.bend(start, 1, 0x2000)
    chords = [("A3", "C4", "E4"), ("F3", "A3", "C4"), ("C4", "E4", "G4"), ("G3", "B3", "D4")]
    for bar in range(8):
        t0 = start + bar * 4 * q
        if bar == 4:
            s.tempo(t0, 461538)     # 130 beats a minute for the second half
        chord = chords[bar % 4]
        keys = [pitch(k) for k in chord]
        rising = keys + [k + 12 for k in keys] + [keys[0] + 24]
        figure = rising + rising[-2::-1] + [keys[1], keys[2], keys[0] + 12]
        for i, key in enumerate(figure):
            s.note(t0 + i * sixteenth, sixteenth, 0, key, 100 if i % 4 == 0 else 76)
        for key in keys:
            s.note(t0, 4 * q - 8, 1, key - 12, 60)
        if bar == 7:
            # The pad bends up and comes back before the loop begins again.
            for i, value in enumerate((0x2400, 0x2800, 0x3000, 0x2000)):
                s.bend(t0 + 2 * q + i * (q // 2), 1, value)
        for beat in range(4):
            s.note(t0 + beat * q, q // 2, 9, 36 if beat % 2 == 0 else 38, 90)
            s.note(t0 + beat * q + q // 2, q // 4, 9, 42, 60)
    end = start + 32 * q
    s.mark(end, (end - 1) // s.bar)
    return s.timebase, s.blocks(loop_from_bar=start // s.bar)


def fanfare():
    """A short brass flourish that ends."""
    s = Score(48)
    q = 48
    s.tempo(0, 600000)
    s.program(0, 0, 56)     # trumpet
    s.program(0, 1, 47)     # timpani
    s.program(0, 2, 60)     # french horn
    line = [("G4", 0.5), ("G4", 0.5), ("G4", 0.5), ("C5", 1.5), ("G4", 1), ("C5", 1), ("E5", 3),
            ("D5", 0.5), ("C5", 0.5), ("D5", 0.5), ("E5", 0.5), ("F5", 0.5), ("D5", 0.5), ("G5", 4)]
    t = 0
    for name, beats in line:
        length = int(beats * q)
        s.note(t, length - 4, 0, name, 110)
        t += length
    for name, at, beats in (("C4", 2, 4), ("E4", 6, 4), ("G4", 10, 4), ("E4", 14, 2), ("C4", 16, 4)):
        s.note(at * q, beats * q - 4, 2, name, 84)
    for beat in range(0, 20, 2):
        s.note(beat * q, q // 2, 1, "C2" if beat % 4 == 0 else "G2", 100 if beat else 120)
    return s.timebase, s.blocks()


def second_rhythm():
    """A GS song with two drum parts: the tenth part's standard kit and, on
    the eleventh, a second drum part made one by the GS rhythm-part
    message, playing the TR-808 kit; the melodic parts pick GS variation
    tones with bank selects (modules and sound fonts without them fall back
    to the capital tone)."""
    s = Score(480)
    q = 480
    s.sysex(0, GS_RESET)
    s.tempo(0, 500000)
    # A GS module needs a moment after its reset; then the part setup.
    s.sysex(q // 2, gs_rhythm_part(10, 2))
    setup = q
    for channel, bank, program in ((0, 8, 80), (1, 8, 4), (2, 0, 38), (9, 0, 0), (10, 0, 25)):
        s.control(setup, channel, 0, bank)
        s.control(setup, channel, 32, 0)
        s.program(setup, channel, program)
    s.control(setup, 1, 7, 84)
    s.control(setup, 10, 7, 110)
    start = 4 * q
    chords = [("C4", "E4", "G4", "C2"), ("A3", "C4", "E4", "A1"), ("F3", "A3", "C4", "F1"), ("G3", "B3", "D4", "G1")]
    melody = [["E5", "G5", "E5", "D5"], ["C5", "E5", "A4", "C5"], ["F5", "A5", "F5", "E5"], ["D5", "B4", "G4", "B4"]]
    for bar in range(8):
        t0 = start + bar * 4 * q
        *chord, bass = chords[bar % 4]
        for key in chord:
            s.note(t0, 4 * q - 30, 1, key, 64)
        for eighth in range(8):
            s.note(t0 + eighth * (q // 2), q // 2 - 20, 2, pitch(bass) + (12 if eighth % 4 == 3 else 0), 96)
        if bar >= 2:
            for beat, name in enumerate(melody[bar % 4]):
                s.note(t0 + beat * q, q - 40, 0, name, 92)
        for beat in range(4):
            s.note(t0 + beat * q, q // 2, 9, 36 if beat % 2 == 0 else 38, 100)
        for eighth in range(8):
            s.note(t0 + eighth * (q // 2), q // 4, 9, 42, 70 if eighth % 2 else 84)
        # The second drum part: claps on the back beat, a cowbell in the
        # second half, and a tom fill into the last bar.
        for beat in (1, 3):
            s.note(t0 + beat * q, q // 2, 10, 39, 100)
        if bar >= 4:
            for eighth in (1, 3, 5, 7):
                s.note(t0 + eighth * (q // 2), q // 4, 10, 56, 80)
        if bar == 7:
            for i, key in enumerate((50, 47, 45, 43)):
                s.note(t0 + 2 * q + i * (q // 2), q // 2, 10, key, 110)
    end = start + 32 * q
    for key in ("C4", "E4", "G4", "C5"):
        s.note(end, 4 * q - 40, 1, key, 80)
    s.note(end, 4 * q - 40, 2, "C2", 100)
    s.note(end, 2 * q, 9, 49, 110)
    s.note(end, q, 10, 36, 120)
    return s.timebase, s.blocks()


# Module types: 0 none, 1 GM, 2 SC-55, 3 SC-88, 4 XG, 5 FM (118?), 6 Sound Blaster.
SONGS = [
    # file name, composer, module type, game, title (None: no title)
    ("DEMO01.RQV", scale_and_arpeggios, 1, "RQVデモ曲集", "はじまりの音階"),
    ("DEMO02.RQV", forest_path, 2, "RQVデモ曲集", "森の小径"),
    ("DEMO03.RQV", dawn_arpeggio, 4, "RQVデモ曲集", "夜明けのアルペジオ"),
    ("DEMO04.RQV", fanfare, 0, "ファンファーレ集", None),
    ("DEMO05.RQV", second_rhythm, 3, "RQVデモ曲集", "ふたつのリズム"),
]

HEADER = [
    "# The built-in song catalogue: one row per song file the project ships.",
    "# Columns (tab-separated): crc (hex)  fileSize  moduleType  game  title  fileName",
    "# Rows stand in ascending order of crc; an empty title is an absent one.",
    "# The rows are written by tools/make_demo_songs.py together with the songs.",
]


def build():
    """{file name: bytes} and the catalogue's rows, in CRC order."""
    files = {}
    rows = []
    for name, compose, module_type, game, title in SONGS:
        timebase, blocks = compose()
        data = midi2rqv.encode_song(timebase, blocks)
        files[name] = data
        for text in (game, title or ""):
            text.encode("cp932")  # every character must exist in code page 932
        rows.append((zlib.crc32(data), len(data), module_type, game, title or "", name))
    rows.sort(key=lambda r: r[0])
    return files, rows


def catalogue_text(rows):
    lines = list(HEADER)
    for crc, size, module_type, game, title, name in rows:
        lines.append(f"{crc:08X}\t{size}\t{module_type}\t{game}\t{title}\t{name}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true", help="compare with the files in the repository")
    mode.add_argument("--print", action="store_true", help="print the catalogue rows")
    args = parser.parse_args()

    files, rows = build()
    text = catalogue_text(rows)
    if args.print:
        sys.stdout.write(text)
        return 0
    if args.check:
        stale = []
        for name, data in files.items():
            path = os.path.join(SONG_DIR, name)
            if not os.path.exists(path) or open(path, "rb").read() != data:
                stale.append(os.path.relpath(path, ROOT))
        shipped = sorted(f for f in os.listdir(SONG_DIR) if f.upper().endswith(".RQV"))
        stale += [os.path.join("songs", f) + " (made by no composer here)" for f in shipped if f not in files]
        if open(CATALOGUE, encoding="utf-8").read() != text:
            stale.append(os.path.relpath(CATALOGUE, ROOT))
        for s in stale:
            print(f"make_demo_songs: out of date: {s}", file=sys.stderr)
        return 1 if stale else 0

    os.makedirs(SONG_DIR, exist_ok=True)
    for name, data in files.items():
        with open(os.path.join(SONG_DIR, name), "wb") as f:
            f.write(data)
    with open(CATALOGUE, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    sys.stdout.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
