#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""rqvplay's live keys beyond the basics, on a terminal (tmux) and the
recording output: the key help, the loop count turned on and off, the jump
to the loop's start, the fade to the next song, Ctrl+S, a key held down,
a pause in a song's last moments, the volume reaching a MIDI device at
once; job control from an interactive shell:
bg, a command typed meanwhile, fg; and a stop from outside (SIGSTOP, then
SIGCONT).
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import wave

from checker import begin, command_line, write_rqv
from check_live import Shell, Tmux, live_song, notes_played, read_log, shown_seconds, streams, tiny_song

TIMEOUT = 60


def check_keys(c, work, rqvplay):
    song = write_rqv(os.path.join(work, "keys.rqv"), 96, live_song())
    other = write_rqv(os.path.join(work, "after.rqv"), 96, tiny_song(70, 3))
    log = os.path.join(work, "keys.log")
    tmux = Tmux(work, "keys")
    tmux.start(f"{rqvplay} {song} {other} --fade 1; sleep 60", {"RQVPLAY_TEST_RECORDER": log})
    try:
        if not c.expect(tmux.wait_for(r"TIME : 00:0[1-9]"), f"keys: not playing: {tmux.screen()[-300:]!r}"):
            return
        # h: the keys on the screen; any key closes them and does nothing else.
        tmux.keys("h")
        c.expect(tmux.wait_for(r"(?m)^Keys:$") and tmux.wait_for(r"(?m)^  f +fade out"),
                 f"h: no key help: {tmux.screen()[-600:]!r}")
        tmux.keys("x")
        time.sleep(0.4)
        screen = tmux.screen()
        c.expect("Keys:" not in screen and "fade out" not in screen and re.search(r"(?m)^TIME : ", screen),
                 f"a key did not close the help: {screen[-600:]!r}")
        c.expect("[paused]" not in tmux.status(), "the key that closed the help did more")

        # l: the loop count (2, as none was given), then for ever again.
        tmux.keys("l")
        c.expect(tmux.wait_for(r"LOOP : 1 of 2 "), f"l: no loop count: {tmux.status()!r}")
        tmux.keys("l")
        time.sleep(0.3)
        c.expect(" of " not in tmux.status(), f"l again: still a loop count: {tmux.status()!r}")

        # j: back to where the loop begins (2 s).
        tmux.keys("Right")
        c.expect(tmux.wait_for(r"TIME : 00:1\d / "), f"a seek: {tmux.status()!r}")
        tmux.keys("j")
        c.expect(tmux.wait_for(r"TIME : 00:0[2-3] / 00:09  LOOP : 1 ", 3), f"j: {tmux.status()!r}")

        # Ctrl+S stops nothing: the clock goes on.
        tmux.keys("C-s")
        at = shown_seconds(tmux.status())
        time.sleep(2.2)
        later = shown_seconds(tmux.status())
        c.expect(at is not None and later is not None and later >= at + 2, f"Ctrl+S froze the line: {at}, {later}")
        tmux.keys("C-q")

        # A key held down: 30 a second for 1.5 s, as autorepeat sends them.
        # Each is taken (the time moves 450 s), in far fewer jumps.
        opens = len(streams(read_log(log)))
        start = shown_seconds(tmux.status())
        began = time.monotonic()
        for _ in range(45):
            tmux.keys("Right")
            time.sleep(1 / 30)
        time.sleep(0.6)
        jumps = len(streams(read_log(log))) - opens
        expected = start + 450 + (time.monotonic() - began)
        shown = shown_seconds(tmux.status())
        c.expect(shown is not None and abs(shown - expected) <= 3, f"held key: at {shown} s, not about {expected:.0f}")
        c.expect(1 <= jumps <= 15, f"a held key made {jumps} jumps for 45 presses")

        # f: a fade from here (1 s, --fade), shown, then the next song.
        tmux.keys("f")
        c.expect(tmux.wait_for(r"\[fade 00:0[01]\]", 2), f"f: no fade shown: {tmux.status()!r}")
        c.expect(tmux.wait_for(r"SONG : 2/2", 4), f"f: not the next song: {tmux.status()!r}")
        tmux.keys("q")
    finally:
        tmux.kill()


