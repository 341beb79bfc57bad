#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Big and hostile inputs: a song whose loop lasts for ages given to
--export-smf, songs that ask endless work of every form, a file of 4 GiB and more, playlists that are devices or
binary, and names with control bytes shown by --scan, --info and the
messages. Each must end at once with a clear refusal or an escaped name,
never grow without bound nor reach the terminal raw."""
import json
import os
import re
import time
import resource
import struct
import subprocess
import sys

from checker import begin, command_line, write_rqv

# Bounds for one run of rqvplay: what went wrong before needed gigabytes.
MEMORY_BOUND = 1 << 30
TIMEOUT = 60


def bounded_memory(rqvplay):
    """A limit on the address space, except under a sanitizer, which
    reserves terabytes of it up front."""
    with open(rqvplay, "rb") as f:
        program = f.read()
    # Linked in (clang) or named as a library to load (GCC).
    if any(mark in program for mark in (b"AddressSanitizer", b"ThreadSanitizer", b"libasan.so", b"libtsan.so")):
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_AS, (MEMORY_BOUND, MEMORY_BOUND))


def run_bounded(c, limit, *args, env=None):
    """Checker.run, in the memory bound."""
    r = subprocess.run([c.rqvplay, *args], capture_output=True, timeout=c.timeout, preexec_fn=limit, env=env,
                       stdin=subprocess.DEVNULL)
    return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


def raw_controls(text):
    """The control characters in text, line ends aside."""
    return [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) < 0xA0]


def check_export_limit(c, work, long_loop, limit):
    out = os.path.join(work, "long.mid")
    status, _, err = run_bounded(c, limit, "--export-smf", out, long_loop, "--loops", "2")
    c.expect(status == 1, f"export of the long loop: exit status {status}, not 1 ({err.strip()[-200:]})")
    said = err.strip().split(": ")
    c.expect(err.count("\n") == 1 and said[1:2] == [out] and "the MIDI file would have" in err
             and "an export writes at most 268435456" in err, f"export of the long loop says {err!r}")
    size = int(err.split("would have ")[1].split(" ")[0]) if "would have " in err else 0
    c.expect(size > 268435456, f"the size told, {size}, is past the limit")
    c.expect(not os.path.exists(out), "the refused export leaves no file")

    # One pass fits: the same song's first pass is a valid file.
    status, _, err = run_bounded(c, limit, "--export-smf", out, long_loop)
    c.expect(status == 0, f"export of one pass: exit status {status} ({err.strip()})")
    data = b""
    if os.path.exists(out):
        with open(out, "rb") as f:
            data = f.read()
    track = struct.unpack(">I", data[18:22])[0] if len(data) >= 22 else -1
    c.expect(data[:4] == b"MThd" and data[14:18] == b"MTrk" and track == len(data) - 22,
             "the export of one pass is a whole MIDI file")


def check_huge_file(c, work):
    huge = os.path.join(work, "huge.rqv")
    with open(huge, "wb") as f:
        f.write(b"WRQV" + struct.pack("<IIII", 96, 0, 0, 0))
    status, _, err = c.run("--info", huge)
    c.expect(status == 0, f"the 20-byte header alone is a song ({err.strip()})")
    try:
        os.truncate(huge, (1 << 32) + 20)
    except OSError as e:
        print(f"skipped: no sparse file of 4 GiB here ({e})")
        return
    for form in (["--info", huge], ["--scan", huge], ["--events", huge]):
        status, out, err = c.run(*form)
        c.expect(status == 1 and "0x13" in err + out, f"{form[0]} of a file of 4 GiB + 20 bytes: {status} {out + err!r}")
    os.remove(huge)


def check_playlists(c, work, song, limit):
    # Played on the recording output, which every build has.
    env = dict(os.environ, RQVPLAY_TEST_RECORDER=os.path.join(work, "played.log"))
    zero = os.path.join(work, "zero.m3u")
    os.symlink("/dev/zero", zero)
    binary = os.path.join(work, "binary.m3u")
    with open(binary, "wb") as f:
        f.write(bytes(range(256)) * 4)
    long_line = os.path.join(work, "long-line.m3u")
    with open(long_line, "wb") as f:
        f.write(b"a" * 5000)
    controls = os.path.join(work, "controls.m3u")
    with open(controls, "wb") as f:
        f.write(b"x\x1b]0;title\x07y.rqv\n\x1b[2Jz.rqv\n")
    for lst, said in ((zero, "holds a NUL byte"), (binary, "holds a NUL byte"),
                      (long_line, "has a line longer than 4096 bytes"), (controls, "does not exist")):
        status, _, err = run_bounded(c, limit, lst, "--loops", "1", "--fade", "0", env=env)
        name = os.path.basename(lst)
        c.expect(status == 1, f"{name}: exit status {status}")
        c.expect(said in err, f"{name}: says {err!r}")
        c.expect(not raw_controls(err), f"{name}: control bytes reach standard error: {err!r}")
    # The size limit is inclusive, as the line limit is: a list of exactly
    # 4 MiB (its song, then comments) is read, one byte more is not.
    tiny = write_rqv(os.path.join(work, "tiny.rqv"), 96, [(1, 0, [(0, 0x00643C90, b""), (10, 0x00003C90, b"")])])
    for extra, ok in ((0, True), (1, False)):
        big = os.path.join(work, f"4MiB+{extra}.m3u")
        head = (tiny + "\n").encode()
        size = (4 << 20) + extra
        with open(big, "wb") as f:
            f.write(head)
            left = size - len(head)
            while left > 0:
                line = min(left, 4000)
                f.write(b"#" * (line - 1) + b"\n" if line > 1 else b"\n")
                left -= line
        c.expect(os.path.getsize(big) == size, f"the list is {os.path.getsize(big)} bytes")
        played = os.path.join(work, f"played-{extra}.log")
        status, _, err = run_bounded(c, limit, big, "--loops", "1", "--fade", "0",
                                     env=dict(env, RQVPLAY_TEST_RECORDER=played))
        if ok:
            c.expect(status == 0 and os.path.exists(played) and os.path.getsize(played) > 0,
                     f"a list of exactly 4 MiB: status {status}, {err[:200]!r}")
        else:
            c.expect(status == 1 and "longer than 4 MiB" in err, f"a list of 4 MiB + 1: status {status}, {err[:200]!r}")
    _, _, err = run_bounded(c, None, controls, "--loops", "1", "--fade", "0", env=env)
    c.expect("x\\x1B]0;title\\x07y.rqv" in err and "\\x1B[2Jz.rqv" in err, f"entries shown escaped: {err!r}")


def check_names(c, work, song):
    folder = os.path.join(work, "names")
    os.makedirs(folder)
    with open(song, "rb") as f:
        data = f.read()
    names = ["a\x1b]0;pwned\x07b.rqv", "row\nsplit.rqv", "c1\u009b2J.rqv"]
    for name in names:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    with open(os.path.join(folder, "bad\tname.rqv"), "wb") as f:
        f.write(b"RIFF")
    status, out, err = c.run("--scan", folder)
    c.expect(status == 1, f"--scan of hostile names: exit status {status} ({err.strip()})")
    rows = out.splitlines()
    c.expect(len(rows) == 4, f"--scan: one row per file, {len(rows)} rows: {out!r}")
    c.expect(not raw_controls(out), f"--scan: control bytes reach the terminal: {out!r}")
    for shown in ("a\\x1B]0;pwned\\x07b.rqv", "row\\x0Asplit.rqv", "c1\\xC2\\x9B2J.rqv", "bad\\x09name.rqv"):
        c.expect(any(shown in r for r in rows), f"--scan shows {shown}")

    # JSON keeps its own escaping: the names come back as they are.
    status, out, _ = c.run("--scan", folder, "--json")
    paths = sorted(json.loads(line)["path"] for line in out.splitlines())
    c.expect(paths == sorted(os.path.join(folder, n) for n in names + ["bad\tname.rqv"]),
             f"--scan --json gives the names as they are: {paths!r}")

    first = os.path.join(folder, names[0])
    status, out, _ = c.run("--info", first)
    c.expect(status == 0 and out.splitlines()[0] == first.replace("\x1b", "\\x1B").replace("\x07", "\\x07"),
             f"--info shows the path escaped: {out.splitlines()[:1]!r}")
    status, _, err = c.run("--info", os.path.join(folder, "bad\tname.rqv"))
    c.expect(status == 1 and "bad\\x09name.rqv: not an RQV file (0x22)" in err, f"--info's failure: {err!r}")
    status, _, err = c.run("--info", os.path.join(folder, "gone\x1b[2J.rqv"))
    c.expect(status == 1 and "gone\\x1B[2J.rqv: the file does not exist (0x11)" in err, f"a missing name: {err!r}")


def budget_songs(work):
    """Songs that ask more work than any form does: a loop of a tenth of a
    microsecond a pass (a note-on, then a tempo of 1 us a quarter 10 ticks
    later, linking back); and one that after 10 s loops through a tempo of
    0 then 1 us a quarter, some 190 events a microsecond."""
    tiny = write_rqv(os.path.join(work, "tiny-pass.rqv"), 96,
                     [(1, 0, [(0, 0x00643C90, b"")]), (2, 1, [(10, 0x01000001, b"")])])
    dense = write_rqv(os.path.join(work, "dense-loop.rqv"), 96,
                      [(1, 0, [(0, 0x00643C90, b""), (1920, 0x00403C80, b"")]),
                       (2, 0, [(1, 0x01000000, b"")]), (3, 2, [(1, 0x01000001, b"")])])
    return tiny, dense


def renders(rqvplay):
    """Whether this rqvplay has a synthesizer: --version says "FluidSynth
    2.3.1", or "FluidSynth: not built in"."""
    version = subprocess.run([rqvplay, "--version"], capture_output=True, text=True).stdout
    return re.search(r"^FluidSynth \d", version, re.M) is not None


