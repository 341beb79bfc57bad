#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""`rqvplay --render DIR/ SONG...` end to end: each file against
`rqvplay --render` of its song alone, byte for byte, in WAV and FLAC and
with several sets of settings (songs of GS, XG and no catalogue among
them); --jobs 1 against several jobs; the names --name makes; names two
songs would share and files that exist, refused before anything is
written; a bad song passed over; the usage the collection refuses; and
signals, after which only whole files are left.
"""
import os
import pty
import shutil
import signal
import subprocess
import sys
import time

from checker import begin, command_line, write_rqv

SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
GS_RESET = bytes([0xF0, 0x41, 0x10, 0x42, 0x12, 0x40, 0x00, 0x7F, 0x00, 0x41, 0xF7])
XG_SYSTEM_ON = bytes([0xF0, 0x43, 0x10, 0x4C, 0x00, 0x00, 0x7E, 0x00, 0xF7])
LONG = 0x80000000

# (format, settings): each collection against the songs rendered alone.
RENDER_CASES = [
    ("wav", []),
    ("flac", []),
    ("wav", ["--loops", "1", "--fade", "0"]),
    ("flac", ["--loops", "3", "--fade", "2.5", "--gain", "0.5", "--rate", "22050"]),
    ("wav", ["--rate", "48000", "--gain", "1.5", "--normalize"]),
]


def reset_song(path, reset, bank):
    """A short song that begins with a module's reset, then a bank select
    the module reads its own way."""
    events = [(0, LONG | len(reset), reset), (24, 0xB0 | 9 << 8 | bank << 16, b""), (0, 0xC9, b"")]
    for i in range(6):
        key = (36, 38, 42)[i % 3]
        events += [(96 if i else 48, 0x99 | key << 8 | 100 << 16, b""), (24, 0x89 | key << 8, b"")]
    return write_rqv(path, 96, [(1, 0, events)])


def plain_song(path):
    """A song of two notes in no catalogue."""
    return write_rqv(path, 96, [(1, 0, [(0, 0xC0 | 24 << 8, b""), (0, 0x90 | 60 << 8 | 100 << 16, b""),
                                        (96, 0x80 | 60 << 8, b"")])])


def files_in(folder):
    """name -> bytes of every file in folder, hidden ones included."""
    if not os.path.isdir(folder):
        return {}
    out = {}
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def stem(path):
    return os.path.splitext(os.path.basename(path))[0]


def main():
    a = command_line().parse_args()
    work, c = begin(a, 900)
    demos = sorted(os.path.join(a.songs, f) for f in os.listdir(a.songs) if f.upper().endswith(".RQV"))
    extra = os.path.join(work, "extra")
    os.makedirs(extra)
    made = [reset_song(os.path.join(extra, "gs.rqv"), GS_RESET, 127),
            reset_song(os.path.join(extra, "xg.rqv"), XG_SYSTEM_ON, 127),
            plain_song(os.path.join(extra, "plain.rqv"))]
    songs = demos + made
    font = ["--soundfont", SOUND_FONT]
    alone = {}  # (format, case, song) -> the bytes of the song rendered alone

    def single(song, fmt, n, settings):
        key = (fmt, n, song)
        if key not in alone:
            out = os.path.join(work, f"alone-{n}-{stem(song)}.{fmt}")
            rc, _, err = c.run("--render", out, song, *font, *settings)
            c.expect(rc == 0, f"--render {out} {song} {settings}: {err.strip()}")
            alone[key] = open(out, "rb").read() if rc == 0 else None
        return alone[key]

    # Every file equals its song rendered alone; the list is a folder,
    # its songs, and the jobs more than one.
    for n, (fmt, settings) in enumerate(RENDER_CASES):
        out = os.path.join(work, f"case{n}")
        rc, _, err = c.run("--render", out + "/", a.songs, *made, "--name", "{name}." + fmt, "--jobs", "3",
                           *font, *settings)
        c.expect(rc == 0 and err == "", f"collection {fmt} {settings}: status {rc}, {err.strip()[:300]}")
        got = files_in(out)
        c.expect(sorted(got) == sorted(f"{stem(s)}.{fmt}" for s in songs),
                 f"collection {fmt} {settings}: files {sorted(got)}")
        for song in songs:
            name = f"{stem(song)}.{fmt}"
            c.expect(name in got and got[name] == single(song, fmt, n, settings),
                     f"collection {fmt} {settings}: {name} is not the song rendered alone")

    # One job gives the same files as several, the default name is FLAC.
    one = os.path.join(work, "one-job")
    rc, _, err = c.run("--render", one + "/", a.songs, *made, "--jobs", "1", *font)
    c.expect(rc == 0, f"--jobs 1: status {rc}, {err.strip()[:300]}")
    c.expect(files_in(one) == files_in(os.path.join(work, "case1")), "--jobs 1 and --jobs 3 give other files")

    # Names: fields, the list's order, what is made safe. The songs are
    # the short ones, under names of every kind.
    odd = os.path.join(work, "odd")
    os.makedirs(odd)
    hidden = shutil.copy(made[2], os.path.join(odd, ".hidden.rqv"))
    broken = shutil.copy(made[2], os.path.join(odd, "line\nbreak.rqv"))
    demo04 = os.path.join(a.songs, "DEMO04.RQV")
    name_cases = [
        ("{name}.wav", [made[2], hidden, broken], ["plain.wav", "_hidden.wav", "line_break.wav"]),
        ("{n}-{name}.wav", [made[2], made[0], made[1]], ["1-plain.wav", "2-gs.wav", "3-xg.wav"]),
        ("{n}.wav", made * 4, [f"{i:02}.wav" for i in range(1, 13)]),
        ("{game} - {title}.wav", [demo04, made[2]], ["ファンファーレ集 - DEMO04.wav", "plain - plain.wav"]),
        ("{title}.OGG", [made[2]], ["plain.OGG"]),
    ]
    for n, (pattern, listed, expected) in enumerate(name_cases):
        out = os.path.join(work, f"names{n}")
        rc, _, err = c.run("--render", out + "/", *listed, "--name", pattern, *font)
        c.expect(rc == 0 and sorted(files_in(out)) == sorted(expected),
                 f"--name {pattern}: status {rc}, {sorted(files_in(out))}, expected {expected}: {err.strip()[:200]}")

    # Two songs for one name: refused, nothing made, not even the folder.
    twin = os.path.join(work, "twin")
    os.makedirs(twin)
    shutil.copy(demos[0], twin)
    for listed, pattern in (([demos[0], os.path.join(twin, os.path.basename(demos[0])), made[2]], "{name}.wav"),
                            ([made[0], made[1]], "same.wav"),
                            ([a.songs, demos[1]], "{name}.flac")):
        out = os.path.join(work, "collide")
        rc, _, err = c.run("--render", out + "/", *listed, "--name", pattern, *font)
        c.expect(rc == 2 and "would be both" in err and not os.path.exists(out),
                 f"a shared name ({pattern}): status {rc}, {os.path.exists(out)}, {err.strip()[:200]}")

    # A bad song, a missing one and an empty folder are said and passed
    # over; the rest are rendered, and the status says some failed.
    bad = os.path.join(work, "bad.rqv")
    with open(bad, "wb") as f:
        f.write(b"WRQV" + bytes(30))
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    out = os.path.join(work, "some-bad")
    missing = os.path.join(work, "missing.rqv")
    rc, _, err = c.run("--render", out + "/", made[2], bad, missing, empty, made[0], "--name", "{name}.wav", *font)
    c.expect(rc == 1 and "bad.rqv: invalid RQV file" in err and "missing.rqv: the file does not exist" in err and
             "no RQV files" in err and "2 of 4 songs rendered" in err,
             f"bad songs: status {rc}, {err.strip()[:400]}")
    got = files_in(out)
    c.expect(sorted(got) == ["gs.wav", "plain.wav"] and got["plain.wav"] == single(made[2], "wav", 0, []) and
             got["gs.wav"] == single(made[0], "wav", 0, []), f"bad songs: the others are {sorted(got)}")

    # A file that exists: refused before anything is written, unless
    # --force, which replaces it.
    out = os.path.join(work, "exists")
    os.makedirs(out)
    with open(os.path.join(out, "plain.wav"), "wb") as f:
        f.write(b"kept")
    listed = [made[2], made[0]]
    rc, _, err = c.run("--render", out + "/", *listed, "--name", "{name}.wav", *font)
    c.expect(rc == 1 and "the file exists; give --force" in err and files_in(out) == {"plain.wav": b"kept"},
             f"an existing file: status {rc}, {sorted(files_in(out))}, {err.strip()[:200]}")
    rc, _, err = c.run("--render", out + "/", *listed, "--name", "{name}.wav", "--force", *font)
    got = files_in(out)
    c.expect(rc == 0 and sorted(got) == ["gs.wav", "plain.wav"] and got["plain.wav"] == single(made[2], "wav", 0, []),
             f"--force: status {rc}, {sorted(got)}, {err.strip()[:200]}")
    # A symbolic link planted in the folder is never written through:
    # refused without --force, replaced itself with it.
    out = os.path.join(work, "planted")
    outside = os.path.join(work, "outside")
    os.makedirs(out)
    os.makedirs(outside)
    victim = os.path.join(outside, "victim.wav")
    with open(victim, "wb") as f:
        f.write(b"the victim")
    link = os.path.join(out, "plain.wav")
    os.symlink(os.path.join("..", "outside", "victim.wav"), link)
    rc, _, err = c.run("--render", out + "/", made[2], "--name", "{name}.wav", *font)
    c.expect(rc == 1 and "the file exists; give --force" in err and os.path.islink(link) and
             open(victim, "rb").read() == b"the victim", f"a planted link: status {rc}, {err.strip()[:200]}")
    rc, _, err = c.run("--render", out + "/", made[2], "--name", "{name}.wav", "--force", *font)
    c.expect(rc == 0 and not os.path.islink(link) and open(link, "rb").read() == single(made[2], "wav", 0, []) and
             open(victim, "rb").read() == b"the victim",
             f"a planted link, --force: status {rc}, link {os.path.islink(link)}, victim "
             f"{open(victim, 'rb').read()[:20]!r}, {err.strip()[:200]}")

    # Opus at 48 kHz, as a single render writes it: the header's rate and
    # the last page's position (the length in 48 kHz samples) agree.
    out = os.path.join(work, "opus")
    rc, _, err = c.run("--render", out + "/", made[2], "--name", "{name}.opus", *font)
    alone_opus = os.path.join(work, "alone.opus")
    rc_alone, _, _ = c.run("--render", alone_opus, made[2], *font)
    got = files_in(out).get("plain.opus", b"")
    with open(alone_opus, "rb") as f:
        want = f.read()
    c.expect(rc == 0 and rc_alone == 0 and opus_rate(got) == 48000 and opus_rate(want) == 48000 and
             last_granule(got) == last_granule(want) and last_granule(got) > 0,
             f"Opus in a collection: status {rc}, rate {opus_rate(got)} (alone {opus_rate(want)}), "
             f"length {last_granule(got)} (alone {last_granule(want)}), {err.strip()[:200]}")

    # A folder with plainly too little room: said before the first file,
    # with the estimate.
    check_small_disk(a, c, work, made, font)

    # Never over a song of the list, whichever it is.
    rc, _, err = c.run("--render", extra + "/", made[2], made[1], "--name", "{n}.rqv", *font)
    c.expect(rc == 2 and "says no format" in err, f"an .rqv pattern: status {rc}, {err.strip()[:200]}")
    songs_as_wav = os.path.join(work, "as-wav")
    os.makedirs(songs_as_wav)
    first = shutil.copy(made[2], os.path.join(songs_as_wav, "a.rqv"))
    second = shutil.copy(made[0], os.path.join(songs_as_wav, "1.wav"))
    before = files_in(songs_as_wav)
    rc, _, err = c.run("--render", songs_as_wav + "/", first, second, "--name", "{n}.wav", "--force", *font)
    c.expect(rc == 1 and "1.wav: that is a song of the list itself" in err and files_in(songs_as_wav) == before,
             f"a target that is another song: status {rc}, {err.strip()[:200]}")

    # The usage a collection refuses, and a single render's own.
    usage = [
        (["--max-ms", "100"], "takes no --max-ms, --loop-points, --threads or --format"),
        (["--threads", "2"], "takes no --max-ms, --loop-points, --threads or --format"),
        (["--format", "wav"], "takes no --max-ms, --loop-points, --threads or --format"),
        (["--loop-points"], "takes no --max-ms, --loop-points, --threads or --format"),
        (["--name", "{artist}.wav"], "--name knows {name}, {game}, {title} and {n}, not {artist}"),
        (["--name", "{game}/{title}.wav"], "--name makes one file name in DIR, with no /"),
        (["--name", "{name}.mp3"], "says no format"),
        (["--name", "{name.wav"], "a { without its }"),
        (["--jobs", "0"], "--jobs takes 1 to 256"),
        (["--jobs", "257"], "--jobs takes 1 to 256"),
        (["--shuffle"], "--render does not take --shuffle"),
    ]
    for extra_args, expected in usage:
        out = os.path.join(work, "usage")
        rc, stdout, err = c.run("--render", out + "/", made[2], *extra_args, *font)
        c.expect(rc == 2 and expected in err and not os.path.exists(out) and stdout == "",
                 f"usage {extra_args}: status {rc}, {err.strip()[:200]}")
    for args, expected in ((["--render", os.path.join(work, "x.wav"), made[2], made[0]],
                            "--render of several songs writes into a folder"),
                           (["--render", os.path.join(work, "x.wav"), made[2], "--jobs", "2"],
                            "--name, --jobs and --recursive are for --render into a folder")):
        rc, _, err = c.run(*args, *font)
        c.expect(rc == 2 and expected in err and not os.path.exists(os.path.join(work, "x.wav")),
                 f"usage {args[1:]}: status {rc}, {err.strip()[:200]}")

    # An existing folder needs no slash; --recursive takes its folders'.
    tree = os.path.join(work, "tree")
    os.makedirs(os.path.join(tree, "deeper"))
    shutil.copy(made[0], tree)
    shutil.copy(made[1], os.path.join(tree, "deeper"))
    out = os.path.join(work, "existing")
    os.makedirs(out)
    rc, _, err = c.run("--render", out, tree, "--recursive", "--name", "{name}.wav", *font)
    c.expect(rc == 0 and sorted(files_in(out)) == ["gs.wav", "xg.wav"],
             f"--recursive into an existing folder: status {rc}, {sorted(files_in(out))}, {err.strip()[:200]}")

    # On a terminal: one progress line for the whole.
    out = os.path.join(work, "terminal")
    leader, follower = pty.openpty()
    r = subprocess.run([a.rqvplay, "--render", out + "/", *made, "--name", "{name}.wav", *font],
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=follower, timeout=300)
    os.close(follower)
    shown = b""
    while True:
        try:
            chunk = os.read(leader, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(leader)
    text = shown.decode("utf-8", "replace")
    c.expect(r.returncode == 0 and "rqvplay: rendering 3 of 3 songs, " in text and text.count("\n") == 1,
             f"the progress on a terminal: status {r.returncode}, {text[-300:]!r}")

    check_signals(a, c, work, demos, made, font)
    print(f"{c.checks} checks, {len(c.failures)} failed")
    return 1 if c.failures else 0


def check_signals(a, c, work, demos, made, font):
    """A signal while songs render: those done stay, each whole, and no
    file of one being written is left. SIGINT and SIGTERM stop it with
    their status; SIGHUP, which the program leaves to the output files'
    guard, ends it as that signal does, with several files open."""
    longest = os.path.join(a.songs, "DEMO02.RQV")
    for sig, jobs in ((signal.SIGINT, 2), (signal.SIGTERM, 3), (signal.SIGHUP, 3)):
        out = os.path.join(work, f"signal-{sig.name}")
        listed = [made[2]] + [shutil.copy(longest, os.path.join(work, f"long{i}.rqv")) for i in range(jobs)]
        p = subprocess.Popen([a.rqvplay, "--render", out + "/", *listed, "--name", "{name}.wav", "--loops", "200",
                              *font], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                             env=dict(os.environ, RQVPLAY_NAMED_TEMP_FILES="1"))
        # Hidden files (not unnamed ones), which the guard takes away.
        # Until the short song is done and the long ones are being written.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and p.poll() is None:
            names = os.listdir(out) if os.path.isdir(out) else []
            if "plain.wav" in names and sum(n.startswith(".") for n in names) >= jobs - 1:
                break
            time.sleep(0.02)
        writing = sum(n.startswith(".") for n in os.listdir(out)) if os.path.isdir(out) else 0
        p.send_signal(sig)
        try:
            _, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
        expected = -sig if sig == signal.SIGHUP else 128 + sig
        got = files_in(out)
        c.expect(writing >= jobs - 1, f"{sig.name}: {writing} files being written when it came")
        c.expect(p.returncode == expected and sorted(got) == ["plain.wav"],
                 f"{sig.name}: status {p.returncode}, files {sorted(got)}, {err.decode()[-300:]}")
        c.expect(got.get("plain.wav") == open_alone(a, c, work, made[2], font),
                 f"{sig.name}: the finished file is not whole")


def opus_rate(data):
    """The input rate of an Ogg Opus file's header (0 without one)."""
    at = data.find(b"OpusHead")
    return int.from_bytes(data[at + 12:at + 16], "little") if at >= 0 else 0