def check_pause_at_the_end(c, work, rqvplay):
    """Paused in the moments after a song's last event, the song stays
    paused; space then goes on to the next."""
    # 3 s of silence after a note: the player stops it 400 ms after its last event.
    events = [(0, 0x0AC0, b""), (0, 0x644090, b""), (96, 0x004080, b"")]
    song = write_rqv(os.path.join(work, "end.rqv"), 96, [(1, 0, events)])
    other = write_rqv(os.path.join(work, "then.rqv"), 96, tiny_song(72, 4))
    log = os.path.join(work, "end.log")
    tmux = Tmux(work, "end")
    tmux.start(f"{rqvplay} {song} {other}; sleep 60", {"RQVPLAY_TEST_RECORDER": log})
    try:
        if not c.expect(tmux.wait_for(r"TIME : 00:00 / 00:00  SONG : 1/2", 5), f"end: {tmux.screen()[-300:]!r}"):
            return
        # The last event is at 0.5 s: pause 0.6 s in, before the player's stop.
        opened = time.monotonic()
        entries = read_log(log)
        first = streams(entries)[0][0][0] if streams(entries) and streams(entries)[0] else None
        if first is not None:
            time.sleep(max(0.0, first + 0.62 - time.monotonic()))
        tmux.keys("Space")
        c.expect(tmux.wait_for(r"\[paused\]", 2), f"no pause: {tmux.status()!r}")
        time.sleep(1.5)
        c.expect("SONG : 1/2" in tmux.status() and "[paused]" in tmux.status(),
                 f"a pause at the end did not hold: {tmux.status()!r} ({time.monotonic() - opened:.1f} s)")
        tmux.keys("Space")
        c.expect(tmux.wait_for(r"SONG : 2/2", 3), f"space after the end: {tmux.status()!r}")
        tmux.keys("q")
    finally:
        tmux.kill()


def check_background(c, work, rqvplay):
    """bg: the song plays on, nothing is drawn over the shell and a command
    typed at the shell runs (the player does not take the key); fg: the
    line and the keys again."""
    song = write_rqv(os.path.join(work, "bg.rqv"), 96, live_song())
    log = os.path.join(work, "bg.log")
    shell = Shell(work, "bg")
    shell.start()
    try:
        shell.type(f"RQVPLAY_TEST_RECORDER={log} {rqvplay} {song}")
        if not c.expect(shell.wait_for(r"TIME : 00:0[2-9]"), f"bg: not playing: {shell.screen()[-300:]!r}"):
            return
        shell.keys("C-z")
        c.expect(shell.wait_for(r"Stopped"), f"Ctrl+Z: {shell.screen()[-300:]!r}")
        shell.type("bg")
        time.sleep(1.0)
        shell.type("echo typed-$((40 + 2))")
        c.expect(shell.wait_for(r"(?m)^typed-42$", 5), f"a command typed after bg: {shell.screen()[-400:]!r}")
        time.sleep(1.0)
        screen = shell.screen()
        tail = screen[screen.rfind("typed-42"):]
        c.expect("TIME : " not in tail, f"drawn in the background: {tail!r}")
        c.expect("Stopped" not in tail, f"the player stopped in the background: {tail!r}")
        now = time.monotonic()
        c.expect(any(now - 1.5 < t < now and k == "msg" for t, k, _ in read_log(log)),
                 "nothing played in the background")
        shell.type("fg")
        c.expect(shell.wait_for(r"TIME : 00:\d\d", 5), f"fg: no status line: {shell.screen()[-300:]!r}")
        shell.keys("Space")
        c.expect(shell.wait_for(r"\[paused\]"), f"fg: the keys: {shell.screen()[-300:]!r}")
        shell.keys("q")
    finally:
        shell.kill()


def held_note_song():
    """One note held for 20 s, over and over: nothing happens for a long while."""
    return [(1, 0, [(0, 0x0AC0, b""), (0, 0x644090, b""), (3840, 0x004080, b"")]), (2, 1, [])]


