#!/usr/bin/env python3
"""The real rqvplayer.exe as a user meets it, driven through the X display.

A fresh copy of the executable in a folder of its own, so no settings file
is there: it must come up at (0, 0); Ctrl+O opens the file dialog, a typed
path plays through the MIDI mapper in the song's order and timing, the
labels show the song, Alt+F4 ends the process with exit code 0, and
DURIZAZ.INI beside the executable then holds the four keys.

Needs DISPLAY and the test prefix that scripts/wine-tests makes; every
Windows program runs through the build's wine-run.
"""
import argparse
import configparser
import os
import shutil
import struct
import subprocess
import sys
import time

from desktop import wait_for, windows_path, xdotool

TOLERANCE_MS = 30
failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def probe(args):
    """What the main window shows: its rectangle, labels, status, dialogs."""
    run = subprocess.run([args.wine_run, args.probe], capture_output=True, text=True, encoding="utf-8",
                         errors="replace")
    if run.returncode != 0:
        return None
    shown = {"labels": [], "dialogs": []}
    for line in run.stdout.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "window":
            shown["window"] = [int(v) for v in rest.split()]
        elif kind == "label":
            shown["labels"].append(rest.partition(" ")[2])
        elif kind == "status":
            shown["status"] = rest
        elif kind == "dialog":
            shown["dialogs"].append(rest)
    return shown


def schedule(song):
    """(milliseconds, status, data1, data2) of each short message a playback
    sends, following the links as the player does, for the first pass and
    its loop."""
    timebase, = struct.unpack_from("<I", song, 4)
    count, = struct.unpack_from("<I", song, 16)
    blocks, at = [], 20
    for _ in range(count):
        block_id, link, _reserved, length = struct.unpack_from("<IIII", song, at)
        blocks.append((block_id, link, at + 16, length))
        at += 16 + length
    messages, now, tempo, current = [], 0.0, 500000, 0
    while current < len(blocks) and now < 60000:
        block_id, link, start, length = blocks[current]
        at = start
        while at + 12 <= start + length:
            delta, _stream, word = struct.unpack_from("<III", song, at)
            at += 12
            now += delta * tempo / 1000 / timebase
            if word & 0x80000000:
                at += ((word & 0xFFFFFF) + 3) & ~3
            elif word & 0xFF == 0xFF:
                continue
            elif word >> 24 == 1:
                tempo = word & 0xFFFFFF
            elif word >> 24 == 0:
                messages.append((now, word & 0xFF, (word >> 8) & 0xFF, (word >> 16) & 0xFF))
        earlier = [i for i in range(current) if blocks[i][0] == link]
        current = earlier[0] if earlier else current + 1
    return messages


def read_log(path):
    entries = []
    if not os.path.exists(path):
        return entries
    with open(path, encoding="ascii", errors="replace") as log:
        for line in log:
            words = line.split()
            if len(words) >= 3 and line.endswith("\n"):
                entries.append((int(words[0]), words[1], words[2], words[3:]))
    return entries


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--song", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    args.wine_run = os.path.abspath(args.wine_run)
    args.probe = os.path.abspath(args.probe)

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    exe = os.path.join(args.work, "rqvplayer.exe")
    shutil.copy(args.exe, exe)
    log = os.path.join(args.work, "midi.log")
    song_path = windows_path(args.song)
    with open(args.song, "rb") as f:
        song = f.read()

    environment = dict(os.environ, RQV_MIDILOG_FILE=windows_path(log))
    player = subprocess.Popen([args.wine_run, exe], cwd=args.work, env=environment)
    try:
        windows = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^RQV Player$"), 20)
        if not check(bool(windows), "the main window comes up"):
            return
        main_window = windows[0]
        shown = wait_for(lambda: probe(args), 10)
        check(shown is not None and shown["window"][:2] == [0, 0], f"with no settings file it is at (0, 0): {shown}")

        xdotool("windowfocus", "--sync", main_window)
        xdotool("key", "ctrl+o")
        shown = wait_for(lambda: (lambda s: s if s and s["dialogs"] else None)(probe(args)), 10)
        if not check(shown is not None, "Ctrl+O opens the file dialog"):
            return
        time.sleep(0.5)
        xdotool("type", "--delay", "30", song_path)
        xdotool("key", "Return")
        pressed = time.monotonic()

        playing = "再生中"
        shown = wait_for(lambda: (lambda s: s if s and s["status"] == playing else None)(probe(args)), 10)
        if not check(shown is not None, "the typed path plays"):
            return
        started = time.monotonic()
        check(shown["labels"][0] == song_path, f"the file label shows the path: {shown['labels'][0]!r}")
        check(shown["labels"][1:5] == [" GAME : RQVデモ曲集", "TITLE : はじまりの音階", " TYPE : GM",
                                       "TIMEBASE : 480"], f"the labels show the song: {shown['labels'][1:5]}")
        check(shown["labels"][6] == "TOTALTIME : 20.937", f"and its total time: {shown['labels'][6]!r}")

        # The song started after the key and before its status was seen; a
        # probe takes a while under Wine, so the label it reads lies between
        # the times those bounds give.
        time.sleep(max(0.0, 4.5 - (time.monotonic() - started)))
        before = time.monotonic()
        shown = probe(args)
        after = time.monotonic()
        allowed = [f"TIME : 00:{s:02d}" for s in range(int(before - started), int(after - pressed) + 1)]
        check(shown is not None and shown["labels"][5] in allowed,
              f"the time counts: {shown and shown['labels'][5]}, expected one of {allowed}")
        entries = read_log(log)
        played = time.monotonic() - started

        xdotool("windowfocus", "--sync", main_window)
        xdotool("key", "alt+F4")
        try:
            code = player.wait(timeout=15)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"Alt+F4 ends the process with exit code 0 (got {code})")
    finally:
        if player.poll() is None:
            player.kill()

    # Through the mapper: the song's system-exclusive message once per channel,
    # then its short messages in order and on time.
    opens = [e for e in entries if e[2] == "OPEN"]
    check(len(opens) == 1 and opens[0][1] == "0", f"the mapper opened the first device: {opens}")
    sysex = [e for e in entries if e[2] == "LONGDATA"]
    check(len(sysex) == 16, f"the system-exclusive message came once per channel: {len(sysex)}")
    data = [e for e in entries if e[2] == "DATA"]
    expected = [m for m in schedule(song) if m[0] - schedule(song)[0][0] <= played * 1000 - 600]
    check(len(expected) >= 8 and len(data) >= len(expected), f"{len(data)} messages played, {len(expected)} due")
    for i, message in enumerate(expected[:len(data)]):
        got = tuple(int(b, 16) for b in data[i][3])
        if not check(got == message[1:], f"message {i}: {got} is {message[1:]}"):
            break
        at = (data[i][0] - data[0][0]) / 1000
        due = message[0] - expected[0][0]
        check(abs(at - due) <= TOLERANCE_MS, f"message {i} at {at:.1f} ms, due at {due:.1f} ms")

    settings = configparser.ConfigParser()
    settings.optionxform = str.lower
    ini = os.path.join(args.work, "DURIZAZ.INI")
    check(os.path.exists(ini), "DURIZAZ.INI is beside the executable")
    settings.read(ini, encoding="cp932")
    for section, key, value in (("General", "lastpath", song_path), ("Window", "x", "0"), ("Window", "y", "0"),
                                ("MIDI", "midioutdevice", "MIDI Mapper")):
        got = settings.get(section, key, fallback=None)
        check(got == value, f"[{section}] {key} = {got!r}")


if __name__ == "__main__":
    main()
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        sys.exit(1)
