#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""End-to-end checks of rqvplay's live play on a terminal and of its lists
of songs, on the recording output (RQVPLAY_TEST_RECORDER), which logs every
message with the time of the system's monotonic clock.

On a terminal (tmux): the status line, pause (every note released, nothing
sent until the resume), seeks forward and back (after each, the output's
controllers and programs are those a replay of the song from its start
gives, as --events lists it, and the song goes on from the right event),
next and previous song, volume, quitting, and the terminal as it was after
q, Ctrl+C, SIGTERM, SIGHUP and a crash of the output.

Without a terminal: plain lines; folders, M3U lists, --recursive,
--shuffle, --repeat, bad songs reported and skipped, and the output reset
between songs.
"""
import contextlib
import fcntl
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import termios
import time
import unicodedata

from checker import begin, command_line, write_rqv

TIMEOUT = 60
RESET_RECORDS = 16 * 15


def short(status, d1=0, d2=0):
    return status | d1 << 8 | d2 << 16


def on(ch, key):
    return short(0x90 | ch, key, 100)


def off(ch, key):
    return short(0x80 | ch, key, 0)


def live_song():
    """A 2 s intro, then an 8 s loop with a unique note every 125 ms; the
    state changes at a note's time, right after it."""
    intro = [(0, short(0xC0, 10), b""), (0, short(0xB0, 7, 90), b""), (0, short(0xB1, 10, 20), b""),
             (0, short(0xC2, 33), b"")]
    for i in range(16):
        intro += [(0 if i == 0 else 12, on(0, 40 + i), b""), (12, off(0, 40 + i), b"")]
    loop = []
    for i in range(64):
        loop += [(12, on(1, 50 + i), b""), (0, short(0xB0, 7, i * 2 % 128), b""),
                 (0, short(0xE2, i % 128, 64), b""), (0, short(0xB2, 11, 127 - i), b"")]
        if i in (0, 32):
            loop.append((0, short(0xC0, 11 + i // 32), b""))
        loop.append((12, off(1, 50 + i), b""))
    return [(1, 0, intro), (2, 0, loop), (3, 2, [])]


def tiny_song(key, channel=0, program=None):
    """About 200 ms: a program and volume of its own, two notes."""
    events = [(0, short(0xC0 | channel, program if program is not None else key % 128), b""),
              (0, short(0xB0 | channel, 7, key % 128), b"")]
    events += [(0, on(channel, key), b""), (20, off(channel, key), b""), (0, on(channel, key + 1), b""),
               (20, off(channel, key + 1), b"")]
    return [(1, 0, events)]


def read_log(path):
    """[(monotonic s, kind, value)]; value an int for msg and silence."""
    out = []
    if not os.path.exists(path):
        return out
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 2:
                continue
            t, kind = int(parts[0]) / 1e6, parts[1]
            value = parts[2] if len(parts) > 2 else None
            if kind in ("msg", "silence"):
                value = int(value, 16)
            elif kind == "volume":
                value = int(value)
            out.append((t, kind, value))
    return out


def streams(log):
    """The log cut at each open: [[(t, kind, value)...]]."""
    result = []
    for entry in log:
        if entry[1] == "open":
            result.append([])
        elif result:
            result[-1].append(entry)
    return result


def is_note_on(m):
    return m & 0xF0 == 0x90 and (m >> 16) & 0x7F != 0


def is_note(m):
    return m & 0xE0 == 0x80


class State:
    """What the output holds: controllers, programs, bends, pressure."""

    def __init__(self):
        self.values = {}

    def apply(self, m):
        status, d1, d2 = m & 0xFF, (m >> 8) & 0x7F, (m >> 16) & 0x7F
        kind, ch = status & 0xF0, status & 0x0F
        if kind == 0xB0:
            self.values[("cc", ch, d1)] = d2
        elif kind == 0xC0:
            self.values[("program", ch)] = d1
        elif kind == 0xE0:
            self.values[("bend", ch)] = d1 | d2 << 7
        elif kind == 0xD0:
            self.values[("pressure", ch)] = d1


def song_events(c, song):
    """(time in s, message) of the short messages --events lists."""
    rc, out, err = c.run("--events", song, "--max-ms", "60000")
    c.expect(rc == 0, f"--events {song}: status {rc} {err!r}")
    events = []
    for line in out.splitlines():
        fields = line.split()
        word = int(fields[2], 16)
        if word >> 24 == 0:
            events.append((int(fields[0]) / 1e6, word & 0xFFFFFF))
    return events


class Tmux:
    def __init__(self, work, name):
        self.socket = os.path.join(work, name + ".tmux")
        self.base = ["tmux", "-S", self.socket, "-f", "/dev/null"]

    def start(self, command, env):
        exports = " ".join(f"{k}='{v}'" for k, v in env.items())
        # The shell ignores Ctrl+C and Ctrl+\\, so that it outlives rqvplay
        # to tell how it ended; rqvplay catches the signals for itself.
        subprocess.run(self.base + ["new-session", "-d", "-x", "160", "-y", "30",
                                    f"env {exports} sh -c 'trap : INT QUIT; {command}'"], check=True)

    def keys(self, *keys):
        subprocess.run(self.base + ["send-keys", *keys], check=True)

    def screen(self):
        r = subprocess.run(self.base + ["capture-pane", "-p", "-J"], capture_output=True, text=True)
        return r.stdout

    def status(self):
        lines = [line for line in self.screen().splitlines() if line.startswith("TIME : ")]
        return lines[-1] if lines else ""

    def wait_for(self, pattern, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if re.search(pattern, self.screen()):
                return True
            time.sleep(0.05)
        return False

    def kill(self):
        subprocess.run(self.base + ["kill-server"], capture_output=True)


def shown_seconds(status):
    m = re.search(r"TIME : (\d+):(\d+) /", status)
    return int(m.group(1)) * 60 + int(m.group(2)) if m else None


def check_seek(c, what, stream, events, shown):
    """After a seek: the state before the first note is a replay's, and the
    song goes on from that note. The notes sounding at the target are
    struck again at once, with the state: they are not that note."""
    msgs = [(t, v) for t, kind, v in stream if kind == "msg"]
    if not c.expect(len(msgs) > RESET_RECORDS, f"{what}: no reset after the seek"):
        return
    at_once = msgs[RESET_RECORDS - 1][0] + 0.005
    chased = [m for t, m in msgs[RESET_RECORDS:] if t <= at_once and is_note(m)]
    # The song's own next event may follow within the moment: the release of
    # a note the chase struck again.
    struck = set()
    stray = []
    for m in chased:
        if m & 0xF0 == 0x90 and (m >> 16) & 0x7F:
            struck.add(m & 0x7F0F)
        elif m & 0x7F0F not in struck:
            stray.append(m)
    c.expect(not stray, f"{what}: the chase sends only note-ons: {chased}")
    first = next((i for i, (t, m) in enumerate(msgs) if is_note(m) and t > at_once), None)
    if not c.expect(first is not None and first >= RESET_RECORDS, f"{what}: no reset and notes after the seek"):
        return
    note = msgs[first][1]
    candidates = [i for i, (t, m) in enumerate(events) if m == note and shown - 2.5 <= t <= shown + 1.5]
    if not c.expect(len(candidates) == 1, f"{what}: the first note {note:06X} near {shown} s: {len(candidates)} "
                                          "candidates in the song"):
        return
    at = candidates[0]
    t1 = events[at][0]
    expected, got = State(), State()
    for _, m in msgs[:RESET_RECORDS]:
        expected.apply(m)
    for t, m in events:
        if t < t1 and not is_note(m):
            expected.apply(m)
    for _, m in msgs[:first]:
        got.apply(m)
    wrong = {k: (got.values.get(k), v) for k, v in expected.values.items() if got.values.get(k) != v}
    c.expect(not wrong and got.values.keys() == expected.values.keys(),
             f"{what}: the state after the seek differs from a replay from the start (got, expected): {wrong}")
    # From there on, the song's own notes at the song's own pace.
    after = [(t, m) for t, m in msgs[first:] if is_note(m)][:24]
    want = [(t, m) for t, m in events[at:] if is_note(m)][:24]
    c.expect([m for _, m in after] == [m for _, m in want], f"{what}: the notes after the seek are not the song's")
    if len(after) == len(want) == 24:
        gap_got, gap_want = after[-1][0] - after[0][0], want[-1][0] - want[0][0]
        c.expect(abs(gap_got - gap_want) < 0.1, f"{what}: 24 notes took {gap_got:.3f} s, the song says {gap_want:.3f}")


def check_terminal(c, work, rqvplay, songs_dir):
    song = write_rqv(os.path.join(work, "live.rqv"), 96, live_song())
    other = write_rqv(os.path.join(work, "other.rqv"), 96, tiny_song(70, 3))
    demo = os.path.join(songs_dir, "DEMO01.RQV")
    events = song_events(c, song)
    log = os.path.join(work, "terminal.log")
    tmux = Tmux(work, "terminal")
    before, after, status = (os.path.join(work, n) for n in ("stty-before", "stty-after", "exit"))
    # The state after is written whole, then named, so that it is never read half-written.
    tmux.start(f"stty -a > {before}; {rqvplay} {song} {other} {demo}; echo $? > {status}; "
               f"stty -a > {after}.part; mv {after}.part {after}; sleep 60", {"RQVPLAY_TEST_RECORDER": log})
    try:
        ok = tmux.wait_for(r"TIME : 00:0[1-9] / 00:09  LOOP : 1 \(00:0\d / 00:08\)  SONG : 1/3  BPM : 120  GS  "
                           r"OUT : Recorder \(tests\)  VOL : 100%  live\.rqv  NEXT : other\.rqv")
        c.expect(ok, f"the status line: {tmux.status()!r}")

        # Pause: everything sounding released, then nothing at all.
        time.sleep(0.3)
        paused_at = time.monotonic()
        tmux.keys("Space")
        c.expect(tmux.wait_for(r"\[paused\]"), f"no [paused] on the status line: {tmux.status()!r}")
        shown = tmux.status()
        time.sleep(1.5)
        c.expect(tmux.status() == shown, f"the time moved while paused: {shown!r}, then {tmux.status()!r}")
        resumed_at = time.monotonic()
        tmux.keys("Space")
        time.sleep(0.6)
        entries = read_log(log)
        silence = [t for t, kind, _ in entries if kind == "silence" and t >= paused_at]
        if c.expect(silence, "the pause silenced nothing"):
            quiet_from = max(t for t in silence if t < resumed_at)
            sounding = set()
            for t, kind, m in entries:
                if t > quiet_from:
                    break
                if kind in ("msg", "silence") and is_note(m):
                    key = (m & 0x0F, (m >> 8) & 0x7F)
                    (sounding.add if is_note_on(m) else sounding.discard)(key)
            c.expect(not sounding, f"notes still sounding after the pause's silence: {sounding}")
            during = [e for e in entries if quiet_from < e[0] < resumed_at]
            c.expect(not during, f"sent during the pause: {during[:5]}")
            c.expect(any(e[0] > resumed_at and e[1] == "msg" and is_note_on(e[2]) for e in entries),
                     "no notes after the resume")

        # Two seeks forward together: into the second pass of the loop.
        opens = len(streams(read_log(log)))
        tmux.keys("Right", "Right")
        # Soon after, or the song's own playing would get there.
        c.expect(tmux.wait_for(r"TIME : 00:2[0-5] / 00:09  LOOP : 3 ", 3), f"after two seeks: {tmux.status()!r}")
        time.sleep(3.5)
        shown = shown_seconds(tmux.status()) - 3.5
        s = streams(read_log(log))
        c.expect(len(s) == opens + 1, f"two seeks together made {len(s) - opens} restarts")
        check_seek(c, "seek forward", s[-1], events, shown)

        # Back 10 s: a controller the song set after the target is the
        # target's again.
        tmux.keys("Left")
        c.expect(tmux.wait_for(r"TIME : 00:1[3-9] / 00:09  LOOP : 2 ", 3), f"after a seek back: {tmux.status()!r}")
        time.sleep(3.5)
        check_seek(c, "seek back", streams(read_log(log))[-1], events, shown_seconds(tmux.status()) - 3.5)

        # Volume, shown and sent; the next song, the previous one, the next
        # again, and a restart.
        tmux.keys("+")
        c.expect(tmux.wait_for(r"VOL : 110%"), f"volume up: {tmux.status()!r}")
        time.sleep(0.3)
        c.expect(any(k == "volume" and v == 110 for _, k, v in read_log(log)), "the output did not get volume 110")
        tmux.keys("n")
        c.expect(tmux.wait_for(r"SONG : 2/3"), f"next: {tmux.status()!r}")
        tmux.keys("p")
        c.expect(tmux.wait_for(r"TIME : 00:0[0-2] / 00:09  LOOP : 1 \(.*\)  SONG : 1/3"), f"previous: {tmux.status()!r}")
        tmux.keys("n")
        c.expect(tmux.wait_for(r"SONG : 2/3"), f"next again: {tmux.status()!r}")
        # The short second song ends by itself; then the demo song plays.
        c.expect(tmux.wait_for(r"SONG : 3/3"), f"the second song did not end: {tmux.status()!r}")
        time.sleep(1.2)
        tmux.keys("r")
        c.expect(tmux.wait_for(r"TIME : 00:00 / 00:20  SONG : 3/3"), f"restart: {tmux.status()!r}")
        time.sleep(0.5)  # the restart's reset is all logged
        tmux.keys("q")
        end = time.monotonic() + 10
        while time.monotonic() < end and not os.path.exists(after):
            time.sleep(0.05)
        c.expect(open(status).read().strip() == "0" if os.path.exists(status) else False, "q: exit status")
        c.expect(os.path.exists(after) and open(before).read() == open(after).read(), "q: the terminal was not restored")

        # The order of the streams: song 1, its restart at the resume (which
        # strikes the held notes again) and its two for the seeks, song 2,
        # song 1, song 2, song 3 and its restart; each begins with the
        # reset, and each ends silenced.
        s = streams(read_log(log))
        c.expect(len(s) == 9, f"{len(s)} streams opened, expected 9")
        for i, stream in enumerate(s):
            msgs = [v for _, kind, v in stream if kind == "msg"]
            c.expect(len(msgs) >= RESET_RECORDS and all(short(0xB0 | ch, 121) in msgs[:RESET_RECORDS]
                                                        for ch in range(16)),
                     f"stream {i} does not begin with the reset")
            c.expect(stream and stream[-1][1] == "close" and any(k == "silence" for _, k, _ in stream[-40:]),
                     f"stream {i} did not end silenced and closed")
        c.expect(len(s) > 5 and short(0xC3, 70) in [v for _, k, v in s[4] if k == "msg"],
                 "the fifth stream is not the second song")
    finally:
        tmux.kill()


def player_pid(tmux):
    """The rqvplay under the pane's shell."""
    r = subprocess.run(tmux.base + ["list-panes", "-F", "#{pane_pid}"], capture_output=True, text=True)
    todo = [int(p) for p in r.stdout.split()]
    while todo:
        pid = todo.pop()
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith("rqvplay"):
                return pid
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                todo += [int(p) for p in f.read().split()]
        except OSError:
            pass
    return None


def check_ways_out(c, work, rqvplay):
    """Ctrl+C, SIGTERM, SIGHUP and a crash of the output: the notes
    silenced (but for the crash) and the terminal as it was."""
    song = write_rqv(os.path.join(work, "out.rqv"), 96, live_song())
    # The shell tells 128 + the signal of a program the signal ended.
    cases = [("ctrl-c", "130", {}), ("sigterm", "143", {}),
             ("crash", "134", {"RQVPLAY_TEST_RECORDER_CRASH_AFTER": "400"}), ("sigquit", "131", {}), ("sighup", None, {})]
    for name, code, extra in cases:
        log = os.path.join(work, name + ".log")
        before, after, status = (os.path.join(work, f"{name}-{n}") for n in ("before", "after", "exit"))
        tmux = Tmux(work, name)
        tmux.start(f"stty -a > {before}; {rqvplay} {song}; echo $? > {status}; "
                   f"stty -a > {after}.part; mv {after}.part {after}; sleep 60",
                   {"RQVPLAY_TEST_RECORDER": log, **extra})
        try:
            if not c.expect(tmux.wait_for(r"TIME : 00:0[1-9]"), f"{name}: not playing: {tmux.screen()[-300:]!r}"):
                continue
            if name == "ctrl-c":
                tmux.keys("C-c")
            elif name == "sigquit":
                tmux.keys("C-\\")
            elif name == "sigterm":
                pid = player_pid(tmux)
                if c.expect(pid is not None, "sigterm: rqvplay's process not found"):
                    os.kill(pid, signal.SIGTERM)
            elif name == "sighup":
                tmux.kill()
            # Ended: told by the shell after it (or for SIGHUP, which ends
            # the shell too, by the output's close).
            end = time.monotonic() + 30
            while time.monotonic() < end:
                entries = read_log(log)
                if os.path.exists(after) if code is not None else entries and entries[-1][1] == "close":
                    break
                time.sleep(0.05)
            time.sleep(0.2)
            entries = read_log(log)
            if name not in ("crash", "sigquit"):
                c.expect(len(entries) > 2 and entries[-1][1] == "close" and entries[-2][1] == "silence",
                         f"{name}: the output was not silenced and closed: {entries[-3:]}")
            if code is not None:
                got = open(status).read().strip() if os.path.exists(status) else None
                c.expect(got == code, f"{name}: exit status {got}, expected {code}")
                c.expect(os.path.exists(after) and open(before).read() == open(after).read(),
                         f"{name}: the terminal was not restored")
        finally:
            tmux.kill()


def run(rqvplay, args, log, timeout=TIMEOUT):
    env = dict(os.environ, RQVPLAY_TEST_RECORDER=log)
    r = subprocess.run([rqvplay, *args], capture_output=True, timeout=timeout, env=env, stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode(), r.stderr.decode()


class Shell(Tmux):
    """An interactive bash in tmux, with job control, as a listener's."""

    def start(self, command=None, env=None):
        subprocess.run(self.base + ["new-session", "-d", "-x", "160", "-y", "30",
                                    "env PS1='$ ' bash --norc --noprofile -i"], check=True)

    def type(self, line):
        self.keys(line, "Enter")


def wait_file(path, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end and not os.path.exists(path):
        time.sleep(0.05)
    return os.path.exists(path)


def notes_played(entries, after=0.0, before=float("inf")):
    """The keys of channel 1's notes begun in the log between two times, in order."""
    return [(m >> 8) & 0x7F for t, kind, m in entries
            if after <= t < before and kind == "msg" and is_note_on(m) and m & 0x0F == 1]


def check_job_control(c, work, rqvplay):
    """Ctrl+Z: the terminal as it was while suspended, the song held; fg:
    keys again and the song goes on from the same note, with no burst."""
    song = write_rqv(os.path.join(work, "suspend.rqv"), 96, live_song())
    log = os.path.join(work, "suspend.log")
    before, during, after = (os.path.join(work, f"suspend-stty-{n}") for n in ("before", "during", "after"))
    shell = Shell(work, "suspend")
    shell.start()
    try:
        shell.type(f"stty -a > {before}; RQVPLAY_TEST_RECORDER={log} {rqvplay} {song}")
        if not c.expect(shell.wait_for(r"TIME : 00:0[3-9]"), f"suspend: not playing: {shell.screen()[-300:]!r}"):
            return
        suspended_at = time.monotonic()
        shell.keys("C-z")
        c.expect(shell.wait_for(r"Stopped"), f"Ctrl+Z: no stopped job: {shell.screen()[-300:]!r}")
        shell.type(f"stty -a > {during}.part; mv {during}.part {during}")
        c.expect(wait_file(during) and open(before).read() == open(during).read(),
                 "suspended: the terminal is not as it was before rqvplay")
        time.sleep(2.0)
        resumed_at = time.monotonic()
        shell.type("fg")
        c.expect(shell.wait_for(r"TIME : 00:0[3-9]"), f"fg: no status line: {shell.screen()[-300:]!r}")
        time.sleep(1.0)
        shell.keys("Space")
        c.expect(shell.wait_for(r"\[paused\]"), f"fg: the keys do not work: {shell.screen()[-300:]!r}")
        shell.keys("q")
        time.sleep(0.5)
        shell.type(f"stty -a > {after}.part; mv {after}.part {after}")
        c.expect(wait_file(after) and open(before).read() == open(after).read(), "suspend: the terminal after q")

        entries = read_log(log)
        held = [e for e in entries if suspended_at + 0.3 < e[0] < resumed_at and e[1] == "msg"]
        c.expect(not held, f"sent while suspended: {held[:5]}")
        burst = [e for e in entries if resumed_at <= e[0] < resumed_at + 0.1 and e[1] == "msg"]
        # A note and its three controllers every 125 ms: a handful at most.
        c.expect(len(burst) <= 12, f"{len(burst)} messages in the first 100 ms after fg")
        keys_before, keys_after = notes_played(entries, 0, resumed_at), notes_played(entries, resumed_at)
        c.expect(keys_before and keys_after and keys_after[0] in (keys_before[-1], keys_before[-1] + 1),
                 f"fg did not go on from the same note: {keys_before[-3:]} then {keys_after[:3]}")
    finally:
        shell.kill()


def check_shell_loop(c, work, rqvplay):
    """Ctrl+C in a shell's loop over songs stops the loop, not just the song."""
    song = write_rqv(os.path.join(work, "loop.rqv"), 96, live_song())
    log = os.path.join(work, "loop.log")
    shell = Shell(work, "loop")
    shell.start()
    try:
        shell.type(f"for f in {song} {song}; do RQVPLAY_TEST_RECORDER={log} {rqvplay} $f; echo next-$?; done; "
                   "echo loop-went-on")
        if not c.expect(shell.wait_for(r"TIME : 00:0[1-9]"), f"loop: not playing: {shell.screen()[-300:]!r}"):
            return
        shell.keys("C-c")
        time.sleep(2.0)
        screen = shell.screen()
        # What the loop would print, each on a line of its own (the typed
        # command holds the same words).
        went_on = re.search(r"(?m)^(next-\d+|loop-went-on)$", screen)
        c.expect(not went_on and len(streams(read_log(log))) == 1,
                 f"Ctrl+C did not stop the shell's loop: {screen[-300:]!r}")
    finally:
        shell.kill()


def check_narrow_terminal(c, work, rqvplay, songs_dir):
    """The status line fits the terminal: compact when narrow, with
    [paused] and the loop kept; a terminal made narrower is redrawn with
    no piece of the old line left over."""
    song = write_rqv(os.path.join(work, "narrow.rqv"), 96, live_song())
    log = os.path.join(work, "narrow.log")
    tmux = Tmux(work, "narrow")
    tmux.start(f"{rqvplay} {song} {os.path.join(songs_dir, 'DEMO02.RQV')}", {"RQVPLAY_TEST_RECORDER": log})
    try:
        subprocess.run(tmux.base + ["set-option", "-g", "window-size", "manual"], check=True)
        subprocess.run(tmux.base + ["resize-window", "-x", "120"], check=True)
        if not c.expect(tmux.wait_for(r"TIME : 00:0[1-9]"), f"narrow: not playing: {tmux.screen()[-300:]!r}"):
            return
        c.expect(tmux.wait_for(r"VOL : 100%  narrow\.rqv"), f"120 columns: no song name: {tmux.status()!r}")
        subprocess.run(tmux.base + ["resize-window", "-x", "40"], check=True)
        time.sleep(0.5)
        tmux.keys("Space")
        c.expect(tmux.wait_for(r"(?m)^00:0\d / 00:09 L1 \[paused\]"), f"40 columns: {tmux.screen()[-400:]!r}")
        lines = [line for line in tmux.screen().splitlines() if line.strip()]
        # The six lines of --info, then the status line alone.
        c.expect(lines[-2].startswith("TOTALTIME : ") and len(lines[-1]) < 40,
                 f"40 columns: what the narrower terminal shows: {lines[-3:]}")
        subprocess.run(tmux.base + ["resize-window", "-x", "70"], check=True)
        c.expect(tmux.wait_for(r"TIME : 00:0\d / 00:09  LOOP : 1.*\[paused\]"), f"70 columns: {tmux.status()!r}")
        tmux.keys("q")
    finally:
        tmux.kill()


def check_start_and_quiet(c, work, rqvplay):
    """--start T: each song from T, as a seek there; --quiet: nothing on
    standard output; a song that ends before T is passed over."""
    song = write_rqv(os.path.join(work, "start.rqv"), 96, live_song())
    short_song = write_rqv(os.path.join(work, "start-short.rqv"), 96, tiny_song(70))
    log = os.path.join(work, "start.log")
    env = dict(os.environ, RQVPLAY_TEST_RECORDER=log)
    p = subprocess.Popen([rqvplay, short_song, song, "--start", "4.5", "--quiet"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    time.sleep(1.5)
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=TIMEOUT)
    c.expect(out == b"" and err == b"", f"--quiet: {out[:100]!r}, {err[:100]!r}")
    s = streams(read_log(log))
    if c.expect(len(s) == 1, f"--start past a short song's end: {len(s)} streams"):
        msgs = [v for _, kind, v in s[0] if kind == "msg"]
        keys = [(m >> 8) & 0x7F for m in msgs[RESET_RECORDS:] if is_note_on(m)]
        # The loop's notes come every 125 ms from 2.0625 s: at 4.5 s, key 70.
        c.expect(keys and keys[0] == 70 and all(k >= 70 for k in keys), f"--start 4.5: the notes {keys[:4]}")
        c.expect(short(0xC0, 11) in msgs[RESET_RECORDS:], "--start: the loop's program was not sent before T")


def check_lists(c, work, rqvplay):
    folder = os.path.join(work, "album")
    os.makedirs(os.path.join(folder, "disc2"))
    names = {"b.rqv": 61, "a.RQV": 60, "c.rqv": 62, os.path.join("disc2", "d.rqv"): 63}
    for name, key in names.items():
        write_rqv(os.path.join(folder, name), 96, tiny_song(key))
    with open(os.path.join(folder, "notes.txt"), "w") as f:
        f.write("not a song\n")
    with open(os.path.join(folder, "bad.rqv"), "wb") as f:
        f.write(b"WRQV" + (96).to_bytes(4, "little") + bytes(4) + (5).to_bytes(4, "little") + bytes(4))
    with open(os.path.join(folder, "zz.rqv"), "wb") as f:
        f.write(b"MThd")

    def infos(paths):
        return "".join(c.run("--info", p)[1] for p in paths)

    in_order = [os.path.join(folder, n) for n in ("a.RQV", "b.rqv", "c.rqv")]
    bad, notrqv = os.path.join(folder, "bad.rqv"), os.path.join(folder, "zz.rqv")

    # A folder: its RQV files in name order; the bad ones said and skipped.
    log = os.path.join(work, "folder.log")
    rc, out, err = run(rqvplay, [folder], log)
    c.expect(rc == 1, f"a folder with bad songs: status {rc}")
    c.expect(out == infos(in_order), f"a folder: {out!r}")
    c.expect(err == f"rqvplay: {bad}: invalid RQV file: its sizes or blocks do not agree (0x23)\n"
                    f"rqvplay: {notrqv}: not an RQV file (0x22)\n", f"a folder's bad songs: {err!r}")

    # Between songs the output is reset: the second song's channel-0
    # program and volume come after a reset, nothing of the first remains.
    s = streams(read_log(log))
    c.expect(len(s) == 3, f"a folder of three good songs opened {len(s)} streams")
    for i, stream in enumerate(s):
        msgs = [v for _, k, v in stream if k == "msg"]
        c.expect(msgs[:RESET_RECORDS][:2] == [short(0xB0, 120), short(0xB0, 121)] and
                 msgs[RESET_RECORDS:RESET_RECORDS + 2] == [short(0xC0, 60 + i), short(0xB0, 7, 60 + i)],
                 f"song {i + 1} of the folder: the reset, then its own program and volume: {msgs[RESET_RECORDS:][:2]}")

    # --recursive adds the folder's folders, in name order.
    rc, out, _ = run(rqvplay, [folder, "--recursive"], os.path.join(work, "recursive.log"))
    c.expect(out == infos(in_order + [os.path.join(folder, "disc2", "d.rqv")]), f"--recursive: {out!r}")

    # An M3U list: comments, relative and absolute entries, a missing one.
    m3u = os.path.join(work, "list.m3u")
    with open(m3u, "w") as f:
        f.write("#EXTM3U\n#EXTINF:1,c\nalbum/c.rqv\n\n" + os.path.join(folder, "a.RQV") + "\r\nalbum/missing.rqv\n")
    rc, out, err = run(rqvplay, [m3u], os.path.join(work, "m3u.log"))
    missing = os.path.join(work, "album", "missing.rqv")
    c.expect(rc == 1 and out == infos([os.path.join(work, "album", "c.rqv"), os.path.join(folder, "a.RQV")]),
             f"an M3U list: status {rc}, {out!r}")
    c.expect(err == f"rqvplay: {missing}: the file does not exist (0x11)\n", f"an M3U list's missing song: {err!r}")

    # Songs and folders together, all good: status 0.
    rc, out, err = run(rqvplay, [in_order[2], os.path.join(folder, "disc2")], os.path.join(work, "mixed.log"))
    c.expect(rc == 0 and err == "" and out == infos([in_order[2], os.path.join(folder, "disc2", "d.rqv")]),
             f"a song and a folder: status {rc}, {err!r}")

    # A folder without songs, a list that is not there.
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    rc, out, err = run(rqvplay, [empty, os.path.join(work, "none.m3u"), in_order[0]], os.path.join(work, "e.log"))
    c.expect(rc == 1 and out == infos([in_order[0]]) and f"rqvplay: {empty}: no RQV files" in err and
             "none.m3u: the file does not exist (0x11)" in err, f"an empty folder and no list: {rc} {err!r}")
    # A list with nothing but comments names no song, and says so.
    bare = os.path.join(work, "comments.m3u")
    with open(bare, "w") as f:
        f.write("#EXTM3U\n# nothing yet\n\n")
    rc, out, err = run(rqvplay, [bare], os.path.join(work, "bare.log"))
    c.expect(rc == 1 and out == "" and err == f"rqvplay: {bare}: the playlist names no song\n",
             f"a list of comments: status {rc}, {out!r}, {err!r}")

    # --shuffle: every song once, in some order.
    rc, out, _ = run(rqvplay, [folder, "--recursive", "--shuffle"], os.path.join(work, "shuffle.log"))
    played = [line for line in out.splitlines() if line.startswith(folder)]
    c.expect(sorted(played) == sorted(in_order + [os.path.join(folder, "disc2", "d.rqv")]), f"--shuffle: {played}")

    # --repeat: the list again and again, until stopped.
    log = os.path.join(work, "repeat.log")
    env = dict(os.environ, RQVPLAY_TEST_RECORDER=log)
    p = subprocess.Popen([rqvplay, in_order[0], bad, in_order[1], "--repeat"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    end = time.monotonic() + 20
    while time.monotonic() < end and len(streams(read_log(log))) < 5:
        time.sleep(0.05)
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=TIMEOUT)
    c.expect(len(streams(read_log(log))) >= 5 and p.returncode == -signal.SIGTERM, f"--repeat: status {p.returncode}")
    c.expect(err.decode().count("0x23") == 1, f"--repeat says a bad song once: {err!r}")

    # Without a session bus the songs play all the same.
    env = dict(os.environ, RQVPLAY_TEST_RECORDER=os.path.join(work, "nobus.log"),
               DBUS_SESSION_BUS_ADDRESS="unix:path=" + os.path.join(work, "no-bus"))
    r = subprocess.run([rqvplay, in_order[0]], capture_output=True, env=env, stdin=subprocess.DEVNULL, timeout=TIMEOUT)
    c.expect(r.returncode == 0 and r.stderr == b"" and r.stdout.decode() == infos([in_order[0]]),
             f"without a session bus: status {r.returncode} {r.stderr!r}")

    # Usage.
    for args in (["--info", in_order[0], "--shuffle"], ["--events", in_order[0], "--repeat"],
                 ["--list-devices", "--recursive"]):
        rc, out, err = c.run(*args)
        c.expect(rc == 2 and out == "", f"usage {args}: status {rc}")


class Terminal:
    """rqvplay on a pseudo-terminal of this script's own, in a session
    whose leader is a small process that only waits (so that the player's
    process group is not orphaned and Ctrl+Z stops it), with no shell that
    would put the terminal's settings back by itself. The script reads the
    settings off the terminal, and sees what the player draws."""

    def __init__(self, rqvplay, args, env, columns=160):
        self.master, slave = pty.openpty()
        self.slave_name = os.ttyname(slave)
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns, 0, 0))
        self.shown = b""
        pid_pipe = os.pipe()
        self.leader = os.fork()
        if self.leader == 0:
            try:
                os.close(self.master)
                os.setsid()
                fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
                player = os.fork()
                if player == 0:
                    os.setpgid(0, 0)
                    # Taking the terminal from the background is a stop
                    # signal's reason, unless ignored meanwhile.
                    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
                    os.tcsetpgrp(slave, os.getpgrp())
                    signal.signal(signal.SIGTTOU, signal.SIG_DFL)
                    for fd in (0, 1, 2):
                        os.dup2(slave, fd)
                    os.execve(rqvplay, [rqvplay, *args], env)
                try:
                    os.setpgid(player, player)
                except PermissionError:
                    pass  # it ran rqvplay already, in the group it made itself
                os.write(pid_pipe[1], str(player).encode())
                while True:
                    _, status = os.waitpid(player, os.WUNTRACED | os.WCONTINUED)
                    if os.WIFEXITED(status) or os.WIFSIGNALED(status):
                        os._exit(0)
            finally:
                os._exit(1)
        os.close(slave)
        os.close(pid_pipe[1])
        self.player = int(os.read(pid_pipe[0], 32))
        os.close(pid_pipe[0])

    def settings(self):
        """`stty -a` of the terminal, read from outside its session."""
        return subprocess.run(["stty", "-a", "-F", self.slave_name], capture_output=True, text=True).stdout

    def read(self, seconds):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if ready:
                try:
                    self.shown += os.read(self.master, 65536)
                except OSError:
                    return

    def wait_for(self, pattern, timeout=15):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            self.read(0.1)
            if re.search(pattern, self.shown.decode("utf-8", "replace")):
                return True
        return False

    def state(self):
        with open(f"/proc/{self.player}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]

    def close(self):
        for pid in (self.player, self.leader):
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        with contextlib.suppress(ChildProcessError):
            os.waitpid(self.leader, 0)
        os.close(self.master)


def modes(settings):
    """Whether the terminal echoes and reads whole lines (stty's words)."""
    words = settings.split()
    return ("echo" in words, "icanon" in words)


def check_suspend_from_parent(c, work, rqvplay):
    """Ctrl+Z: while the player is stopped the terminal echoes and reads
    lines again, as before it; continued as fg does, single keys work and
    the terminal is in key mode again. The settings are read by this
    script itself, with no shell that would restore them."""
    song = write_rqv(os.path.join(work, "suspend-pty.rqv"), 96, live_song())
    env = dict(os.environ, RQVPLAY_TEST_RECORDER=os.path.join(work, "suspend-pty.log"))
    t = Terminal(rqvplay, [song], env)
    try:
        before = modes(t.settings())
        if not c.expect(t.wait_for(r"TIME : 00:0[1-9]"), f"suspend (pty): not playing: {t.shown[-300:]!r}"):
            return
        playing = modes(t.settings())
        os.write(t.master, b"\x1a")  # Ctrl+Z
        end = time.monotonic() + 10
        while t.state() != "T" and time.monotonic() < end:
            time.sleep(0.02)
        stopped = t.state()
        during = modes(t.settings())
        os.kill(t.player, signal.SIGCONT)
        t.read(0.5)
        after = modes(t.settings())
        os.write(t.master, b" ")
        paused = t.wait_for(r"\[paused\]")
        c.expect(before == (True, True) and playing == (False, False) and stopped == "T" and
                 during == before and after == playing and paused,
                 f"Ctrl+Z from a parent: (echo, icanon) before {before}, playing {playing}, stopped ({stopped}) "
                 f"{during}, continued {after}, a key pauses {paused}")
        os.write(t.master, b"q")
    finally:
        t.close()


def status_lines(shown):
    """What the player drew on its status line each time, as text (its
    moves and clears taken off)."""
    text = shown.decode("utf-8", "replace")
    return [re.sub(r"\x1b\[[0-9;]*[A-Za-z]", "", part.split("\x1b[K")[0])
            for part in text.split("\r")[1:] if "\x1b[K" in part]


def check_status_width(c, work, rqvplay):
    """The status line never fills the terminal's last column (a terminal
    would wrap there), in a terminal of 20 columns and in one fitted to a
    Japanese title, whose characters take two columns each; a resize
    redraws the line at once, fitted to the new width."""
    plain = write_rqv(os.path.join(work, "width.rqv"), 96, live_song())
    # A song that ends, so that no pass of a loop changes the line's length.
    wide = write_rqv(os.path.join(work, "ファンファーレ集の曲です.rqv"), 96, live_song()[:2])
    # (song, columns, what the line shows). The parts before the name take
    # 85 columns with the output, the name 28 (12 wide characters and
    # ".rqv"): whole in 114 columns; in 105 cut to what fits (counted as one
    # column each, the name would seem to fit there, and overflow).
    cases = ((plain, 20, r"^00:0\d / 00:09 L1"), (plain, 33, r"^00:0\d / 00:09 L1 1/1 100%$"),
             (plain, 90, r"VOL : 100%  width\.rqv$"),
             (wide, 105, r"OUT : Recorder \(tests\)  VOL : 100%  ファンファーレ集の~$"),
             (wide, 114, r"OUT : Recorder \(tests\)  VOL : 100%  ファンファーレ集の曲です\.rqv$"))
    for song, columns, shows in cases:
        t = Terminal(rqvplay, [song], dict(os.environ, RQVPLAY_TEST_RECORDER=os.path.join(work, "w.log")),
                     columns)
        try:
            t.wait_for(r"00:0[1-9]", 10)
            t.read(0.5)
            lines = status_lines(t.shown)
            what = f"{os.path.basename(song)} in {columns} columns"
            c.expect(lines and all(display_width(line) < columns for line in lines) and
                     re.search(shows, lines[-1]) is not None,
                     f"{what}: the status lines' widths {sorted({display_width(x) for x in lines})}, "
                     f"the last {lines[-1:]!r}")
            # Narrowed while it plays: redrawn at once (the time alone
            # changes it each second), narrower.
            fcntl.ioctl(t.master, termios.TIOCSWINSZ, struct.pack("HHHH", 30, columns - 5, 0, 0))
            os.kill(t.player, signal.SIGWINCH)
            t.shown = b""
            t.read(0.3)
            lines = status_lines(t.shown)
            c.expect(lines and all(display_width(line) < columns - 5 for line in lines),
                     f"{what}, narrowed: redrawn {len(lines)} times in 300 ms, widths "
                     f"{sorted({display_width(x) for x in lines})}")
            os.write(t.master, b"q")
        finally:
            t.close()


def display_width(text):
    """Columns on a terminal: East Asian wide and fullwidth characters two."""
    return sum(0 if unicodedata.combining(ch) else 2 if unicodedata.east_asian_width(ch) in "WF" else 1
               for ch in text if ch >= " ")


def main():
    a = command_line().parse_args()
    work, c = begin(a, TIMEOUT)
    check_lists(c, work, a.rqvplay)
    check_start_and_quiet(c, work, a.rqvplay)
    if shutil.which("tmux"):
        check_terminal(c, work, a.rqvplay, a.songs)
        check_ways_out(c, work, a.rqvplay)
        check_job_control(c, work, a.rqvplay)
        check_shell_loop(c, work, a.rqvplay)
        check_narrow_terminal(c, work, a.rqvplay, a.songs)
        check_suspend_from_parent(c, work, a.rqvplay)
        check_status_width(c, work, a.rqvplay)
    else:
        c.expect(False, "tmux is not installed (scripts/setup --tests)")
    print(f"{c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