def check_outside_stop(c, work, rqvplay, song_events=None, name="stop"):
    """kill -STOP, then -CONT 3 s later: what sounded is silenced first, the
    music goes on from the note it had reached (no burst of the notes due
    meanwhile, no jump), and the time shown leaves the stop out."""
    song = write_rqv(os.path.join(work, f"{name}.rqv"), 96, song_events or live_song())
    log = os.path.join(work, f"{name}.log")
    tmux = Tmux(work, name)
    tmux.start(f"{rqvplay} {song}; sleep 60", {"RQVPLAY_TEST_RECORDER": log})
    try:
        if not c.expect(tmux.wait_for(r"TIME : 00:0[3-9]"), f"stop: not playing: {tmux.screen()[-300:]!r}"):
            return
        pid = subprocess.run(["pgrep", "-n", "-f", f"rqvplay {song}"], capture_output=True, text=True).stdout.split()
        if not c.expect(pid, "stop: no process"):
            return
        pid = int(pid[0])
        os.kill(pid, signal.SIGSTOP)
        stopped_at = time.monotonic()
        shown = shown_seconds(tmux.status())
        time.sleep(3.0)
        continued_at = time.monotonic()
        os.kill(pid, signal.SIGCONT)
        time.sleep(1.5)
        entries = read_log(log)
        burst = [e for e in entries if continued_at <= e[0] < continued_at + 0.1 and e[1] == "msg"]
        # A note and its three controllers every 125 ms: a handful at most.
        c.expect(len(burst) <= 12, f"{len(burst)} messages in the first 100 ms after SIGCONT")
        silence = [t for t, k, _ in entries if k == "silence" and continued_at <= t < continued_at + 0.3]
        first_note = next((t for t, k, m in entries if t >= continued_at and k == "msg" and m & 0xF0 == 0x90
                           and (m >> 16) & 0x7F), None)
        c.expect(silence and (first_note is None or min(silence) <= first_note),
                 "after SIGCONT: no silence before the music went on")
        if song_events is None:
            before = notes_played(entries, 0, stopped_at)
            after = notes_played(entries, continued_at)
            c.expect(before and after and after[0] in (before[-1], before[-1] + 1),
                     f"SIGCONT: not on from the same note: {before[-3:]} then {after[:3]}")
        now = shown_seconds(tmux.status())
        c.expect(shown is not None and now is not None and now - shown <= 3,
                 f"the time shown ran on while stopped: {shown} s, then {now} s after 1.5 s more")
        tmux.keys("q")
    finally:
        tmux.kill()


def check_port_volume_at_once(c, work, rqvplay):
    """On a MIDI device (the recorder) the volume keys reach the device at
    once too, with no event of the song to carry them: a note held for 20 s
    with nothing due, and the new volume is there before any message."""
    song = write_rqv(os.path.join(work, "held-volume.rqv"), 96, held_note_song())
    log = os.path.join(work, "held-volume.log")
    tmux = Tmux(work, "held-volume")
    tmux.start(f"{rqvplay} {song}; sleep 60", {"RQVPLAY_TEST_RECORDER": log})
    try:
        if not c.expect(tmux.wait_for(r"TIME : 00:0[1-9]"), f"port volume: not playing: {tmux.screen()[-300:]!r}"):
            return
        pressed_at = time.monotonic()
        tmux.keys("-")
        c.expect(tmux.wait_for(r"VOL : 90%"), f"port volume: {tmux.status()!r}")
        time.sleep(0.5)
        after = [(k, v) for t, k, v in read_log(log) if t >= pressed_at]
        c.expect(after[:1] == [("volume", 90)], f"port volume: after the key, {after[:3]}")
        tmux.keys("q")
    finally:
        tmux.kill()


