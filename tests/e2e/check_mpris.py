#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""rqvplay's MPRIS player on a session bus of its own (run under
dbus-run-session), driven by the distribution's playerctl and checked with
dbus-send and on the recording output's log: the name, the metadata from the
catalogue, play, pause, stop, next, previous, seeking, volume and quit.
"""
import os
import struct
import subprocess
import sys
import time
import urllib.parse

from checker import begin, command_line
from check_live import is_note_on, read_log, streams

TIMEOUT = 60
PLAYER = "org.mpris.MediaPlayer2.rqvplay"


def ctl(*args):
    r = subprocess.run(["playerctl", "-p", "rqvplay", *args], capture_output=True, text=True, timeout=10)
    return r.returncode, r.stdout.strip()


def wait_until(what, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = what()
        if value:
            return value
        time.sleep(0.05)
    return what()


def send(dest, path, method, *args):
    r = subprocess.run(["dbus-send", "--session", "--print-reply", f"--dest={dest}", path, method, *args],
                       capture_output=True, text=True, timeout=10)
    return r.returncode, r.stdout.strip()


def bus_names():
    return send("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames")[1]


def check_art(c, label, folder):
    """mpris:artUrl, once told: a file URL of a 1600x900 PNG in `folder`.
    Answers the file's path."""
    url = wait_until(lambda: ctl("metadata", "mpris:artUrl")[1])
    path = urllib.parse.unquote(url[len("file://"):]) if url.startswith("file://") else ""
    if not c.expect(os.path.dirname(path) == folder and os.path.isfile(path), f"{label}: mpris:artUrl {url!r}"):
        return None
    with open(path, "rb") as f:
        head = f.read(24)
    c.expect(head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (1600, 900),
             f"{label}: the map {path}: {head!r}")
    return path


