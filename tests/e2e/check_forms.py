#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""End-to-end checks of rqvplay's forms that turn a song into something
else, and of its command line as a whole:

  --export-smf  read back by the independent MIDI library mido: the same
                messages at the same ticks and times as --events lists
                through the second pass, the division, the loop markers
                and controller 111 where a model of the route puts them
  --info --json parsed, equal to --info's lines, the file's size and CRC,
                and a model's loop start and length
  --scan        a folder of good and bad songs: one line (or JSON object)
                per .rqv file in path order, a header on a terminal
  --map         SVG and PNG; the SVG's block and arc shapes counted by
                their colours against the model's route
  usage         every bad form in one table: exit status 2 and the exact
                two lines on standard error
  output        write errors on standard output and in output files

mido comes from Debian's python3-mido; when this interpreter cannot import
it, the script runs itself again with the first python3 on PATH that can.
"""
import argparse
import os
import pty
import re
import shutil
import signal
import struct
import subprocess
import sys
import xml.etree.ElementTree as ET
import zlib


from checker import reexec_with_mido  # noqa: E402

reexec_with_mido(__file__)
import mido  # noqa: E402

from checker import Checker, package_midi_files, remove_at_exit, write_rqv, write_tricky_midi  # noqa: E402
from oracle import HELD, lay_out, link_target, next_block, read_rqv, route  # noqa: E402

TIMEOUT = 120
SEE_HELP = "see rqvplay --help\n"



# ---------------------------------------------------------------- what the device is sent

MESSAGE_LENGTHS = {0xF1: 2, 0xF2: 3, 0xF3: 2}


def message_length(status):
    if status < 0x80 or status in (0xF0, 0xF7):
        return 0
    if status < 0xF0:
        return 2 if status & 0xE0 == 0xC0 else 3
    return MESSAGE_LENGTHS.get(status, 1)


def device_messages(word, params):
    """The messages one --events line sends: ('msg', bytes), ('tempo', t), ('sysex', data)."""
    kind = word >> 24
    if kind == 0:
        length = message_length(word & 0xFF)
        return [("msg", tuple((word >> (8 * i)) & (0xFF if i == 0 else 0x7F) for i in range(length)))] if length else []
    if kind == 1:
        return [("tempo", word & 0xFFFFFF)]
    if kind != 0x80:
        return []
    out, i = [], 0
    while i < len(params):
        if params[i] == 0xF0:
            end = params.find(b"\xF7", i + 1)
            if end < 0:
                break
            out.append(("sysex", tuple(params[i + 1:end])))
            i = end + 1
            continue
        length = message_length(params[i])
        if length == 0 or length > len(params) - i:
            i += 1
            continue
        out.append(("msg", (params[i],) + tuple(b & 0x7F for b in params[i + 1:i + length])))
        i += length
    return out


def events_lines(c, song, max_ms):
    rc, out, err = c.run("--events", song, "--max-ms", str(max_ms))
    c.expect(rc == 0 and err == "", f"--events {song}: status {rc}, {err!r}")
    lines = []
    for line in out.splitlines():
        parts = line.split(" ")
        lines.append((int(parts[0]), int(parts[1]), int(parts[2], 16), bytes.fromhex(parts[3]) if len(parts) > 3 else b""))
    return lines


def read_smf(path):
    """(file, [(tick, seconds, kind, value)]) with every message and meta event."""
    midi = mido.MidiFile(path)
    out, tick, seconds = [], 0, 0.0
    timed = iter(midi)  # mido's own tempo-aware times
    for msg in midi.tracks[0]:
        tick += msg.time
        seconds += next(timed).time if msg.type != "end_of_track" else 0.0
        if msg.type == "set_tempo":
            out.append((tick, seconds, "tempo", msg.tempo))
        elif msg.type == "marker":
            out.append((tick, seconds, "marker", msg.text))
        elif msg.type == "sysex":
            out.append((tick, seconds, "sysex", tuple(msg.data)))
        elif msg.type == "end_of_track":
            out.append((tick, seconds, "end", None))
        elif not msg.is_meta:
            out.append((tick, seconds, "msg", tuple(msg.bytes())))
    return midi, out


# ---------------------------------------------------------------- checks

def check_export(c, work, song, passes, label):
    timebase, blocks = read_rqv(open(song, "rb").read())
    intro, loop, sent, spans = lay_out(timebase, blocks, passes)
    out = os.path.join(work, label + ".mid")
    args = ["--export-smf", out, song] + ([] if passes == 1 else ["--loops", str(passes)])
    rc, stdout, err = c.run(*args)
    if not c.expect(rc == 0 and stdout == "" and err == "", f"{label}: {' '.join(args)}: status {rc}, {err!r}"):
        return
    midi, got = read_smf(out)
    c.expect(midi.type == 0 and len(midi.tracks) == 1 and midi.ticks_per_beat == timebase,
             f"{label}: format {midi.type}, {len(midi.tracks)} tracks, division {midi.ticks_per_beat}")

    # What --events lists through the last pass, as messages at ticks.
    horizon_ms = int(spans[-1][5]) // 1000 + 1 if spans else 0
    listing = events_lines(c, song, horizon_ms)[:len(sent)]
    c.expect(len(listing) == len(sent), f"{label}: --events lists {len(listing)} events, the route sends {len(sent)}")
    expected, tick, sounding = [], 0, set()
    loop_record = next((s[6] for s in spans if s[1] == passes), None) if loop else None
    loop_message = None
    for record, (time_us, delta, word, params) in enumerate(listing):
        tick += delta
        if record == loop_record:
            loop_message = len(expected)
        for kind, value in device_messages(word, params):
            expected.append((tick, time_us, kind, value))
            if kind == "msg" and value[0] & 0xF0 in (0x80, 0x90):
                note = (value[0] & 0x0F, value[1])
                if value[0] & 0xF0 == 0x90 and value[2] > 0:
                    sounding.add(note)
                else:
                    sounding.discard(note)
    # A note still sounding at the end is let go there.
    expected += [(tick, None, "msg", (0x80 | ch, note, 0)) for ch, note in sorted(sounding)]

    markers = [g for g in got if g[2] == "marker"]
    music = [g for g in got if g[2] in ("msg", "tempo", "sysex")]
    end = [g for g in got if g[2] == "end"]
    end_tick = spans[-1][3] if spans else 0
    if loop:
        start_tick = next(s[2] for s in spans if s[1] == passes)
        c.expect([(m[0], m[3]) for m in markers] == [(start_tick, "loopStart"), (end_tick, "loopEnd")],
                 f"{label}: markers {[(m[0], m[3]) for m in markers]}, expected loopStart at {start_tick}, loopEnd at {end_tick}")
        # Controller 111 stands right after the marker, before the last
        # pass's first message.
        cc111 = [i for i, g in enumerate(music) if g[2] == "msg" and g[3][0] & 0xF0 == 0xB0 and g[3][1] == 111]
        marker_at = next(i for i, g in enumerate(got) if g[2] == "marker")
        c.expect(len(cc111) == 1 and music[cc111[0]][0] == start_tick and cc111[0] == loop_message
                 and got[marker_at + 1] == music[cc111[0]],
                 f"{label}: controller 111 at {[(i, music[i][0]) for i in cc111]}, expected once at message "
                 f"{loop_message}, tick {start_tick}, after the marker")
        for i in reversed(cc111):
            del music[i]
    else:
        c.expect(markers == [], f"{label}: a song that ends has markers {markers}")
    c.expect([e[0] for e in end] == [max(end_tick, tick)], f"{label}: end of track at {end}, expected {max(end_tick, tick)}")

    same = [(g[0], g[2], g[3]) for g in music] == [(e[0], e[2], e[3]) for e in expected]
    if not same:
        first = next((i for i, (g, e) in enumerate(zip(music, expected)) if (g[0], g[2], g[3]) != (e[0], e[2], e[3])),
                     min(len(music), len(expected)))
        c.expect(False, f"{label}: {len(music)} messages read back, {len(expected)} expected; first difference at "
                        f"{first}: {music[first] if first < len(music) else None} vs {expected[first] if first < len(expected) else None}")
        return
    late = [(g, e) for g, e in zip(music, expected) if e[1] is not None and abs(g[1] * 1e6 - e[1]) >= 2]
    c.expect(not late, f"{label}: mido's times differ from --events' by 2 us or more: {late[:3]}")
    c.expect(True, f"{label}: export")
    print(f"  {label}: {len(music)} messages over {len(sent)} events, {passes} pass(es), "
          f"{'loops' if loop else 'ends'}; read back equal")


def info_lines(c, song):
    rc, out, _ = c.run("--info", song)
    lines = out.split("\n")
    return rc, lines


def check_json(c, song, label):
    rc, out, err = c.run("--info", "--json", song)
    if not c.expect(rc == 0 and err == "" and out.endswith("}\n") and out.count("\n") == 1,
                    f"{label}: --info --json: status {rc}, {out!r}, {err!r}"):
        return None
    j = __import__("json").loads(out)
    _, lines = info_lines(c, song)
    seconds, millis = lines[5].split(" : ")[1].split(".")
    data = open(song, "rb").read()
    timebase, blocks = read_rqv(data)
    intro, loop, _sent, spans = lay_out(timebase, blocks, 1)
    expected = {
        "path": lines[0], "size": len(data), "crc32": f"{zlib.crc32(data):08X}", "timebase": int(lines[4].split(" : ")[1]),
        "totalMs": int(seconds) * 1000 + int(millis), "blocks": len(blocks), "loops": bool(loop),
        "game": lines[1].split(" : ", 1)[1], "title": lines[2].split(" : ", 1)[1], "type": lines[3].split(" : ", 1)[1],
    }
    if loop:
        start = int(next(s[4] for s in spans if s[1] == 1))
        expected["loopStartMs"] = start // 1000
        expected["loopLengthMs"] = (int(spans[-1][5]) - start) // 1000
    else:
        expected["loopStartMs"] = expected["loopLengthMs"] = None
    as_info = dict(j, game=j["game"] or "", title=j["title"] or "", type=j["type"] or "")
    c.expect(list(j) == ["path", "size", "crc32", "timebase", "totalMs", "blocks", "loops", "loopStartMs",
                         "loopLengthMs", "game", "title", "type"], f"{label}: JSON keys {list(j)}")
    c.expect(as_info == expected, f"{label}: --info --json {j}, expected {expected}")
    c.expect("" not in j.values(), f"{label}: --info --json has an empty field where unknown is null: {j}")
    c.expect(timebase == expected["timebase"], f"{label}: timebase")
    return out


def check_scan(c, work, songs, converted):
    folder = os.path.join(work, "scan")
    os.makedirs(os.path.join(folder, "sub", "deeper"))
    os.makedirs(os.path.join(folder, "dir.rqv"))
    good = []
    for song in songs:
        good.append(shutil.copy(song, folder))
    good.append(shutil.copy(converted, os.path.join(folder, "sub", "Converted.Rqv")))
    good.append(shutil.copy(songs[0], os.path.join(folder, "dir.rqv", "inside.rqv")))
    bad = {
        os.path.join(folder, "sub", "deeper", "text.RQV"): "0x22",
        os.path.join(folder, "sub", "truncated.rqv"): "0x23",
        # Reported, not left out: a link to nowhere, a FIFO (refused at once).
        os.path.join(folder, "sub", "dangling.rqv"): "0x11",
        os.path.join(folder, "pipe.rqv"): "0x13",
    }
    os.symlink(os.path.join(folder, "missing", "gone.rqv"), os.path.join(folder, "sub", "dangling.rqv"))
    os.mkfifo(os.path.join(folder, "pipe.rqv"))
    with open(list(bad)[0], "w") as f:
        f.write("not a song\n")
    with open(list(bad)[1], "wb") as f:
        f.write(open(songs[0], "rb").read()[:-4])
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("not scanned\n")
    os.symlink(".", os.path.join(folder, "sub", "round"))  # a link to a folder is not followed
    paths = sorted(good + list(bad))

    rc, out, err = c.run("--scan", folder, "--json")
    lines = out.splitlines()
    c.expect(rc == 1 and err == "" and len(lines) == len(paths), f"--scan --json: status {rc}, {len(lines)} lines, {err!r}")
    for path, line in zip(paths, lines):
        if path in bad:
            messages = {"0x22": "not an RQV file", "0x23": "invalid RQV file: its sizes or blocks do not agree",
                        "0x11": "the file does not exist", "0x13": "the file could not be opened or read"}
            expected = {"path": path, "error": {"code": bad[path], "message": messages[bad[path]]}}
            c.expect(__import__("json").loads(line) == expected, f"--scan --json: {line!r}, expected {expected}")
        else:
            _, alone, _ = c.run("--info", "--json", path)
            c.expect(line + "\n" == alone, f"--scan --json: {line!r} differs from --info --json {alone!r}")

    rc, out, err = c.run("--scan", folder)
    lines = out.splitlines()
    c.expect(rc == 1 and err == "" and len(lines) == len(paths), f"--scan: status {rc}, {len(lines)} lines")
    for path, line in zip(paths, lines):
        crc = f"{zlib.crc32(open(path, 'rb').read()):08X}" if path not in bad else None
        ok = (f"  {path}  error {bad[path]}: " in line) if path in bad else line.startswith(crc + " ") and f"  {path}" in line
        c.expect(ok, f"--scan line {line!r} for {path}")

    # On a terminal the table has a header.
    master, slave = pty.openpty()
    p = subprocess.run([c.rqvplay, "--scan", folder], stdout=slave, stderr=subprocess.PIPE, timeout=TIMEOUT)
    os.close(slave)
    text = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        text += chunk
    os.close(master)
    rows = text.decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    c.expect(p.returncode == 1 and rows[:1] and rows[0].split()[:3] == ["CRC-32", "SIZE", "TIME"]
             and len(rows) == len(paths) + 1, f"--scan on a terminal: {rows[:2]}")

    only_good = os.path.join(work, "scan-good")
    os.makedirs(only_good)
    for song in songs:
        shutil.copy(song, only_good)
    rc, out, _ = c.run("--scan", only_good)
    c.expect(rc == 0 and len(out.splitlines()) == len(songs), f"--scan of good songs only: status {rc}")
    rc, out, _ = c.run("--scan", songs[0], "--json")
    c.expect(rc == 0 and out == c.run("--info", "--json", songs[0])[1], "--scan of one file")


SVG = "{http://www.w3.org/2000/svg}"


def svg_parts(path):
    """What the map's SVG draws, by the parts it names: blocks of the
    intro and the loop (a run of thin blocks counts each), the links back
    and forward, and the tempo labels' texts in order."""
    root = ET.parse(path).getroot()
    counts = {"intro": 0, "loop": 0, "backward": 0, "forward": 0}
    tempos = []
    for element in root.iter():
        kind = element.get("class", "")
        if kind in ("block intro", "block loop"):
            counts[kind.split()[1]] += int(element.get("data-blocks"))
        elif kind == "link back":
            counts["backward"] += 1
        elif kind == "link forward":
            counts["forward"] += 1
        elif kind == "tempo" and element.tag == SVG + "text":
            tempos.append(element.text)
    return counts, tempos


