#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Converts a Standard MIDI File (format 0 or 1) into an RQV song.

    midi2rqv.py IN.mid OUT.rqv [--block-events N] [--loop-from K]

All tracks are merged into one list in time order; events at the same tick
keep the order of their tracks, then the order within the track. Channel
messages become MEVT_SHORTMSG events, tempo changes MEVT_TEMPO events and
system-exclusive messages long events; other meta events are dropped, their
time going to the next event. When the last track ends after the last event,
a MEVT_NOP carries that rest, so the song (and a loop) lasts as long as the
file does.

The events are cut into blocks of N events. Block ids count from 1 and every
link is 0, so by default no link matches and the song ends; --loop-from K
makes the last block link back to block index K, so the song loops.

Exit status 2, with a message, for bad input or bad usage.
Only the Python standard library is used, so the module can be imported.
"""
import argparse
import struct
import sys

MEVT_SHORTMSG = 0x00
MEVT_TEMPO = 0x01
MEVT_NOP = 0x02
MEVT_LONGMSG = 0x80
MEVT_F_LONG = 0x80000000

# Data bytes after the status byte of each channel message.
CHANNEL_DATA_BYTES = {0x8: 2, 0x9: 2, 0xA: 2, 0xB: 2, 0xC: 1, 0xD: 1, 0xE: 2}


class BadInput(Exception):
    pass


# ---------------------------------------------------------------- reading

def read_variable(data, pos, end):
    """A variable-length quantity of at most four bytes; returns (value, pos)."""
    value = 0
    for _ in range(4):
        if pos >= end:
            raise BadInput("a variable-length number runs past the end of its track")
        b = data[pos]
        pos += 1
        value = (value << 7) | (b & 0x7F)
        if b < 0x80:
            return value, pos
    raise BadInput("a variable-length number is longer than four bytes")


def parse_track(data, start, end, track_index):
    """The events of one MTrk chunk as (tick, kind, payload) tuples:
    ('short', bytes), ('tempo', microseconds), ('sysex', bytes), ('meta', type)."""
    events = []
    tick = 0
    pos = start
    running = None
    while pos < end:
        delta, pos = read_variable(data, pos, end)
        tick += delta
        if pos >= end:
            raise BadInput(f"track {track_index}: an event is cut off at the end of the track")
        status = data[pos]
        if status < 0x80:
            if running is None:
                raise BadInput(f"track {track_index}: a data byte 0x{status:02X} at tick {tick} has no status before it")
            status = running
        else:
            pos += 1

        if status == 0xFF:
            if pos >= end:
                raise BadInput(f"track {track_index}: a meta event is cut off")
            meta_type = data[pos]
            length, pos = read_variable(data, pos + 1, end)
            if length > end - pos:
                raise BadInput(f"track {track_index}: a meta event runs past the end of its track")
            body = data[pos:pos + length]
            pos += length
            if meta_type == 0x51:
                if length != 3:
                    raise BadInput(f"track {track_index}: a tempo event at tick {tick} has {length} bytes, not 3")
                events.append((tick, "tempo", (body[0] << 16) | (body[1] << 8) | body[2]))
            else:
                events.append((tick, "meta", meta_type))
            # Meta events leave running status as it was, as most files expect.
        elif status in (0xF0, 0xF7):
            length, pos = read_variable(data, pos, end)
            if length > end - pos:
                raise BadInput(f"track {track_index}: a system-exclusive message runs past the end of its track")
            body = bytes(data[pos:pos + length])
            pos += length
            # An F0 event's bytes follow its status; an F7 event sends its bytes as they are.
            events.append((tick, "sysex", (b"\xF0" + body) if status == 0xF0 else body))
            running = None
        elif status >= 0xF0:
            raise BadInput(f"track {track_index}: status byte 0x{status:02X} at tick {tick} has no place in a MIDI file")
        else:
            count = CHANNEL_DATA_BYTES[status >> 4]
            if count > end - pos:
                raise BadInput(f"track {track_index}: a channel message is cut off at the end of the track")
            body = data[pos:pos + count]
            for b in body:
                if b >= 0x80:
                    raise BadInput(f"track {track_index}: data byte 0x{b:02X} at tick {tick} is above 0x7F")
            pos += count
            events.append((tick, "short", bytes([status]) + bytes(body)))
            running = status
    return events


def parse_smf(data):
    """(ticks per quarter note, list of tracks, each a list of events)."""
    if len(data) < 14 or data[0:4] != b"MThd":
        raise BadInput("not a Standard MIDI File (no MThd header)")
    header_length = struct.unpack(">I", data[4:8])[0]
    if header_length < 6 or 8 + header_length > len(data):
        raise BadInput("the MThd header is cut off")
    fmt, track_count, division = struct.unpack(">HHH", data[8:14])
    if fmt not in (0, 1):
        raise BadInput(f"MIDI file format {fmt} is not supported (only 0 and 1)")
    if division & 0x8000:
        raise BadInput("SMPTE time division is not supported: the file must count ticks per quarter note")
    if division == 0:
        raise BadInput("the file's time division is 0 ticks per quarter note")

    tracks = []
    pos = 8 + header_length
    while len(tracks) < track_count:
        if pos + 8 > len(data):
            raise BadInput(f"the header announces {track_count} tracks, the file holds {len(tracks)}")
        name = data[pos:pos + 4]
        length = struct.unpack(">I", data[pos + 4:pos + 8])[0]
        start = pos + 8
        if length > len(data) - start:
            raise BadInput(f"chunk {name!r} runs past the end of the file")
        if name == b"MTrk":
            tracks.append(parse_track(data, start, start + length, len(tracks)))
        # Chunks of other kinds are skipped, as the format asks.
        pos = start + length
    return division, tracks


# ---------------------------------------------------------------- converting

def merge_tracks(tracks):
    """All events in time order; ties go by track, then by position in it."""
    merged = []
    for track_index, track in enumerate(tracks):
        for index, (tick, kind, payload) in enumerate(track):
            merged.append((tick, track_index, index, kind, payload))
    merged.sort(key=lambda e: (e[0], e[1], e[2]))
    return merged


def short_word(message):
    word = message[0]
    if len(message) > 1:
        word |= message[1] << 8
    if len(message) > 2:
        word |= message[2] << 16
    return word


def stream_events(tracks):
    """(deltaTicks, eventWord, parameter bytes) in playing order."""
    out = []
    last_tick = 0
    end_tick = 0
    for tick, _track, _index, kind, payload in merge_tracks(tracks):
        end_tick = max(end_tick, tick)
        if kind == "meta":
            continue
        if kind == "short":
            event = (short_word(payload), b"")
        elif kind == "tempo":
            event = ((MEVT_TEMPO << 24) | payload, b"")
        else:
            if len(payload) > 0xFFFFFF:
                raise BadInput("a system-exclusive message is longer than a long event can hold")
            event = (MEVT_F_LONG | (MEVT_LONGMSG << 24) | len(payload), payload)
        out.append((tick - last_tick, event[0], event[1]))
        last_tick = tick
    if end_tick > last_tick:
        out.append((end_tick - last_tick, MEVT_NOP << 24, b""))
    for delta, _word, _params in out:
        if delta > 0xFFFFFFFF:
            raise BadInput("two events lie more than 2^32 - 1 ticks apart")
    return out


def cut_blocks(events, block_events, loop_from=None):
    """[(blockId, linkId, events)]: ids from 1, links 0 (no match) except
    the last block's when it loops back to block index loop_from."""
    blocks = []
    for i in range(0, len(events), block_events):
        blocks.append([len(blocks) + 1, 0, events[i:i + block_events]])
    if loop_from is not None:
        if not blocks:
            raise BadInput(f"--loop-from {loop_from}: the song has no events, so no blocks")
        if not 0 <= loop_from < len(blocks):
            raise BadInput(f"--loop-from {loop_from}: the song has {len(blocks)} blocks (indices 0 to {len(blocks) - 1})")
        blocks[-1][1] = blocks[loop_from][0]
    return [tuple(b) for b in blocks]


