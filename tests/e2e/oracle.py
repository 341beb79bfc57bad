# SPDX-License-Identifier: BSD-3-Clause
"""The end-to-end checks' model of the player, written apart from its code:
how an RQV file reads, where each block's link leads, which records reach
the device, and when. Every check takes its expected results from here, so
a rule of the player is written once on this side.

Records are (delta, word, params); blocks are (blockId, linkId, records).
"""
import struct
from fractions import Fraction

BUFFER_SIZE = 2048  # the player's stream buffers: a longer record is dropped
START_TEMPO = 500000  # microseconds per quarter note until a tempo event
MEVT_TEMPO = 0x01
MEVT_NOP = 0x02
MEVT_F_LONG = 0x80000000
HELD = 0x000000FF  # an event word the player holds back


# ---------------------------------------------------------------- the file

def read_rqv(data):
    """(timebase, blocks) of a file whose sizes agree."""
    magic, timebase, _reserved, body, count = struct.unpack_from("<4sIIII", data, 0)
    assert magic == b"WRQV" and body == len(data) - 20
    blocks, pos = [], 20
    for _ in range(count):
        block_id, link_id, _r, length = struct.unpack_from("<IIII", data, pos)
        pos += 16
        end, records = pos + length, []
        while pos < end:
            delta, _stream, word = struct.unpack_from("<III", data, pos)
            pos += 12
            params = b""
            if word & MEVT_F_LONG:
                n = word & 0xFFFFFF
                params = data[pos:pos + n]
                pos += (n + 3) & ~3
            records.append((delta, word, params))
        blocks.append((block_id, link_id, records))
    return timebase, blocks


# ---------------------------------------------------------------- the link rule

def link_target(blocks, index):
    """The first block carrying the id that block `index` links to, or None."""
    link = blocks[index][1]
    return next((i for i, b in enumerate(blocks) if b[0] == link), None)


def next_block(blocks, index):
    """Back to the link's block when it lies earlier, else on to the next."""
    target = link_target(blocks, index)
    return target if target is not None and target < index else index + 1


def links_back(blocks):
    """Whether the route ever jumps back (it does when any block links back:
    every block before the first such one leads on to the next)."""
    return any(next_block(blocks, i) <= i for i in range(len(blocks)))


def block_order(blocks):
    """Block indexes as the links lead; endless when the song jumps back."""
    current = 0
    while current < len(blocks):
        yield current
        current = next_block(blocks, current)


def playing_order(blocks):
    """The records of the blocks in block_order."""
    for index in block_order(blocks):
        yield from blocks[index][2]


# ---------------------------------------------------------------- the written records

def writes(record):
    """Whether the packer sends the record to the device: not held back,
    and no larger than a stream buffer."""
    _delta, word, params = record
    size = 12 + ((len(params) + 3) & ~3 if word & MEVT_F_LONG else 0)
    return word & 0xFF != HELD and size <= BUFFER_SIZE


def route(blocks):
    """(intro, loop) as lists of block indexes; the loop is empty when the
    song ends, also when its loop sends nothing."""
    order, seen, current = [], {}, 0
    while current < len(blocks) and current not in seen:
        seen[current] = len(order)
        order.append(current)
        current = next_block(blocks, current)
    if current >= len(blocks):
        return order, []
    loop = order[seen[current]:]
    if not any(writes(e) for b in loop for e in blocks[b][2]):
        return order, []
    return order[:seen[current]], loop


# ---------------------------------------------------------------- the timed walk

class Walk:
    """The device's clock over the records the packer writes: each written
    record at the tempo of the tempo events written before it, the ticks of
    records not written going to the next one written (as a 32-bit delta).
    Times are exact, in Fractions of a microsecond."""

    def __init__(self, timebase):
        self.timebase = timebase
        self.tempo, self.time, self.tick, self.carry = START_TEMPO, Fraction(0), 0, 0

    def play(self, record):
        """(delta written, word, params) of a record the device is sent, or
        None when it is not; self.time is then the record's time."""
        delta, word, params = record
        if not writes(record):
            self.carry += delta
            return None
        delta, self.carry = (delta + self.carry) & 0xFFFFFFFF, 0
        self.time += Fraction(delta * self.tempo, self.timebase)
        self.tick += delta
        if word >> 24 == MEVT_TEMPO:
            self.tempo = word & 0xFFFFFF
        return delta, word, params

    @property
    def pending_time(self):
        """The time with the ticks still carried: where the next block starts."""
        return self.time + Fraction(self.carry * self.tempo, self.timebase)

    @property
    def pending_tick(self):
        return self.tick + self.carry


def lay_out(timebase, blocks, passes):
    """Along the route, its loop `passes` times: the records sent, as
    (time, tick, word), and each block's (index, pass, start tick, end tick,
    start time, end time, records sent before it)."""
    intro, loop = route(blocks)
    walk, sent, spans = Walk(timebase), [], []
    for index, pass_number in [(b, 0) for b in intro] + [(b, p) for p in range(1, passes + 1) for b in loop]:
        start = (walk.pending_tick, walk.pending_time, len(sent))
        for record in blocks[index][2]:
            written = walk.play(record)
            if written is not None:
                sent.append((walk.time, walk.tick, written[1]))
        spans.append((index, pass_number, start[0], walk.pending_tick, start[1], walk.pending_time, start[2]))
    return intro, loop, sent, spans


class Route:
    """The route through a song, timed as the device plays it, in whole
    microseconds rounded down: its first backward jumps, where the loop
    starts, the first note and the last record written."""

    def __init__(self, data, jumps=2):
        self.timebase, blocks = read_rqv(data)
        walk = Walk(self.timebase)
        entered, self.jumps_us, self.first_note_us, self.last_event_us = {}, [], None, 0
        self.loop_start_us = None
        block, steps = 0, 0
        while block < len(blocks) and len(self.jumps_us) < jumps and steps < 100000:
            steps += 1
            entered.setdefault(block, walk.pending_time)
            for record in blocks[block][2]:
                written = walk.play(record)
                if written is None:
                    continue
                word = written[1]
                self.last_event_us = int(walk.time)
                if self.first_note_us is None and word >> 24 == 0 and word & 0xF0 == 0x90 and (word >> 16) & 0x7F:
                    self.first_note_us = int(walk.time)
            target = next_block(blocks, block)
            if target <= block:
                self.jumps_us.append(int(walk.pending_time))
                self.loop_start_us = int(entered[target])
            block = target
        self.loops = bool(self.jumps_us)

    def jump_us(self, n):
        """The n-th backward jump; passes after the first all take the same time."""
        if n <= len(self.jumps_us):
            return self.jumps_us[n - 1]
        raise ValueError("walk the route further")