def tempo_labels(sent):
    """The tempo at each change along what is sent, as the map labels it:
    the player's 120 BPM first unless the song sets its own at the start."""
    labels = []
    if not any(time == 0 and (word >> 24) == 0x01 for time, _, word in sent):
        labels.append("120.0")
    for _, _, word in sent:
        if (word >> 24) == 0x01 and not word & 0x80000000:
            label = f"{60e6 / (word & 0xFFFFFF):.1f}" if word & 0xFFFFFF else "0.0"
            if not labels or labels[-1] != label:
                labels.append(label)
    return labels


def forward_links(blocks, placed):
    count = 0
    for index in placed:
        target = link_target(blocks, index)
        count += target is not None and target > index and target in placed
    return count


def check_map(c, work, song, label):
    timebase, blocks = read_rqv(open(song, "rb").read())
    intro, loop = route(blocks)
    svg = os.path.join(work, label + ".svg")
    rc, out, err = c.run("--map", song, svg)
    if not c.expect(rc == 0 and out == "" and err == "", f"{label}: --map SVG: status {rc}, {err!r}"):
        return
    counts, tempos = svg_parts(svg)
    expected = {"intro": len(intro), "loop": len(loop), "backward": 1 if loop else 0,
                "forward": forward_links(blocks, intro + loop)}
    if not loop:
        # A song whose route comes back without looping still jumps back once.
        expected["backward"] = 1 if intro and next_block(blocks, intro[-1]) <= intro[-1] else 0
    c.expect(counts == expected, f"{label}: the map draws {counts}, the route has {expected}")
    # The tempo the song has at each change, the first included, as text.
    _, _, sent, _ = lay_out(timebase, blocks, 1)
    c.expect(tempos == tempo_labels(sent), f"{label}: the map's tempo labels {tempos}, the song's {tempo_labels(sent)}")
    # Every block's number is written, in the band or below it, where
    # there is room: always for a route of a few blocks.
    root = ET.parse(svg).getroot()
    labelled = [int(n) for e in root.iter(SVG + "text") if e.get("class", "").startswith("block-id")
                for n in e.text.split(",")]
    placed = sorted(blocks[i][0] for i in intro + loop)
    if len(placed) <= 30:
        c.expect(sorted(labelled) == placed, f"{label}: block numbers {sorted(labelled)}, the route's {placed}")
    else:
        c.expect(set(labelled) <= set(placed), f"{label}: block numbers {sorted(labelled)} not all on the route")
    # The facts keep their runs of spaces.
    facts = [e for e in root.iter(SVG + "text") if e.get("class") == "facts"]
    c.expect(len(facts) == 1 and "   " in facts[0].text
             and facts[0].get("{http://www.w3.org/XML/1998/namespace}space") == "preserve",
             f"{label}: the facts line {[(e.text, e.attrib) for e in facts]}")
    png = os.path.join(work, label + ".PNG")
    rc, _, err = c.run("--map", song, png)
    if c.expect(rc == 0 and err == "", f"{label}: --map PNG: status {rc}, {err!r}"):
        data = open(png, "rb").read()
        width, height = struct.unpack(">II", data[16:24])
        c.expect(data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR" and (width, height) == (1600, 900)
                 and data[-8:-4] == b"IEND", f"{label}: PNG {data[:16]!r}, {width}x{height}")
    print(f"  {label}: map of {counts['intro']} intro and {counts['loop']} loop blocks, "
          f"{counts['backward']} backward and {counts['forward']} forward arcs")