def last_granule(data):
    """The granule position of an Ogg file's last page."""
    at = data.rfind(b"OggS")
    return int.from_bytes(data[at + 6:at + 14], "little") if at >= 0 else -1


def check_small_disk(a, c, work, made, font):
    if os.geteuid() != 0:
        print("skipped: a collection on a small disk (mounting a tmpfs needs root)")
        return
    point = os.path.join(work, "small-disk")
    os.makedirs(point)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1M", "tmpfs", point], capture_output=True).returncode:
        print("skipped: a collection on a small disk (tmpfs cannot be mounted here)")
        os.rmdir(point)
        return
    try:
        longest = os.path.join(a.songs, "DEMO02.RQV")
        rc, _, err = c.run("--render", point + "/", longest, made[2], "--name", "{name}.wav", *font)
        first = err.split("\n")[0]
        # The short song may fit, whole, if it ends before the long one
        # fills the disk.
        left = sorted(os.listdir(point))
        c.expect(rc == 1 and "the 2 songs may take about" in first and "are free there" in first and
                 left in ([], ["plain.wav"]), f"a collection on a small disk: status {rc}, left {left}, {err[:300]!r}")
    finally:
        subprocess.run(["umount", point], capture_output=True)
        os.rmdir(point)


def open_alone(a, c, work, song, font):
    out = os.path.join(work, "signal-alone.wav")
    if not os.path.exists(out):
        c.run("--render", out, song, *font)
    with open(out, "rb") as f:
        return f.read()


if __name__ == "__main__":
    sys.exit(main())
