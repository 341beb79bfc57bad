#!/usr/bin/env python3
"""Writes the fuzz targets' seed inputs again: small RQV files that reach
the packer's corners, and settings files in the forms the reader meets.
The demo songs in songs/ are seeds as well; scripts/fuzz passes them."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def event(delta, word, params=b""):
    return struct.pack("<III", delta, 0, word) + params + b"\0" * (-len(params) % 4)


def song(blocks, timebase=96):
    body = b"".join(struct.pack("<IIII", i, link, 0, len(data)) + data for i, link, data in blocks)
    return b"WRQV" + struct.pack("<IIII", timebase, 0, len(body), len(blocks)) + body


NOTE = 0x00643C90
SONGS = {
    "empty": song([]),
    "ends": song([(1, 0, event(0, NOTE) + event(96, NOTE & ~0x10)), (2, 9, event(10, 0x01061A80))]),
    "loops": song([(1, 0, event(0, NOTE)), (2, 0, event(48, NOTE + 0x100)), (3, 2, event(48, 0x000000FF))]),
    "zero-time-loop": song([(1, 0, event(0, NOTE)), (2, 1, event(0, NOTE + 0x100))]),
    "loop-writes-nothing": song([(1, 0, event(1, NOTE)), (2, 0, event(5, 0x000000FF)), (3, 2, b"")]),
    "long-events": song([(1, 0, event(1, 0x80000005, b"\xF0\x7E\x7F\x09\xF7") + event(2, 0x800000FF, b"\0" * 255)
                          + event(3, 0x80000000))]),
    "long-event-fills-a-buffer": song([(1, 0, event(1, NOTE) * 160 + event(2, 0x800000C8, b"\x42" * 200))]),
    "record-cut-short": song([(1, 0, event(1, NOTE) + b"\1\0\0\0")]),
    "shared-ids": song([(5, 0, event(1, NOTE)), (5, 0, event(1, NOTE + 0x100)), (7, 5, event(1, NOTE + 0x200))]),
    # What fuzzing found, kept so that every run tries it again.
    "found-deltas-wrap-to-zero": song([(1, 0, event(0, NOTE)), (2, 0, event(48, NOTE + 0x100)),
                                       (3, 2, event(0xFFFFFFD0, 0xFCFFFFFF))]),
    "found-tempo-zero-loop": song([(0, 0, event(0, NOTE)), (0, 0, event(10, 0x01000000))]),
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
