#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the fuzz targets' seed inputs again: small RQV files that reach
the packer's corners, and settings files in the forms the reader meets.
The demo songs in songs/ are seeds as well; scripts/fuzz passes them.
Inputs kept as fuzzing outside the project found them, byte for byte
(corpus/song/found-export-grows-with-ticks.rqv, whose loop lasts 9e11 ms),
are not written here and stay as they are."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
import midi2rqv  # noqa: E402  (the RQV writer)


def song(blocks, timebase=96):
    return midi2rqv.encode_song(timebase, blocks)


NOTE = 0x00643C90
HELD = 0x000000FF
SONGS = {
    "empty": song([]),
    "ends": song([(1, 0, [(0, NOTE, b""), (96, NOTE & ~0x10, b"")]), (2, 9, [(10, 0x01061A80, b"")])]),
    "loops": song([(1, 0, [(0, NOTE, b"")]), (2, 0, [(48, NOTE + 0x100, b"")]), (3, 2, [(48, HELD, b"")])]),
    "zero-time-loop": song([(1, 0, [(0, NOTE, b"")]), (2, 1, [(0, NOTE + 0x100, b"")])]),
    "loop-writes-nothing": song([(1, 0, [(1, NOTE, b"")]), (2, 0, [(5, HELD, b"")]), (3, 2, [])]),
    "long-events": song([(1, 0, [(1, 0x80000005, b"\xF0\x7E\x7F\x09\xF7"), (2, 0x800000FF, b"\0" * 255),
                                 (3, 0x80000000, b"")])]),
    "long-event-fills-a-buffer": song([(1, 0, [(1, NOTE, b"")] * 160 + [(2, 0x800000C8, b"\x42" * 200)])]),
    # A block whose last record stops after its first field.
    "record-cut-short": song([(1, 0, midi2rqv.encode_events([(1, NOTE, b"")]) + b"\1\0\0\0")]),
    "shared-ids": song([(5, 0, [(1, NOTE, b"")]), (5, 0, [(1, NOTE + 0x100, b"")]), (7, 5, [(1, NOTE + 0x200, b"")])]),
    # What fuzzing found, kept so that every run tries it again.
    "found-deltas-wrap-to-zero": song([(1, 0, [(0, NOTE, b"")]), (2, 0, [(48, NOTE + 0x100, b"")]),
                                       (3, 2, [(0xFFFFFFD0, 0xFCFFFFFF, b"")])]),
    "found-tempo-zero-loop": song([(0, 0, [(0, NOTE, b"")]), (0, 0, [(10, 0x01000000, b"")])]),
    # A microsecond per quarter note: millions of events in the play
    # target's two seconds, which once took it over a second an input.
    "found-microsecond-tempo-loop": song([(1, 0, [(0, 0x01000001, b"")]), (2, 0, [(1, NOTE, b""), (1, NOTE & ~0x10, b"")]),
                                          (3, 2, [(1, NOTE + 0x100, b"")])]),
}

SETTINGS = {
    "all-keys": "[General]\r\nLastPath=C:\\Songs\\a.rqv\r\n[Window]\r\nX=120\r\nY=-40\r\n[MIDI]\r\n"
                "MidiOutDevice=Synth A\r\n",
    "mapper-lf": "[general]\nlastpath = \"C:\\My Songs\\b.rqv\"\n[MIDI]\nMidiOutDevice=MIDI Mapper\n",
    "odd-lines": "; comment\r\nstray=1\r\n[Window]\r\n  X = 7 \r\nY=\r\nX=9\r\n[Window]\r\nY=3\r\n[ MIDI ]\r\n"
                 "MidiOutDevice='Port 1'\r\n[General\r\nLastPath=x",
    "no-final-line-end": "[Window]\r\nX=-1\r\nY=2147483648",
    "found-last-line-lone-cr": "[Window]\r\nX=-1\r",
}


def main():
    for folder, files, suffix in (("song", SONGS, ".rqv"), ("settings", SETTINGS, ".ini")):
        os.makedirs(os.path.join(HERE, "corpus", folder), exist_ok=True)
        for name, content in files.items():
            data = content if isinstance(content, bytes) else content.encode("latin-1")
            with open(os.path.join(HERE, "corpus", folder, name + suffix), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