# ---------------------------------------------------------------- writing

def encode_events(events):
    out = bytearray()
    for delta, word, params in events:
        out += struct.pack("<III", delta, 0, word)
        if word & MEVT_F_LONG:
            out += params
            out += b"\0" * (-len(params) % 4)
    return bytes(out)


def encode_song(timebase, blocks):
    """The bytes of an RQV file: blocks are (blockId, linkId, events), the
    events a list, or bytes written as they are (for a file made wrong on
    purpose, as the tests make)."""
    body = bytearray()
    for block_id, link_id, events in blocks:
        data = bytes(events) if isinstance(events, (bytes, bytearray)) else encode_events(events)
        body += struct.pack("<IIII", block_id, link_id, 0, len(data))
        body += data
    return b"WRQV" + struct.pack("<IIII", timebase, 0, len(body), len(blocks)) + bytes(body)


# A long event that needs more than one 2048-byte stream buffer is skipped
# by the player.
LONGEST_PARAMETERS = 2048 - 12


def unplayable(events):
    """(index, event word, reason) of events that the player never sends."""
    found = []
    for i, (_delta, word, params) in enumerate(events):
        if word & 0xFF == 0xFF:
            found.append((i, word, "ends in 0xFF; the player holds it back"))
        elif word & MEVT_F_LONG and len(params) + (-len(params) % 4) > LONGEST_PARAMETERS:
            found.append((i, word, f"has {len(params)} bytes, more than a stream buffer holds; the player skips it"))
    return found


def convert(midi_bytes, block_events=64, loop_from=None):
    division, tracks = parse_smf(midi_bytes)
    events = stream_events(tracks)
    return division, events, encode_song(division, cut_blocks(events, block_events, loop_from))


def main(argv=None):
    parser = argparse.ArgumentParser(description="Convert a Standard MIDI File (format 0 or 1) into an RQV song.")
    parser.add_argument("input", help="the MIDI file")
    parser.add_argument("output", help="the RQV file to write")
    parser.add_argument("--block-events", type=int, default=64, metavar="N",
                        help="events per block (default 64)")
    parser.add_argument("--loop-from", type=int, default=None, metavar="K",
                        help="the last block links back to block index K, so the song loops")
    args = parser.parse_args(argv)
    if args.block_events < 1:
        parser.error("--block-events must be at least 1")

    try:
        with open(args.input, "rb") as f:
            midi = f.read()
    except OSError as e:
        print(f"midi2rqv: {args.input}: {e.strerror}", file=sys.stderr)
        return 2
    try:
        _division, events, song = convert(midi, args.block_events, args.loop_from)
    except BadInput as e:
        print(f"midi2rqv: {args.input}: {e}", file=sys.stderr)
        return 2
    for index, word, reason in unplayable(events):
        print(f"midi2rqv: {args.input}: warning: event {index} (0x{word:08X}) {reason}", file=sys.stderr)
    try:
        with open(args.output, "wb") as f:
            f.write(song)
    except OSError as e:
        print(f"midi2rqv: {args.output}: {e.strerror}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