def check_sdl2(c, work, rqvplay):
    """--audio-driver sdl2 opens (SDL's own dummy output stands for a sound card)."""
    song = write_rqv(os.path.join(work, "sdl.rqv"), 96, live_song())
    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    env.pop("RQVPLAY_TEST_RECORDER", None)
    p = subprocess.Popen([rqvplay, song, "--audio-driver", "sdl2", "--quiet"], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
    time.sleep(1.5)
    still = p.poll() is None
    p.terminate()
    out, err = p.communicate(timeout=TIMEOUT)
    c.expect(still and err == b"", f"--audio-driver sdl2: ended with {p.returncode}: {err[:200]!r}")


def check_volume_at_once(c, work, rqvplay):
    """The volume keys change the synthesizer's gain at once, with no event
    of the song to carry it: an organ note held for 20 s, heard through
    FluidSynth's file output, is 6 dB softer right after five presses of -."""
    song = write_rqv(os.path.join(work, "organ.rqv"), 96,
                     [(1, 0, [(0, 0x13C0, b""), (0, 0x644090, b""), (3840, 0x004080, b"")]), (2, 1, [])])
    folder = os.path.join(work, "volume")
    os.makedirs(folder)
    tmux = Tmux(work, "volume")
    tmux.start(f"cd {folder} && {rqvplay} {song} --audio-driver file; sleep 60", {})
    try:
        if not c.expect(tmux.wait_for(r"TIME : 00:0[1-9]"), f"volume: not playing: {tmux.screen()[-300:]!r}"):
            return
        time.sleep(0.5)
        wav = os.path.join(folder, "fluidsynth.wav")
        # The file grows in real time: where the presses fall in it.
        at = (os.path.getsize(wav) - 44) / (44100 * 4)
        for _ in range(5):
            tmux.keys("-")
        c.expect(tmux.wait_for(r"VOL : 50%"), f"volume: {tmux.status()!r}")
        time.sleep(1.5)
        tmux.keys("q")
        time.sleep(1.0)
        with wave.open(wav) as w:
            rate = w.getframerate()
            frames = memoryview(w.readframes(w.getnframes())).cast("h")

        # The organ's own swell is taken out: each part against the same
        # part of the song rendered alone, whose file begins as the live one.
        alone_wav = os.path.join(folder, "alone.wav")
        subprocess.run([rqvplay, "--render", alone_wav, song, "--rate", str(rate), "--max-ms", "8000"], check=True,
                       capture_output=True, timeout=TIMEOUT)
        with wave.open(alone_wav) as w:
            alone = memoryview(w.readframes(w.getnframes())).cast("h")

        def rms(samples, t0, t1):
            part = samples[int(t0 * rate) * 2:int(t1 * rate) * 2]
            return (sum(x * x for x in part) / max(len(part), 1)) ** 0.5

        before, after = rms(frames, at - 0.5, at - 0.05), rms(frames, at + 0.25, at + 1.0)
        level_before, level_after = rms(alone, at - 0.5, at - 0.05), rms(alone, at + 0.25, at + 1.0)
        ratio = (after / level_after) / (before / level_before) if before and level_before and level_after else 0
        c.expect(before > 50 and 0.4 < ratio < 0.6, f"volume 50 %: RMS {before:.0f} before, {after:.0f} after "
                 f"(alone {level_before:.0f}, {level_after:.0f})")
    finally:
        tmux.kill()


def check_resume_sounds(c, work, rqvplay):
    """Space after a pause: the note held when it paused sounds again at
    once, not only when the song's next note begins (20 s later here)."""
    song = write_rqv(os.path.join(work, "resume.rqv"), 96,
                     [(1, 0, [(0, 0x13C0, b""), (0, 0x644090, b""), (3840, 0x004080, b"")]), (2, 1, [])])
    log = os.path.join(work, "resume.log")
    tmux = Tmux(work, "resume")
    tmux.start(f"{rqvplay} {song}; sleep 60", {"RQVPLAY_TEST_RECORDER": log})
    try:
        if not c.expect(tmux.wait_for(r"TIME : 00:0[1-9]"), f"resume: not playing: {tmux.screen()[-300:]!r}"):
            return
        tmux.keys("Space")
        c.expect(tmux.wait_for(r"\[paused\]"), f"resume: no pause: {tmux.status()!r}")
        time.sleep(0.5)
        resumed_at = time.monotonic()
        tmux.keys("Space")
        time.sleep(0.5)
        struck = [t for t, k, m in read_log(log) if t >= resumed_at and k == "msg" and m == 0x644090]
        c.expect(struck and struck[0] < resumed_at + 0.2, f"after the resume, the held note: {struck[:2]}")
        tmux.keys("q")
    finally:
        tmux.kill()


def main():
    a = command_line().parse_args()
    work, c = begin(a, TIMEOUT)
    version = subprocess.run([a.rqvplay, "--version"], capture_output=True, text=True).stdout
    # "FluidSynth 2.3.1", or "FluidSynth: not built in".
    if re.search(r"^FluidSynth \d", version, re.M):
        check_sdl2(c, work, a.rqvplay)
        if shutil.which("tmux"):
            check_volume_at_once(c, work, a.rqvplay)
    if not shutil.which("tmux"):
        c.expect(False, "tmux is not installed (scripts/setup --tests)")
    else:
        check_keys(c, work, a.rqvplay)
        check_resume_sounds(c, work, a.rqvplay)
        check_port_volume_at_once(c, work, a.rqvplay)
        check_pause_at_the_end(c, work, a.rqvplay)
        check_background(c, work, a.rqvplay)
        check_outside_stop(c, work, a.rqvplay)
        # A note held with nothing due for seconds: silenced at SIGCONT all the same.
        check_outside_stop(c, work, a.rqvplay, held_note_song(), "held")
    print(f"{c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