def check_work_budget(c, work, limit, songs):
    """Every form refuses them at once, with the one message and code."""
    for song in budget_songs(work):
        name = os.path.basename(song)
        forms = [("--render", ["--render", os.path.join(work, "x.wav"), song])] if renders(c.rqvplay) else []
        forms += [("--events --max-ms", ["--events", song, "--max-ms", "20000"]),
                 ("--export-smf", ["--export-smf", os.path.join(work, "x.mid"), song]),
                 ("--map", ["--map", song, os.path.join(work, "x.png")]),
                 ("live play", [song, "--quiet"])]
        for form, args in forms:
            env = dict(os.environ, RQVPLAY_TEST_RECORDER=os.path.join(work, "recorder.log"))
            started = time.monotonic()
            status, out, err = run_bounded(c, limit, *args, env=env)
            took = time.monotonic() - started
            c.expect(status == 1 and "too much work: the song sends" in err and "(0x44)" in err and took < 10,
                     f"{form} of {name}: status {status} after {took:.1f} s, {(out + err)[-300:]!r}")
        for out in ("x.wav", "x.mid", "x.png"):
            c.expect(not os.path.exists(os.path.join(work, out)), f"the refused {out} is not written")
    # The demo songs are far inside the budget.
    for demo in sorted(os.listdir(songs)):
        status, _, err = run_bounded(c, limit, "--events", os.path.join(songs, demo), "--max-ms", "60000")
        c.expect(status == 0, f"--events of {demo}: {err.strip()}")


