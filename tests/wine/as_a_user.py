#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The real rqvplayer.exe as a user meets it, driven through the X display.

A fresh copy of the executable in a folder of its own, so no settings file
is there: it must come up at (0, 0); Ctrl+O opens the file dialog, a typed
path plays through the MIDI mapper in the song's order and timing, the
labels show the song, Alt+F4 ends the process with exit code 0, and
DURIZAZ.INI beside the executable then holds the four keys.

With --zip, the executable is the one of the Windows zip instead: the zip
holds one folder of its name with the program, README.txt (the title names
the zip's version and width) and the demo songs, and is unpacked into an
empty folder; the program runs from there and plays the zip's DEMO01.RQV.
A --work folder with a Japanese name is where a Japanese user's browser
unpacks it (ダウンロード): Wine then needs the host's ja_JP.UTF-8 locale to
reach its working folder at all.

Needs DISPLAY and the test prefix that scripts/wine-tests makes; every
Windows program runs through the build's wine-run.
"""
import argparse
import configparser
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import zipfile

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


def unpack_zip(path, work):
    """The folder of the program, unpacked from the zip into work."""
    name = os.path.basename(path)
    found = re.fullmatch(r"rqvplayer-([0-9.]+)-win(32|64)\.zip", name)
    if not check(found is not None, f"the zip's name gives version and width: {name}"):
        return None
    top = name[:-len(".zip")]
    songs = [f"{top}/songs/DEMO0{n}.RQV" for n in range(1, 6)]
    with zipfile.ZipFile(path) as archive:
        files = sorted(n for n in archive.namelist() if not n.endswith("/"))
        check(files == sorted([f"{top}/rqvplayer.exe", f"{top}/README.txt", *songs]),
              f"the zip holds the program, README.txt and the demo songs in {top}/: {files}")
        archive.extractall(work)
    folder = os.path.join(work, top)
    with open(os.path.join(folder, "README.txt"), "rb") as f:
        readme = f.read().decode("utf-8-sig")
    check(readme.startswith(f"RQV Player {found.group(1)} for Windows ({found.group(2)}-bit)\r\n")
          and "DURIZAZ.INI" in readme and "BSD 3-Clause" in readme and "\n" not in readme.replace("\r\n", ""),
          f"README.txt: the Windows guide with its title and the licence, CRLF line ends: {readme[:60]!r}")
    for song in songs:
        with open(os.path.join(work, song), "rb") as f:
            check(f.read(4) == b"WRQV", f"{song} is an RQV song")
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--exe")
    source.add_argument("--zip")
    parser.add_argument("--probe", required=True)
    parser.add_argument("--song", help="the song to play (with --zip, the zip's DEMO01.RQV)")
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    args.wine_run = os.path.abspath(args.wine_run)
    args.probe = os.path.abspath(args.probe)

    shutil.rmtree(args.work, ignore_errors=True)
    os.makedirs(args.work)
    if args.zip:
        folder = unpack_zip(args.zip, args.work)
        if folder is None:
            return
        args.song = os.path.join(folder, "songs", "DEMO01.RQV")
        exe = os.path.join(folder, "rqvplayer.exe")
    else:
        if args.song is None:
            parser.error("--exe needs --song")
        folder = args.work
        exe = os.path.join(folder, "rqvplayer.exe")
        shutil.copy(args.exe, exe)
    log = os.path.join(args.work, "midi.log")
    song_path = windows_path(args.song)
    with open(args.song, "rb") as f:
        song = f.read()

    environment = dict(os.environ, RQV_MIDILOG_FILE=windows_path(log))
    player = subprocess.Popen([args.wine_run, exe], cwd=folder, env=environment)
    try:
        windows = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "^RQV Player$") or
                           player.poll() is not None, 20)
        if player.poll() is not None and not isinstance(windows, list):
            check(False, f"the program ended with exit code {player.returncode} before its window came up in "
                  f"{folder} (a folder not named in ASCII needs the host's ja_JP.UTF-8 locale: "
                  "scripts/setup --tests generates it)")
            return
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
    ini = os.path.join(folder, "DURIZAZ.INI")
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