def main():
    a = command_line().parse_args()
    work, c = begin(a, TIMEOUT)
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        print("FAIL: no session bus: run under dbus-run-session")
        sys.exit(1)

    # A looping song between two that end (the catalogue knows all three).
    songs = [os.path.join(a.songs, n) for n in ("DEMO01.RQV", "DEMO02.RQV", "DEMO04.RQV")]
    log = os.path.join(work, "mpris.log")
    cache = os.path.join(work, "cache")
    art_folder = os.path.join(cache, "rqvplay")
    env = dict(os.environ, RQVPLAY_TEST_RECORDER=log, XDG_CACHE_HOME=cache)
    p = subprocess.Popen([a.rqvplay, *songs], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL, env=env)
    try:
        c.expect(wait_until(lambda: ctl("status") == (0, "Playing")), f"status: {ctl('status')}")
        names = bus_names()
        c.expect(f'"{PLAYER}"' in names, f"the bus name {PLAYER} is not taken: {names[:200]!r}")
        rc, identity = send(PLAYER, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                            "string:org.mpris.MediaPlayer2", "string:Identity")
        c.expect(identity.endswith('variant       string "rqvplay"'), f"Identity: {identity!r}")

        rc, meta = ctl("metadata", "--format", "{{xesam:title}}|{{xesam:album}}|{{mpris:length}}|{{mpris:trackid}}")
        total_us = int(c.run("--events", songs[0])[1].strip().splitlines()[-1].split()[0])
        c.expect(meta == f"はじまりの音階|RQVデモ曲集|{total_us}|'/org/rqvplay/track/1'",
                 f"metadata of the first song: {meta!r}")

        # The cover: the song's map, a PNG in the cache folder.
        first_art = check_art(c, "the first song", art_folder)

        # Pause: silenced, then nothing; play: on again.
        pause_at = time.monotonic()
        c.expect(ctl("pause")[0] == 0 and wait_until(lambda: ctl("status")[1] == "Paused"),
                 f"pause: {ctl('status')}")
        position = ctl("position")[1]
        time.sleep(1.0)
        c.expect(ctl("position")[1] == position, "the position moved while paused")
        play_at = time.monotonic()
        ctl("play")
        c.expect(wait_until(lambda: ctl("status")[1] == "Playing"), f"play: {ctl('status')}")
        time.sleep(0.5)
        entries = read_log(log)
        silence = [t for t, k, _ in entries if k == "silence" and pause_at <= t < play_at]
        if c.expect(silence, "the pause silenced nothing"):
            during = [e for e in entries if max(silence) < e[0] < play_at]
            c.expect(not during, f"sent while paused: {during[:4]}")

        # Seeking: relative (Seek) and absolute (SetPosition), told by the
        # position and by a new stream from the target.
        opens = len(streams(read_log(log)))
        ctl("position", "12")
        c.expect(wait_until(lambda: 12.0 <= float(ctl("position")[1] or 0) < 14.0),
                 f"SetPosition 12 s: at {ctl('position')[1]}")
        ctl("position", "3-")
        c.expect(wait_until(lambda: 9.0 <= float(ctl("position")[1] or 0) < 11.0),
                 f"Seek -3 s: at {ctl('position')[1]}")
        c.expect(len(streams(read_log(log))) == opens + 2, "two seeks, not two new streams")
        # Past the end of the song: ignored, as MPRIS asks.
        ctl("position", "100")
        time.sleep(0.5)
        c.expect(len(streams(read_log(log))) == opens + 2 and ctl("metadata", "xesam:trackNumber")[1] == "1"
                 and float(ctl("position")[1] or 0) < 20.0, f"SetPosition past the end: at {ctl('position')[1]}")
        rc, entry = send(PLAYER, "/org/mpris/MediaPlayer2", "org.freedesktop.DBus.Properties.Get",
                         "string:org.mpris.MediaPlayer2", "string:DesktopEntry")
        c.expect(entry.endswith('variant       string "rqvplay"'), f"DesktopEntry: {entry!r}")

        # Volume.
        ctl("volume", "0.5")
        c.expect(wait_until(lambda: ctl("volume")[1].startswith("0.5")), f"volume: {ctl('volume')}")
        time.sleep(0.5)
        c.expect(any(k == "volume" and v == 50 for _, k, v in read_log(log)), "the output's volume is not 50")

        # Next, previous, next: the metadata follows; a looping song has no
        # length.
        ctl("next")
        c.expect(wait_until(lambda: ctl("metadata", "title")[1] == "森の小径"), f"next: {ctl('metadata', 'title')}")
        c.expect(ctl("metadata", "mpris:length")[1] == "", "a looping song played for ever has a length")
        second_art = check_art(c, "the second song", art_folder)
        c.expect(second_art != first_art and not os.path.exists(first_art or "/"),
                 f"the first song's map {first_art} is left beside {second_art}")
        # The loop status: a looping song for ever is the track on repeat;
        # None gives it the loop count, and so a length (its fade's end).
        c.expect(ctl("loop")[1] == "Track", f"LoopStatus of a looping song for ever: {ctl('loop')}")
        ctl("loop", "None")
        c.expect(wait_until(lambda: ctl("loop")[1] == "None"), f"LoopStatus None: {ctl('loop')}")
        length = wait_until(lambda: ctl("metadata", "mpris:length")[1])
        c.expect(length and int(length) > 20_000_000, f"with a loop count, the length: {length!r}")
        ctl("loop", "Playlist")
        c.expect(wait_until(lambda: ctl("loop")[1] == "Playlist"), f"LoopStatus Playlist: {ctl('loop')}")
        ctl("loop", "Track")
        c.expect(wait_until(lambda: ctl("metadata", "mpris:length")[1] == ""), "Track again: a length")
        c.expect(ctl("shuffle")[1] == "Off", f"Shuffle: {ctl('shuffle')}")
        ctl("shuffle", "On")
        c.expect(wait_until(lambda: ctl("shuffle")[1] == "On"), f"Shuffle On: {ctl('shuffle')}")
        ctl("shuffle", "Off")
        ctl("previous")
        c.expect(wait_until(lambda: ctl("metadata", "title")[1] == "はじまりの音階"),
                 f"previous: {ctl('metadata', 'title')}")
        ctl("next")
        c.expect(wait_until(lambda: ctl("metadata", "xesam:trackNumber")[1] == "2"), "next again")

        # Stop: silent and stopped; play starts the song from its start.
        ctl("stop")
        c.expect(wait_until(lambda: ctl("status")[1] == "Stopped"), f"stop: {ctl('status')}")
        time.sleep(0.3)
        last = read_log(log)[-1]
        c.expect(last[1] == "close", f"stopped, the output was not closed: {last}")
        time.sleep(0.5)
        c.expect(read_log(log)[-1] == last, "something was sent while stopped")
        ctl("play")
        c.expect(wait_until(lambda: ctl("status")[1] == "Playing"), "play after stop")
        c.expect(wait_until(lambda: any(k == "msg" and is_note_on(v) for _, k, v in streams(read_log(log))[-1])),
                 "no notes after play")

        # Quit through the bus: rqvplay ends cleanly.
        send(PLAYER, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Quit")
        try:
            p.wait(timeout=15)
        except subprocess.TimeoutExpired:
            pass
        c.expect(p.returncode == 0, f"Quit: status {p.returncode}")
        c.expect(read_log(log)[-1][1] == "close", "Quit did not close the output")
        left = os.listdir(art_folder) if os.path.isdir(art_folder) else []
        c.expect(left == [], f"the maps left after Quit: {left}")
    finally:
        if p.poll() is None:
            p.kill()
        p.communicate()

    # A second rqvplay beside the first takes an instance name.
    procs = [subprocess.Popen([a.rqvplay, songs[1]], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              stdin=subprocess.DEVNULL, env=dict(env, RQVPLAY_TEST_RECORDER=os.path.join(work, f"{i}.log")))
             for i in range(2)]
    try:
        wait_until(lambda: any(f"{PLAYER}.instance{p.pid}" in bus_names() for p in procs))
        listed = bus_names()
        c.expect(f'"{PLAYER}"' in listed and sum(f"{PLAYER}.instance{p.pid}" in listed for p in procs) == 1,
                 "two players: one name and one instance name")
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=15)
    left = os.listdir(art_folder) if os.path.isdir(art_folder) else []
    c.expect(left == [], f"the maps left after SIGTERM: {left}")
    print(f"{c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
