#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""End-to-end checks of rqvplay on songs we did not write, and on our own.

MIDI files from Debian packages are converted with tools/midi2rqv.py; what
rqvplay prints for them is compared with what the independent MIDI library
mido reads from the same files:
  --info     six lines; TOTALTIME against mido's MidiFile.length
  --events   byte for byte against a listing built from mido's messages,
             played through a model of the packer and the device; also
             with --max-ms, and for a looping conversion
The shipped demo songs are checked against their catalogue rows and against
a model that walks the RQV file itself. Then the error forms and exit codes.

mido comes from Debian's python3-mido; when this interpreter cannot import
it, the script runs itself again with the first python3 on PATH that can.
"""
import argparse
import itertools
import os
import re
import shutil
import subprocess
import sys
import time
import zlib
from fractions import Fraction

MODULE_TYPE_NAMES = ["", "GM", "SC-55", "SC-88", "XG", "FM (118?)", "Sound Blaster"]
TIMEOUT = 120


from checker import reexec_with_mido  # noqa: E402

reexec_with_mido(__file__)
import mido  # noqa: E402

from checker import Checker, package_midi_files, remove_at_exit, write_rqv, write_tricky_midi  # noqa: E402
from oracle import (BUFFER_SIZE, HELD, MEVT_F_LONG, MEVT_NOP, MEVT_TEMPO, START_TEMPO, Walk,  # noqa: E402
                    links_back, playing_order, read_rqv)


# ---------------------------------------------------------------- listings

def line_for(time_us, delta, word, params):
    text = f"{time_us} {delta} {word:08X}"
    if word & MEVT_F_LONG and params:
        text += " " + params.hex().upper()
    return text


def device_listing(timebase, events, horizon_us=None, limit=None):
    """What the device receives, as --events lists it: the oracle's walk,
    times rounded down to whole microseconds."""
    walk = Walk(timebase)
    lines = []
    for event in events:
        written = walk.play(event)
        if written is None:
            continue
        time_us = int(walk.time)
        if horizon_us is not None and time_us > horizon_us:
            break
        lines.append(line_for(time_us, *written))
        if limit is not None and len(lines) >= limit:
            raise RuntimeError("the listing does not end; give a horizon")
    return lines


def line_time(line):
    return int(line.split(" ", 1)[0])


def mido_events(path):
    """(file, stream events) from mido's reading: tracks merged by time,
    then track, then position; channel messages as short events, tempo
    changes as tempo events, system exclusive as long events with F0..F7,
    other meta events dropped, and a NOP for the rest of the last track."""
    midi = mido.MidiFile(path)
    timed = []
    for track_index, track in enumerate(midi.tracks):
        tick = 0
        for index, msg in enumerate(track):
            tick += msg.time
            timed.append((tick, track_index, index, msg))
    timed.sort(key=lambda t: t[:3])
    events = []
    last = 0
    end = 0
    for tick, _t, _i, msg in timed:
        end = max(end, tick)
        if msg.is_meta:
            if msg.type != "set_tempo":
                continue
            word, params = (MEVT_TEMPO << 24) | msg.tempo, b""
        elif msg.type == "sysex":
            params = bytes(msg.bytes())
            word, params = MEVT_F_LONG | len(params), params
        else:
            word, params = sum(b << (8 * i) for i, b in enumerate(msg.bytes())), b""
        events.append((tick - last, word, params))
        last = tick
    if end > last:
        events.append((end - last, MEVT_NOP << 24, b""))
    return midi, events


def looped(events, block_events, loop_from):
    """Playing order of a conversion whose last block links back."""
    yield from events
    start = loop_from * block_events
    while True:
        yield from events[start:]


def tempo_stretches(events):
    """(ticks, tempo) for every stretch of one pass, tempo events counted
    wherever they are, as the total time counts them."""
    tempo = START_TEMPO
    ticks = 0
    for delta, word, _params in events:
        ticks += delta
        if word >> 24 == MEVT_TEMPO:
            yield ticks, tempo
            tempo = word & 0xFFFFFF
            ticks = 0
    yield ticks, tempo


# ---------------------------------------------------------------- the catalogue

def read_catalogue(path):
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            crc, size, mtype, game, title, name = line.split("\t")
            rows[int(crc, 16)] = (int(size), int(mtype), game, title, name)
    return rows


# ---------------------------------------------------------------- checks

def check_info(c, rqv, timebase, events, game="", title="", mtype="", reference_ms=None, label=""):
    """Six lines; the total time lies within a millisecond below the exact
    time less what dividing each tempo by 50 drops; and, when a reference
    duration is given, agrees with it within 2 ms plus that drop."""
    rc, out, err = c.run("--info", rqv)
    lines = out.split("\n")
    if not c.expect(rc == 0 and err == "" and len(lines) == 7 and lines[6] == "",
                    f"{label}: --info gave status {rc}, {len(lines) - 1} lines, stderr {err!r}"):
        return
    expected = [rqv, " GAME : " + game, "TITLE : " + title, " TYPE : " + mtype, f"TIMEBASE : {timebase}"]
    c.expect(lines[:5] == expected, f"{label}: --info lines {lines[:5]!r}, expected {expected!r}")
    m = re.fullmatch(r"TOTALTIME : (\d+)\.(\d{3})", lines[5])
    if not c.expect(m is not None, f"{label}: TOTALTIME line {lines[5]!r}"):
        return
    shown = int(m.group(1)) * 1000 + int(m.group(2))
    exact = sum(Fraction(t * tempo, 1000 * timebase) for t, tempo in tempo_stretches(events))
    dropped = sum(Fraction(t * (tempo % 50), 1000 * timebase) for t, tempo in tempo_stretches(events))
    c.expect(0 <= exact - dropped - shown < 1,
             f"{label}: TOTALTIME {shown} ms; exact {float(exact):.3f} ms less {float(dropped):.3f} ms dropped by the tempo factor")
    if reference_ms is not None:
        off = reference_ms - float(dropped) - shown
        c.expect(-1e-6 < off < 1 + 1e-6 and abs(reference_ms - shown) <= 2 + float(dropped),
                 f"{label}: TOTALTIME {shown} ms, mido {reference_ms:.3f} ms, tempo factor drops {float(dropped):.3f} ms")
        print(f"  {label}: TOTALTIME {shown / 1000:.3f} s, mido {reference_ms / 1000:.6f} s, "
              f"tempo factor drops {float(dropped):.3f} ms")
    return shown


def check_events(c, rqv, expected, max_ms=None, label=""):
    args = ["--events", rqv] + ([] if max_ms is None else ["--max-ms", str(max_ms)])
    rc, out, err = c.run(*args)
    text = "".join(line + "\n" for line in expected)
    if out == text and rc == 0 and err == "":
        c.expect(True, label)
        return
    got = out.split("\n")
    first = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
    c.expect(False, f"{label}: {' '.join(args[:1] + args[2:])}: status {rc}, stderr {err.strip()!r}, "
                    f"{len(got) - 1} lines, expected {len(expected)}; first difference at line {first + 1}: "
                    f"{got[first] if first < len(got) else None!r} vs {expected[first] if first < len(expected) else None!r}")


def max_ms_points(lines):
    """A few horizons: the start, an event in the middle (exactly on its
    millisecond when one is), and between two events."""
    points = [0]
    middle = lines[len(lines) // 2:]
    on_ms = next((line_time(x) for x in middle if line_time(x) % 1000 == 0 and line_time(x) > 0), None)
    points.append(on_ms // 1000 if on_ms is not None else line_time(middle[0]) // 1000)
    points.append(line_time(lines[(3 * len(lines)) // 4]) // 1000)
    return sorted(set(points))


def check_conversion(c, converter, midi_path, work, block_events=None, loop_from=None):
    name = os.path.splitext(os.path.basename(midi_path))[0]
    label = name + ("" if loop_from is None else f" (looping from block {loop_from})")
    rqv = os.path.join(work, name + (".rqv" if loop_from is None else ".loop.rqv"))
    command = [sys.executable, converter, midi_path, rqv]
    if block_events is not None:
        command += ["--block-events", str(block_events)]
    if loop_from is not None:
        command += ["--loop-from", str(loop_from)]
    conv = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
    if not c.expect(conv.returncode == 0, f"{label}: midi2rqv failed: {conv.stderr.strip()}"):
        return None
    midi, events = mido_events(midi_path)
    timebase = midi.ticks_per_beat
    check_info(c, rqv, timebase, events, reference_ms=midi.length * 1000, label=label)

    if loop_from is None:
        full = device_listing(timebase, events, limit=10 ** 6)
        check_events(c, rqv, full, label=label + ": --events")
        cuts = 0
        for t in max_ms_points(full):
            expected = [x for x in full if line_time(x) <= t * 1000]
            cuts += len(expected) < len(full)
            check_events(c, rqv, expected, max_ms=t, label=f"{label}: --events --max-ms {t}")
        c.expect(cuts > 0, f"{label}: no horizon falls inside the song")
        return rqv

    one_pass = device_listing(timebase, events, limit=10 ** 6)
    pass_ms = line_time(one_pass[-1]) // 1000
    horizon = 2 * pass_ms + 1
    expected = device_listing(timebase, looped(events, block_events, loop_from), horizon_us=horizon * 1000)
    # The first pass as without the loop, then the loop's events over again.
    words = [x.split(" ", 2)[2] for x in expected[len(one_pass):]]
    loop_words = [x.split(" ", 2)[2] for x in device_listing(timebase, events[loop_from * block_events:], limit=10 ** 6)]
    c.expect(expected[:len(one_pass)] == one_pass and len(words) > len(loop_words)
             and words == (loop_words * (len(words) // len(loop_words) + 1))[:len(words)],
             f"{label}: the expected listing does not repeat the loop")
    check_events(c, rqv, expected, max_ms=horizon, label=f"{label}: --events --max-ms {horizon}")
    return rqv


def check_demo_song(c, path, catalogue):
    data = open(path, "rb").read()
    label = os.path.basename(path)
    row = catalogue.get(zlib.crc32(data))
    if not c.expect(row is not None and row[0] == len(data) and row[4] == label,
                    f"{label}: no catalogue row with its CRC, size and name"):
        return
    timebase, blocks = read_rqv(data)
    file_order = [e for b in blocks for e in b[2]]
    check_info(c, path, timebase, file_order, game=row[2], title=row[3], mtype=MODULE_TYPE_NAMES[row[1]], label=label)
    if not links_back(blocks):
        check_events(c, path, device_listing(timebase, playing_order(blocks), limit=10 ** 6),
                     label=label + ": --events")
        return
    one_pass_ms = line_time(device_listing(timebase, file_order)[-1]) // 1000
    horizon = 2 * one_pass_ms + 500
    expected = device_listing(timebase, playing_order(blocks), horizon_us=horizon * 1000)
    c.expect(len(expected) > len(device_listing(timebase, file_order)) + 1, f"{label}: the listing does not reach the loop")
    check_events(c, path, expected, max_ms=horizon, label=f"{label}: --events --max-ms {horizon}")


def check_errors(c, work, not_rqv, good_rqv):
    truncated = os.path.join(work, "truncated.rqv")
    with open(good_rqv, "rb") as f:
        data = f.read()
    with open(truncated, "wb") as f:
        f.write(data[:-4])
    cases = [
        (os.path.join(work, "no such song.rqv"), "0x11"),
        (os.path.join(work, "no such folder", "song.rqv"), "0x13"),
        (not_rqv, "0x22"),
        (truncated, "0x23"),
    ]
    for path, code in cases:
        for command in (["--info", path], ["--events", path], ["--events", path, "--max-ms", "10"]):
            rc, out, err = c.run(*command)
            c.expect(rc == 1 and out == "" and err.count("\n") == 1 and err.endswith(f"({code})\n") and path in err,
                     f"{' '.join(command)}: status {rc}, stdout {out[:60]!r}, stderr {err!r}; expected ({code})")

    usage = [[], ["--bogus"], ["--info"], ["--info", good_rqv, "extra"], ["--events"],
             ["--events", good_rqv, "--max-ms"], ["--events", good_rqv, "--max-ms", "soon"],
             ["--events", good_rqv, "--max-ms", "-5"], ["--events", good_rqv, "--until", "5"]]
    for command in usage:
        rc, out, err = c.run(*command)
        # One line naming the problem, then where the help is.
        c.expect(rc == 2 and out == "" and re.fullmatch(r"rqvplay: [^\n]+\nsee rqvplay --help\n", err) is not None,
                 f"usage {command}: status {rc}, stdout {out[:60]!r}, stderr {err!r}")
    rc, out, _err = c.run("--help")
    c.expect(rc == 0 and "--info" in out and "--events" in out, f"--help: status {rc}")

    # One grammar for every form: options may stand anywhere.
    _, expected, _ = c.run("--events", good_rqv, "--max-ms", "10")
    for command in (["--max-ms", "10", "--events", good_rqv], ["--events", "--max-ms", "10", good_rqv]):
        rc, out, err = c.run(*command)
        c.expect(rc == 0 and out == expected and expected, f"{' '.join(command)}: status {rc}, {err!r}")


def check_songs_without_sound(c, work):
    """Songs the device would receive nothing of: no blocks, or blocks of
    held-back events only. They load and show their lines; --events lists
    nothing and succeeds."""
    held = [(96, HELD, b"")]
    songs = {
        "no blocks": (96, []),
        "held events only": (480, [(1, 0, held), (2, 0, held)]),
    }
    for label, (timebase, blocks) in songs.items():
        path = write_rqv(os.path.join(work, label.replace(" ", "_") + ".rqv"), timebase, blocks)
        total_ms = 2 * 96 * 500 // timebase if blocks else 0
        rc, out, err = c.run("--info", path)
        c.expect(rc == 0 and out.endswith(f"TIMEBASE : {timebase}\nTOTALTIME : {total_ms // 1000}.{total_ms % 1000:03d}\n"),
                 f"{label}: --info status {rc}, {out!r} {err!r}")
        for command in (["--events", path], ["--events", path, "--max-ms", "1000"]):
            rc, out, err = c.run(*command)
            c.expect(rc == 0 and out == "" and err == "", f"{label}: {' '.join(command)}: status {rc}, {out!r} {err!r}")


def check_buffer_sized_records(c, work):
    """A long event that fills a stream buffer exactly is sent; one byte
    more and it is not, its ticks going to the next event."""
    note = 0x00649000 | 60 << 8
    cases = (("a record that fills a buffer", BUFFER_SIZE - 12, 3), ("a record a buffer cannot hold", BUFFER_SIZE - 11, 2))
    for label, size, sent in cases:
        sysex = bytes([0xF0] + [0x41] * (size - 2) + [0xF7])
        path = write_rqv(os.path.join(work, f"long-{size}.rqv"), 96,
                         [(1, 0, [(0, note, b""), (48, MEVT_F_LONG | len(sysex), sysex), (48, note + 1, b"")])])
        expected = device_listing(96, playing_order(read_rqv(open(path, "rb").read())[1]), limit=10)
        c.expect(len(expected) == sent, f"{label}: the model lists {len(expected)} events, not {sent}")
        check_events(c, path, expected, label=f"{label}: --events")


def check_endless_loops(c, work):
    """Loops that used to keep --events --max-ms 1000 from ending: one in
    which no time passes (it now ends the song), and one note followed by
    8,192 empty blocks (followed in linear time). Both must end, and well
    within the generous time-out; the time each took is printed."""
    note = 0x00649000 | 60 << 8
    zero_time = os.path.join(work, "zero-time-loop.rqv")
    write_rqv(zero_time, 96, [(1, 0, [(0, note, b"")]), (2, 1, [(0, note + 1, b"")])])
    many = os.path.join(work, "8192-empty-blocks.rqv")
    write_rqv(many, 96, [(1, 0, [(1, note, b"")])] + [(i, 0, []) for i in range(2, 8194)] + [(8194, 1, [])])
    for label, path in (("zero-time loop", zero_time), ("8,192-block loop", many)):
        start = time.monotonic()
        rc, out, err = c.run("--events", path, "--max-ms", "1000")
        took = time.monotonic() - start
        print(f"  {label}: --events --max-ms 1000 ended after {took:.3f} s")
        lines = out.splitlines()
        c.expect(rc == 0 and err == "" and lines, f"{label}: status {rc}, {len(lines)} lines, stderr {err!r}")
        if path == zero_time:
            # It plays at least once through, all at time 0, then ends.
            c.expect(len(lines) >= 2 and all(line.split()[0] == "0" for line in lines),
                     f"{label}: {len(lines)} lines, first {lines[:1]}, last {lines[-1:]}")
        else:
            expected = device_listing(96, itertools.repeat((1, note, b"")), horizon_us=1_000_000)
            c.expect(lines == expected, f"{label}: {len(lines)} lines, expected {len(expected)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rqvplay", required=True)
    parser.add_argument("--converter", required=True)
    parser.add_argument("--songs", required=True)
    parser.add_argument("--catalogue", required=True)
    parser.add_argument("--work-dir", required=True)
    parser.add_argument("--package", action="append", default=[])
    parser.add_argument("--per-package", type=int, default=6)
    args = parser.parse_args()

    work = remove_at_exit(args.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    c = Checker(args.rqvplay, TIMEOUT)

    midi_files = []
    for package in args.package:
        found = package_midi_files(package, args.per_package)
        c.expect(found != [], f"package {package}: no MIDI files (is it installed? scripts/setup installs it)")
        midi_files += found
    tricky = os.path.join(work, "tricky.mid")
    write_tricky_midi(tricky)
    midi_files.append(tricky)

    converted = []
    for path in midi_files:
        print(f"{path}:")
        rqv = check_conversion(c, args.converter, path, work)
        if rqv:
            converted.append(rqv)
        _midi, events = mido_events(path)
        block_events = 16 if len(events) > 64 else 2
        blocks = (len(events) + block_events - 1) // block_events
        check_conversion(c, args.converter, path, work, block_events=block_events, loop_from=blocks // 2)

    catalogue = read_catalogue(args.catalogue)
    songs = sorted(os.path.join(args.songs, f) for f in os.listdir(args.songs) if f.upper().endswith(".RQV"))
    c.expect(len(songs) == len(catalogue), f"{len(songs)} songs, {len(catalogue)} catalogue rows")
    for path in songs:
        print(f"{path}:")
        check_demo_song(c, path, catalogue)

    if converted:
        check_errors(c, work, tricky, converted[0])
    check_songs_without_sound(c, work)
    check_buffer_sized_records(c, work)
    check_endless_loops(c, work)

    print(f"{c.checks} checks, {len(c.failures)} failed")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
