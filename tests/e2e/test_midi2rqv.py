#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Tests of tools/midi2rqv.py on small MIDI files built byte by byte.

    test_midi2rqv.py PATH/TO/midi2rqv.py [unittest options]
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

CONVERTER = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1].endswith(".py") else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "midi2rqv.py")
sys.path.insert(0, os.path.dirname(os.path.abspath(CONVERTER)))
import midi2rqv as m2r  # noqa: E402


def smf(tracks, fmt=1, division=96, count=None, extra_chunks=b""):
    out = b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks) if count is None else count, division) + extra_chunks
    for body in tracks:
        out += b"MTrk" + struct.pack(">I", len(body)) + body
    return out


EOT = b"\x00\xFF\x2F\x00"


def events_of(data):
    _division, tracks = m2r.parse_smf(data)
    return m2r.stream_events(tracks)


class ParsingTest(unittest.TestCase):
    def test_running_status_also_across_meta_events(self):
        track = bytes.fromhex("00 90 3C 64  10 3E 64  00 FF 01 01 78  05 40 64  00 C0 05  00 07  08 D0 10") + EOT
        self.assertEqual(events_of(smf([track])), [
            (0, 0x643C90, b""), (0x10, 0x643E90, b""), (5, 0x644090, b""),
            (0, 0x05C0, b""), (0, 0x07C0, b""), (8, 0x10D0, b"")])

    def test_tempo_and_system_exclusive(self):
        track = bytes.fromhex("00 FF 51 03 07 A1 20  30 F0 05 7E 7F 09 01 F7  00 F7 02 C0 01") + EOT
        self.assertEqual(events_of(smf([track])), [
            (0, 0x0107A120, b""),
            (0x30, 0x80000006, bytes.fromhex("F0 7E 7F 09 01 F7")),
            (0, 0x80000002, bytes.fromhex("C0 01"))])

    def test_tracks_merge_by_time_then_track_then_position(self):
        first = bytes.fromhex("00 90 3C 64  00 90 3D 64  20 80 3C 40") + EOT
        second = bytes.fromhex("00 91 40 64  20 81 40 40  00 91 41 64") + EOT
        words = [(d, w) for d, w, _p in events_of(smf([first, second]))]
        self.assertEqual(words, [(0, 0x643C90), (0, 0x643D90), (0, 0x644091),
                                 (0x20, 0x403C80), (0, 0x404081), (0, 0x644191)])

    def test_dropped_meta_events_keep_their_time(self):
        track = bytes.fromhex("00 90 3C 64  0A FF 06 01 61  14 80 3C 40") + EOT
        self.assertEqual([d for d, _w, _p in events_of(smf([track]))], [0, 30])

    def test_a_track_ending_after_the_last_event_leaves_a_nop(self):
        notes = bytes.fromhex("00 90 3C 64  60 80 3C 40") + EOT
        long_end = b"\x00\xFF\x03\x01t" + b"\x83\x00\xFF\x2F\x00"  # ends at tick 384
        self.assertEqual(events_of(smf([notes, long_end]))[-1], (384 - 0x60, m2r.MEVT_NOP << 24, b""))
        self.assertEqual(len(events_of(smf([notes]))), 2)

    def test_format_0_and_unknown_chunks(self):
        track = bytes.fromhex("00 90 3C 64") + EOT
        data = smf([track], fmt=0, extra_chunks=b"XYZW" + struct.pack(">I", 3) + b"abc")
        self.assertEqual(m2r.parse_smf(data)[0], 96)
        self.assertEqual(events_of(data), [(0, 0x643C90, b"")])

    def test_bad_input_is_refused(self):
        good = bytes.fromhex("00 90 3C 64") + EOT
        cases = [
            ("not a MIDI file", b"RIFF" + b"\0" * 20, "MThd"),
            ("SMPTE division", smf([good], division=0xE728), "SMPTE"),
            ("division 0", smf([good], division=0), "0 ticks"),
            ("format 2", smf([good], fmt=2), "format 2"),
            ("missing track", smf([good], count=2), "announces 2 tracks"),
            ("chunk past the end", smf([good])[:-2], "past the end of the file"),
            ("running status without status", smf([bytes.fromhex("00 3C 64") + EOT]), "no status"),
            ("running status after sysex", smf([bytes.fromhex("00 90 3C 64 00 F0 01 F7 00 3E 64") + EOT]), "no status"),
            ("data byte above 0x7F", smf([bytes.fromhex("00 90 3C 80") + EOT]), "above 0x7F"),
            ("system message", smf([bytes.fromhex("00 F8") + EOT]), "0xF8"),
            ("cut-off message", smf([bytes.fromhex("00 90 3C")]), "cut off"),
            ("cut-off delta", smf([bytes.fromhex("00 90 3C 40 81")]), "variable-length"),
            ("five-byte delta", smf([bytes.fromhex("81 81 81 81 01 90 3C 40")]), "four bytes"),
            ("short tempo", smf([bytes.fromhex("00 FF 51 02 07 A1") + EOT]), "not 3"),
            ("sysex past its track", smf([bytes.fromhex("00 F0 09 7E 7F")]), "past the end of its track"),
        ]
        for name, data, message in cases:
            with self.subTest(name):
                with self.assertRaises(m2r.BadInput) as caught:
                    events_of(data)
                self.assertIn(message, str(caught.exception))