def check_refused_timebases(c, work, limit):
    """A timebase the MIDI stream refuses is named, in the same words, by
    every form that plays the song (the plugin and the library say it so)."""
    for timebase in (0, 2**31, 2**32 - 1):
        song = write_rqv(os.path.join(work, f"timebase-{timebase}.rqv"), timebase,
                         [(1, 0, [(0, 0x00643C90, b""), (96, 0x00403C80, b"")])])
        forms = [("--events", ["--events", song]),
                 ("--export-smf", ["--export-smf", os.path.join(work, "t.mid"), song]),
                 ("--map", ["--map", song, os.path.join(work, "t.svg")]),
                 ("live play", [song, "--quiet"])]
        if renders(c.rqvplay):
            forms.append(("--render", ["--render", os.path.join(work, "t.wav"), song]))
        for form, args in forms:
            env = dict(os.environ, RQVPLAY_TEST_RECORDER=os.path.join(work, "recorder.log"))
            status, out, err = run_bounded(c, limit, *args, env=env)
            want = f"rqvplay: {song}: the MIDI stream refuses the song's timebase of {timebase} (0x32)\n"
            c.expect(status == 1 and err == want, f"{form}, timebase {timebase}: status {status}, {err[-200:]!r}")


def main():
    ap = command_line("--long-loop")
    a = ap.parse_args()
    work, c = begin(a, TIMEOUT)
    limit = bounded_memory(a.rqvplay)
    song = os.path.join(a.songs, "DEMO01.RQV")
    check_export_limit(c, work, a.long_loop, limit)
    check_huge_file(c, work)
    check_playlists(c, work, song, limit)
    check_names(c, work, song)
    check_work_budget(c, work, limit, a.songs)
    check_refused_timebases(c, work, limit)
    print(f"{c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