def check_late_tempo(c, work, song):
    """The song plays 1 s at 120 BPM, then 0.5 s at 240: labelled 120 then
    240, its tempo line low (slower) up to two thirds of the time axis and
    high after."""
    svg = os.path.join(work, "late-tempo-lines.svg")
    rc, _, err = c.run("--map", song, svg)
    if not c.expect(rc == 0, f"late tempo: --map status {rc}, {err!r}"):
        return
    _, tempos = svg_parts(svg)
    lines = [e for e in ET.parse(svg).iter(SVG + "line") if e.get("stroke-width") == "1.50"]
    flat = [(float(e.get("x1")), float(e.get("x2")), float(e.get("y1"))) for e in lines if e.get("y1") == e.get("y2")]
    ok = len(flat) == 2 and flat[0][1] == flat[1][0] and flat[0][2] > flat[1][2]
    if ok:
        share = (flat[0][1] - flat[0][0]) / (flat[1][1] - flat[0][0])
        ok = abs(share - 2 / 3) < 0.01
    c.expect(tempos == ["120.0", "240.0"] and ok,
             f"late tempo: labels {tempos}, the tempo line's parts (x1, x2, y) {flat}")


def check_time_axis(c, work):
    """Songs over two minutes are labelled in clock steps, at most 13
    ticks from 0 to the end."""
    cases = [
        (150, ["0:00", "0:15", "0:30", "0:45", "1:00", "1:15", "1:30", "1:45", "2:00", "2:15", "2:30"]),
        (600, [f"{m}:00" for m in range(11)]),
        (1750, [f"{m}:00" for m in range(0, 30, 5)]),
        (4200, [f"{h}:{m:02}:00" for h, m in ((0, 0), (0, 10), (0, 20), (0, 30), (0, 40), (0, 50), (1, 0), (1, 10))]),
    ]
    for seconds, expected in cases:
        # 120 BPM at 96 ticks: 192 ticks a second, in steps of a minute.
        events = [(0, 0x643C90, b"")]
        for _ in range(seconds // 60):
            events.append((192 * 60, 0x643C90, b""))
        events.append((192 * (seconds % 60), 0x3C80, b""))
        song = write_rqv(os.path.join(work, f"long-{seconds}.rqv"), 96, [(1, 0, events)])
        svg = os.path.join(work, f"long-{seconds}.svg")
        rc, _, err = c.run("--map", song, svg)
        if not c.expect(rc == 0, f"{seconds} s: --map status {rc}, {err!r}"):
            continue
        ticks = [e.text for e in ET.parse(svg).iter(SVG + "text") if e.get("class") == "tick"]
        c.expect(ticks == expected, f"{seconds} s: ticks {ticks}, expected {expected}")


def lab_of(fill):
    """CIE L*a*b* (D65) of an sRGB colour "#rrggbb"."""
    def linear(v):
        v /= 255
        return v / 12.92 if v <= 0.04045 else ((v + 0.055) / 1.055) ** 2.4
    r, g, b = (linear(int(fill[i:i + 2], 16)) for i in (1, 3, 5))
    xyz = ((0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047, 0.2126 * r + 0.7152 * g + 0.0722 * b,
           (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883)
    f = [t ** (1 / 3) if t > 0.008856 else 7.787 * t + 16 / 116 for t in xyz]
    return 116 * f[1] - 16, 500 * (f[0] - f[1]), 200 * (f[1] - f[2])


def check_channels(c, work):
    """Sixteen channels: colours far apart, none grey; each named by the
    program it plays first (drums on channel 10); a unison drawn in both
    channels' colours; the drums as strokes named by the kit."""
    events = []
    for ch in range(16):
        if ch == 9:
            continue
        if ch != 0:  # channel 1 keeps the player's first program
            events.append((0, 0xC0 | ch | (ch * 8) << 8, b""))
        events.append((0, 0x640090 | ch | (40 + ch) << 8, b""))
    # Channels 1 and 2 both on key 72; the drums on three keys.
    events += [(0, 0x644890, b""), (0, 0x644891, b""), (0, 0x642499, b""), (24, 0x2489, b""), (24, 0x642699, b""),
               (24, 0x2689, b""), (24, 0x642A99, b""), (24, 0x642499, b""), (24, 0x2A89, b""), (0, 0x2489, b""),
               (0, 0x4880, b""), (0, 0x4881, b"")]
    events += [(0, 0x80 | ch | (40 + ch) << 8, b"") for ch in range(16) if ch != 9]
    # A later program on channel 3 does not rename it.
    events += [(0, 0x3AC2, b""), (0, 0x645090, b""), (96, 0x5080, b"")]
    song = write_rqv(os.path.join(work, "channels.rqv"), 96, [(1, 0, events)])
    svg = os.path.join(work, "channels.svg")
    rc, _, err = c.run("--map", song, svg)
    if not c.expect(rc == 0, f"channels: --map status {rc}, {err!r}"):
        return
    root = ET.parse(svg).getroot()
    swatches = {int(e.get("data-channel")): e.get("fill") for e in root.iter(SVG + "rect")
                if e.get("class") == "channel"}
    c.expect(sorted(swatches) == list(range(1, 17)), f"channels: legend of {sorted(swatches)}")
    labs = {ch: lab_of(fill) for ch, fill in swatches.items()}
    closest = min(((sum((p - q) ** 2 for p, q in zip(labs[a], labs[b])) ** 0.5, a, b)
                   for a in labs for b in labs if a < b), default=(0, 0, 0))
    c.expect(closest[0] >= 30, f"channels: {closest[1]} and {closest[2]} only {closest[0]:.1f} apart (Delta E 76)")
    chroma = min(((a * a + b * b) ** 0.5, ch) for ch, (_, a, b) in labs.items())
    c.expect(chroma[0] >= 30, f"channels: channel {chroma[1]}'s colour is greyish (chroma {chroma[0]:.1f})")
    programs = {int(e.get("data-channel")): e.text for e in root.iter(SVG + "text") if e.get("class") == "program"}
    expected = {1: "Acoustic Grand Piano", 2: "Celesta", 3: "Drawbar Organ", 4: "Nylon Guitar", 5: "Acoustic Bass",
                6: "Violin", 7: "String Ensemble 1", 8: "Trumpet", 9: "Soprano Sax", 10: "drums", 11: "Square Lead",
                12: "New Age Pad", 13: "Rain", 14: "Sitar", 15: "Tinkle Bell", 16: "Guitar Fret Noise"}
    c.expect(programs == expected, f"channels: legend names {programs}")
    notes = [e for e in root.iter(SVG + "rect") if e.get("class", "").startswith("note")]
    unison = {int(e.get("data-channel")): (float(e.get("x")), float(e.get("width")), float(e.get("y")),
                                           float(e.get("height"))) for e in notes if "unison" in e.get("class")}
    ok = sorted(unison) == [1, 2] and unison[1][:2] == unison[2][:2] and \
        abs(unison[1][2] + unison[1][3] - unison[2][2]) < 0.01
    c.expect(ok, f"channels: the unison on key 72 drawn as {unison}")
    c.expect(not any(e.get("data-channel") == "10" for e in notes), "channels: the drums drawn as notes")
    hits = [e for e in root.iter(SVG + "rect") if e.get("class") == "hit"]
    names = sorted(e.text for e in root.iter(SVG + "text") if e.get("class") == "drum-name")
    c.expect(len(hits) == 4 and all(float(e.get("width")) <= 2 for e in hits), f"channels: {len(hits)} drum hits")
    c.expect(names == ["Acoustic Snare", "Bass Drum 1", "Closed Hi-Hat"], f"channels: drum names {names}")


def check_usage(c, work, good, looping, synthesizer):
    """Every bad form: exit status 2, nothing on standard output, and on
    standard error the problem in one line and where the help is."""
    out = os.path.join(work, "out.mid")
    wav = os.path.join(work, "out.wav")
    cases = [
        ([], "no FILE to play"),
        (["--device", "0"], "no FILE to play"),
        (["--info", good, "--shuffle"], "--info does not take --shuffle"),
        (["--render", wav, good, "--shuffle"], "--render does not take --shuffle"),
        (["--render", wav, good, "--recursive"], "--name, --jobs and --recursive are for --render into a folder (DIR/ SONG...)"),
        (["--repeat=1", good], '--repeat takes no value, not "1"'),
        ([good, "--bogus"], 'unknown option "--bogus"'),
        (["-x", good], 'unknown option "-x"'),
        ([good, "--max-ms", "10"], "--play does not take --max-ms"),
        (["--play", good, "--device"], "--device needs a value (N)"),
        (["--play", good, "--device", "x"], '--device takes a device number, not "x"'),
        (["--play", good, "--device", "9999"], "--device 9999: no such device (see rqvplay --list-devices)"),
        (["--soundfont"], "--soundfont needs a value (SF2)"),
        (["--info"], "--info needs a FILE"),
        (["--info", good, "extra"], 'unexpected "extra": --info takes FILE'),
        (["--info", good, "--max-ms", "5"], "--info does not take --max-ms"),
        (["--info", "--events", good], "--info and --events cannot be given together"),
        (["--info=yes", good], '--info takes no value, not "yes"'),
        (["--info", good, "--json=0"], '--json takes no value, not "0"'),
        (["--events"], "--events needs a FILE"),
        (["--events", good, "--max-ms"], "--max-ms needs a value (T)"),
        (["--events", good, "--max-ms", "soon"], '--max-ms takes a whole number of milliseconds, not "soon"'),
        (["--events", good, "--max-ms", "-5"], '--max-ms takes a whole number of milliseconds, not "-5"'),
        (["--events", good, "--json"], "--events does not take --json"),
        (["--events", good, "--until", "5"], 'unknown option "--until"'),
        (["--render"], "--render needs OUT and FILE"),
        (["--render", wav], "--render needs OUT and FILE"),
        (["--render", wav, good, "--device", "0"], "--render does not take --device"),
        (["--export-smf", good], "--export-smf needs OUT.mid and FILE"),
        (["--export-smf", out, good, "extra"], 'unexpected "extra": --export-smf takes OUT.mid FILE'),
        (["--export-smf", out, good, "--loops"], "--loops needs a value (N)"),
        (["--export-smf", out, good, "--loops", "0"], '--loops takes a number of passes from 1 to 1000, not "0"'),
        (["--export-smf", out, good, "--loops", "1001"], '--loops takes a number of passes from 1 to 1000, not "1001"'),
        (["--export-smf", out, good, "--max-ms", "5"], "--export-smf does not take --max-ms"),
        (["--map", good], "--map needs FILE and OUT.svg or OUT.png"),
        (["--map", good, "map.jpg"], '--map writes OUT.svg or OUT.png, not "map.jpg"'),
        (["--map", good, "map.svg", "--loops", "2"], "--map does not take --loops"),
        (["--scan"], "--scan needs a DIR"),
        (["--scan", work, "--soundfont", good], "--scan does not take --soundfont"),
        (["--list-devices", "extra"], 'unexpected "extra": --list-devices takes no FILE'),
        (["--list-devices", "--json"], "--list-devices does not take --json"),
    ]
    if synthesizer:
        cases.append((["--render", os.path.join(work, "out.mp3"), looping],
                      f'--render cannot tell the format of "{os.path.join(work, "out.mp3")}": name it .wav, .flac, '
                      '.ogg or .opus, or give --format'))
    else:
        cases.append((["--render", wav, good], "--render: this build has no synthesizer to render with"))
    for args, message in cases:
        rc, stdout, err = c.run(*args)
        c.expect(rc == 2 and stdout == "" and err == f"rqvplay: {message}\n{SEE_HELP}",
                 f"usage {args}: status {rc}, stdout {stdout[:60]!r}, stderr {err!r}; expected {message!r}")
    c.expect(not os.path.exists(out) and not os.path.exists(wav), "a usage error left an output file")

    # --help answers whatever else stands there; --version too.
    rc, text, err = c.run("--help")
    c.expect(rc == 0 and err == "" and text.startswith("Usage: rqvplay [--play] SONG..."), f"--help: status {rc}")
    for word in ("--play", "--info", "--events", "--render", "--export-smf", "--map", "--scan", "--list-devices",
                 "--help", "--version", "--max-ms", "--device", "--soundfont", "--loops", "--json", "--shuffle",
                 "--repeat", "--recursive"):
        c.expect(re.search(r"^  (\[)?" + re.escape(word) + r"\b", text, re.M) is not None, f"--help does not list {word}")
    c.expect(c.run("--info", good, "--help") == (0, text, ""), "--help among other words")
    c.expect(c.run("-h") == (0, text, ""), "-h")


def check_version(c, version, synthesizer):
    rc, out, err = c.run("--version")
    lines = out.splitlines()
    c.expect(rc == 0 and err == "" and lines[:1] == [f"rqvplay {version}"] and len(lines) == 2,
             f"--version: status {rc}, {out!r}")
    if synthesizer:
        c.expect(re.fullmatch(r"FluidSynth \d+\.\d+\.\d+", lines[1] if len(lines) > 1 else "") is not None,
                 f"--version: FluidSynth line {lines[1:]}")
    else:
        c.expect(lines[1:] == ["FluidSynth: not built in"], f"--version without FluidSynth: {lines[1:]}")


def check_failures(c, work, good):
    """Forms that fail on a song or an output file: status 1, one line."""
    missing = os.path.join(work, "no such song.rqv")
    nowhere = os.path.join(work, "no such folder")
    fifo = os.path.join(work, "pipe.rqv")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    cases = [
        (["--export-smf", os.path.join(work, "x.mid"), missing], f"rqvplay: {missing}: the file does not exist (0x11)"),
        (["--map", missing, os.path.join(work, "x.svg")], f"rqvplay: {missing}: the file does not exist (0x11)"),
        (["--export-smf", os.path.join(nowhere, "x.mid"), good],
         f"rqvplay: {os.path.join(nowhere, 'x.mid')}: No such file or directory"),
        (["--map", good, os.path.join(nowhere, "x.png")],
         f"rqvplay: {os.path.join(nowhere, 'x.png')}: No such file or directory"),
        (["--scan", nowhere], f"rqvplay: {nowhere}: No such file or directory"),
        # After -- a word that looks like an option is a file's name.
        (["--info", "--", "-x.rqv"], "rqvplay: -x.rqv: the file does not exist (0x11)"),
        # Only regular files are songs: the rest refused at once, with why.
        (["--info", work], f"rqvplay: {work}: the file could not be opened or read: Is a directory (0x13)"),
        (["--info", fifo], f"rqvplay: {fifo}: the file could not be opened or read: a FIFO, not a regular file (0x13)"),
        (["--info", "/dev/null"],
         "rqvplay: /dev/null: the file could not be opened or read: a device, not a regular file (0x13)"),
    ]
    for args, line in cases:
        rc, out, err = c.run(*args)
        c.expect(rc == 1 and out == "" and err == line + "\n", f"{args}: status {rc}, {out!r}, {err!r}; expected {line!r}")
    # With --json the reason goes to standard output, for the reader of the JSON.
    rc, out, err = c.run("--info", "--json", missing)
    c.expect(rc == 1 and err == "" and __import__("json").loads(out) ==
             {"path": missing, "error": {"code": "0x11", "message": "the file does not exist"}},
             f"--info --json of a missing file: status {rc}, {out!r}, {err!r}")


def check_output_errors(c, work, good, looping):
    full = "rqvplay: standard output: No space left on device\n"
    for args in (["--info", good], ["--info", "--json", good], ["--events", good], ["--events", looping],
                 ["--scan", os.path.dirname(good)], ["--help"], ["--version"]):
        with open("/dev/full", "w") as sink:
            p = subprocess.run([c.rqvplay, *args], stdout=sink, stderr=subprocess.PIPE, timeout=TIMEOUT)
        c.expect(p.returncode == 1 and p.stderr.decode() == full, f"{args} >/dev/full: status {p.returncode}, {p.stderr!r}")
    # Output files on a full disk: links to /dev/full, which stay.
    for form, name in (("--export-smf", "full.mid"), ("--map", "full.png")):
        link = os.path.join(work, name)
        os.symlink("/dev/full", link)
        args = [form, link, good] if form == "--export-smf" else [form, good, link]
        rc, _, err = c.run(*args)
        c.expect(rc == 1 and err == f"rqvplay: {link}: No space left on device\n", f"{args}: status {rc}, {err!r}")
        c.expect(os.path.islink(link), f"{form}: a failed write took away what was no file of ours")

    # A reader that stops early ends rqvplay quietly, as SIGPIPE does
    # everywhere; where SIGPIPE is ignored, the closed pipe is an error.
    p = subprocess.run(f'"{c.rqvplay}" --events "{looping}" --max-ms 1000000 | head -n 1', shell=True,
                       capture_output=True, timeout=TIMEOUT)
    c.expect(p.returncode == 0 and p.stdout.count(b"\n") == 1 and p.stderr == b"", f"--events | head: {p.stderr!r}")
    read_end, write_end = os.pipe()
    os.close(read_end)
    p = subprocess.run([c.rqvplay, "--events", looping, "--max-ms", "1000000"], stdout=write_end,
                       stderr=subprocess.PIPE, timeout=TIMEOUT,
                       preexec_fn=lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN))
    os.close(write_end)
    c.expect(p.returncode == 1 and p.stderr == b"rqvplay: standard output: Broken pipe\n",
             f"--events into a closed pipe, SIGPIPE ignored: status {p.returncode}, {p.stderr!r}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rqvplay", required=True)
    ap.add_argument("--converter", required=True)
    ap.add_argument("--songs", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--package", action="append", default=[])
    a = ap.parse_args()
    work = remove_at_exit(a.work_dir)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    c = Checker(a.rqvplay, TIMEOUT)
    synthesizer = "FluidSynth" in c.run("--help")[1].rsplit("Outputs built in:", 1)[-1]

    songs = sorted(os.path.join(a.songs, f) for f in os.listdir(a.songs) if f.upper().endswith(".RQV"))
    looping = [s for s in songs if route(read_rqv(open(s, "rb").read())[1])[1]]
    c.expect(len(looping) >= 1 and len(looping) < len(songs), "the demo songs: some loop, some end")

    # Songs we did not write: a packaged MIDI file converted as it is and
    # as a loop, and a file with system exclusive and held-back tempos.
    converted = []
    midi_files = [f for p in a.package for f in package_midi_files(p, 1)]
    c.expect(midi_files != [], f"no MIDI file in {a.package} (scripts/setup installs them)")
    tricky = os.path.join(work, "tricky.mid")
    write_tricky_midi(tricky)
    for midi in midi_files + [tricky]:
        name = os.path.splitext(os.path.basename(midi))[0]
        loop = ["--block-events", "4", "--loop-from", "1"] if midi == tricky else ["--block-events", "64", "--loop-from", "3"]
        for suffix, extra in (("", []), ("-loop", loop)):
            rqv = os.path.join(work, name + suffix + ".rqv")
            conv = subprocess.run([sys.executable, a.converter, midi, rqv] + extra, capture_output=True, text=True)
            if c.expect(conv.returncode == 0, f"midi2rqv {midi}: {conv.stderr.strip()}"):
                converted.append(rqv)

    # A song with a link that names a later block (not followed) and a
    # block the route never reaches.
    shaped = write_rqv(os.path.join(work, "shaped.rqv"), 96, [
        (1, 3, [(0, 0x643C90, b""), (96, 0x3C80, b"")]),
        (2, 0, [(0, 0x643E90, b""), (48, HELD, b""), (48, 0x3E80, b"")]),
        (3, 0, [(0, 0x644090, b""), (96, 0x4080, b"")]),
        (4, 2, [(0, 0x644190, b""), (96, 0x4180, b"")]),
        (5, 0, [(0, 0x644390, b""), (96, 0x4380, b"")]),
    ])

    # A note that sounds across the loop's jump: the export lets it go at
    # the end.
    crossing = write_rqv(os.path.join(work, "crossing.rqv"), 96, [
        (1, 0, [(0, 0x643C90, b""), (96, 0x3C80, b"")]),
        (2, 0, [(0, 0x4080, b""), (0, 0x643E90, b""), (96, 0x3E80, b"")]),
        (3, 2, [(0, 0x644090, b""), (96, HELD, b"")]),
    ])

    print("export:")
    for song in songs + converted + [shaped, crossing]:
        label = os.path.splitext(os.path.basename(song))[0]
        check_export(c, work, song, 2, label + "-2")
    check_export(c, work, looping[0], 1, "default-passes")
    check_export(c, work, converted[-1], 5, "five-passes")
    print("json:")
    for song in songs + converted + [shaped]:
        check_json(c, song, os.path.basename(song))
    print("scan:")
    check_scan(c, work, songs, converted[0])
    print("map:")
    # A tempo that comes a second in (at 240 BPM after the player's 120):
    # the map's time and its tempo line take the player's tempo before it.
    late = write_rqv(os.path.join(work, "late-tempo.rqv"), 96, [
        (1, 0, [(0, 0x643C90, b""), (192, 0x01000000 | 250000, b""), (0, 0x3C80, b""), (0, 0x643E90, b""),
                (192, 0x3E80, b"")]),
    ])
    for song in songs + converted[:2] + [shaped, late]:
        check_map(c, work, song, "map-" + os.path.splitext(os.path.basename(song))[0])
    check_late_tempo(c, work, late)
    check_time_axis(c, work)
    check_channels(c, work)
    print("usage and failures:")
    check_usage(c, work, songs[0], looping[0], synthesizer)
    check_version(c, a.version, synthesizer)
    check_failures(c, work, songs[0])
    check_output_errors(c, work, songs[0], looping[0])

    print(f"{c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