class BlocksTest(unittest.TestCase):
    EVENTS = [(i, 0x90 | (i << 8), b"") for i in range(5)]

    def test_blocks_count_from_1_and_link_nowhere(self):
        blocks = m2r.cut_blocks(self.EVENTS, 2)
        self.assertEqual([(b[0], b[1], len(b[2])) for b in blocks], [(1, 0, 2), (2, 0, 2), (3, 0, 1)])

    def test_loop_from_links_the_last_block_back(self):
        self.assertEqual(m2r.cut_blocks(self.EVENTS, 2, loop_from=1)[-1][1], 2)
        self.assertEqual(m2r.cut_blocks(self.EVENTS, 2, loop_from=0)[-1][1], 1)
        for bad in (3, -1):
            with self.subTest(bad), self.assertRaises(m2r.BadInput):
                m2r.cut_blocks(self.EVENTS, 2, loop_from=bad)
        with self.assertRaises(m2r.BadInput):
            m2r.cut_blocks([], 2, loop_from=0)

    def test_song_bytes(self):
        sysex = bytes.fromhex("F0 7E 7F 09 01 F7")
        song = m2r.encode_song(480, [(1, 0, [(7, 0x643C90, b""), (0, 0x80000006, sysex)]), (2, 1, [])])
        self.assertEqual(song[:4], b"WRQV")
        self.assertEqual(struct.unpack_from("<IIII", song, 4), (480, 0, len(song) - 20, 2))
        self.assertEqual(struct.unpack_from("<IIII", song, 20), (1, 0, 0, 12 + 12 + 8))
        self.assertEqual(struct.unpack_from("<III", song, 36), (7, 0, 0x643C90))
        self.assertEqual(song[60:68], sysex + b"\0\0")
        self.assertEqual(struct.unpack_from("<IIII", song, 68), (2, 1, 0, 0))
        self.assertEqual(len(song), 84)


    def test_events_the_player_never_sends_are_named(self):
        events = [(0, 0x0107A1FF, b""), (0, 0x643C90, b""), (0, 0x800000FF, b"\1" * 255),
                  (0, 0x80000000 | 2036, b"\1" * 2036), (0, 0x80000000 | 2037, b"\1" * 2037)]
        self.assertEqual([i for i, _word, _reason in m2r.unplayable(events)], [0, 2, 4])


class CommandLineTest(unittest.TestCase):
    def run_converter(self, *args):
        return subprocess.run([sys.executable, CONVERTER, *args], capture_output=True, text=True)

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.midi = os.path.join(self.folder.name, "in.mid")
        self.out = os.path.join(self.folder.name, "out.rqv")
        with open(self.midi, "wb") as f:
            f.write(smf([bytes.fromhex("00 FF 51 03 07 A1 FF  00 90 3C 64  60 80 3C 40") + EOT]))

    def tearDown(self):
        self.folder.cleanup()

    def test_converts_and_warns_about_held_back_events(self):
        r = self.run_converter(self.midi, self.out, "--block-events", "1", "--loop-from", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("0x0107A1FF", r.stderr)
        with open(self.out, "rb") as f:
            song = f.read()
        self.assertEqual(struct.unpack_from("<I", song, 16)[0], 3)
        self.assertEqual(struct.unpack_from("<II", song, 20 + 2 * 28), (3, 2))

    def test_bad_input_and_usage_exit_with_2(self):
        bad = os.path.join(self.folder.name, "bad.mid")
        with open(bad, "wb") as f:
            f.write(b"MThd" + struct.pack(">IHHH", 6, 1, 1, 0xE728))
        cases = [
            ([bad, self.out], "SMPTE"),
            ([os.path.join(self.folder.name, "missing.mid"), self.out], "missing.mid"),
            ([self.midi, self.out, "--block-events", "0"], "--block-events"),
            ([self.midi, self.out, "--loop-from", "9"], "--loop-from 9"),
            ([self.midi], "usage"),
        ]
        for args, message in cases:
            with self.subTest(args[-1]):
                r = self.run_converter(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(self.out))


if __name__ == "__main__":
    unittest.main()
