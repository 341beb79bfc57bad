#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Every form that writes a file (--export-smf, --map, --render) against
every target a user could give, in one table: the song itself by its name,
as ./NAME, through a symbolic and a hard link; a file that exists, without
and with --force; a link to a file that exists; a missing folder; a
device that is full; a file system that fills during the write; a
read-only one; Ctrl+C in the middle. Each row says the exit status, what
standard error names, what stands under the name afterwards, and that
the song (and a render's sound font) kept its checksum and that nothing
else was left in the folder.

Then what only renders have: two renders of one name at once, the sound
font as the target, the mode of a new file, a write error after samples
were written (a small file system filled while the render runs), and
free space that a compressed render fits into though raw PCM would not.

The file-system rows mount small tmpfs folders and need root; without it
they say so and are skipped.
"""
import argparse
import contextlib
import hashlib
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

from checker import Checker, remove_at_exit, write_rqv

TIMEOUT = 180
FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
NO_SPACE = "No space left on device"


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def valid_mid(data):
    return (data[:4] == b"MThd" and data[14:18] == b"MTrk" and
            struct.unpack(">I", data[18:22])[0] + 22 == len(data) and data[-3:] == b"\xff\x2f\x00")


def valid_png(data):
    return data[:8] == b"\x89PNG\r\n\x1a\n" and data[-8:-4] == b"IEND"


def valid_wav(data):
    if data[:4] != b"RIFF" or data[8:12] != b"WAVE" or struct.unpack_from("<I", data, 4)[0] != len(data) - 8:
        return False
    at = data.find(b"data")
    return at > 0 and struct.unpack_from("<I", data, at + 4)[0] == len(data) - at - 8 and len(data) - at - 8 > 0


def big_song(path, notes):
    """A song of `notes` short notes in blocks of 256 events: an export of
    megabytes."""
    blocks, events = [], []
    for i in range(notes):
        events += [(1, 0x643C90 | ((i % 48) << 8), b""), (1, 0x3C80 | ((i % 48) << 8), b"")]
        if len(events) >= 256:
            blocks.append((len(blocks) + 1, 0, events))
            events = []
    if events:
        blocks.append((len(blocks) + 1, 0, events))
    return write_rqv(path, 96, blocks)


class Forms:
    """How each form names its output, what it writes, and how that is
    told from a half-written file."""

    def __init__(self, font):
        self.font = font

    def args(self, form, song, out):
        if form == "--export-smf":
            return ["--export-smf", out, song]
        if form == "--map":
            return ["--map", song, out]
        return ["--render", out, song, "--soundfont", self.font, "--format", "wav"]

    @staticmethod
    def name(form, stem):
        return stem + {"--export-smf": ".mid", "--map": ".png", "--render": ".wav"}[form]

    @staticmethod
    def valid(form, data):
        return {"--export-smf": valid_mid, "--map": valid_png, "--render": valid_wav}[form](data)


class Writes:
    def __init__(self, c, songs, work, pending):
        self.c = c
        self.work = work
        self.pending = pending
        self.demo = os.path.join(songs, "DEMO02.RQV")
        self.short = os.path.join(songs, "DEMO04.RQV")
        self.font = os.path.join(work, "font.sf2")
        shutil.copyfile(FONT, self.font)
        self.forms = Forms(self.font)
        self.root = os.geteuid() == 0
        self.rows = 0
        self.pending_seen = set()

    def folder(self, label):
        return tempfile.mkdtemp(dir=self.work, prefix=label.replace(" ", "-").replace("/", "") + "-")

    def expect(self, form, row, ok, what):
        """A row's check, or a known gap where the form does not yet write
        through the output file: said, and counted as a failure once it
        holds (the gap is then to be taken off --pending)."""
        key = f"{form}:{row}"
        if key in self.pending:
            self.pending_seen.add(key)
            if ok:
                self.c.expect(False, f"{key} now holds: take it off --pending in tests/CMakeLists.txt")
            else:
                print(f"  pending {key}: {what}")
            return ok
        return self.c.expect(ok, f"{key}: {what}")

    # ------------------------------------------------------------ the table

    def row(self, form, row, prepare, status, says=None, after="valid", force=False, elsewhere=False):
        """Runs one case in a fresh folder. `prepare(folder, song)` makes
        the target and answers its path as given to rqvplay (run in the
        folder) and the names the folder holds afterwards besides the
        song. `after`: "valid" (a complete output under the name),
        "absent", "old" (the file as it was), "song" (the song still, by
        device and inode), "link" (a link to the song still), "device" (the
        link to /dev/full still), "through" (the link still, and a
        complete output where it leads). `elsewhere`: rqvplay runs in
        another folder and is given the target's whole path."""
        self.rows += 1
        folder = self.folder(form.strip("-") + "-" + row)
        song = os.path.join(folder, "song.rqv")
        shutil.copyfile(self.demo, song)
        out, names = prepare(folder, song)
        target = os.path.join(folder, out)
        before = digest(song), digest(self.font)
        args = self.forms.args(form, song, target if elsewhere else out) + (["--force"] if force else [])
        rc, _, err = self.c.run(*args, cwd=self.work if elsewhere else folder)
        checks = {
            "valid": lambda: os.path.isfile(target) and self.forms.valid(form, read(target)),
            "absent": lambda: not os.path.lexists(target),
            "old": lambda: read(target) == OLD,
            "song": lambda: os.path.samefile(target, song),
            "link": lambda: os.path.islink(target) and os.path.samefile(target, song),
            "device": lambda: os.path.islink(target) and os.readlink(target) == "/dev/full",
            "through": lambda: os.path.islink(target) and self.forms.valid(form, read(target)),
        }
        left = sorted(os.listdir(folder))
        expected = sorted(names + ["song.rqv"])
        ok = (rc == status and (says is None or says in err) and checks[after]() and
              (digest(song), digest(self.font)) == before and left == expected)
        if self.expect(form, row, ok, f"status {rc} (expected {status}), stderr {err[:200]!r}; "
                                      f"{after} afterwards? left {left}, expected {expected}"):
            print(f"  {row:42} status {rc}, {after} afterwards, the song unchanged")

    def table(self, form):
        name = self.forms.name(form, "out")
        old_name = self.forms.name(form, "old")

        def new_file(folder, song):
            return name, [name]

        def itself(folder, song):
            return song, []

        def dot_slash(folder, song):
            return "./song.rqv", []

        def symlink(folder, song):
            link = self.forms.name(form, "link")
            os.symlink("song.rqv", os.path.join(folder, link))
            return link, [link]

        def hard_link(folder, song):
            link = self.forms.name(form, "hard")
            os.link(song, os.path.join(folder, link))
            return link, [link]

        def existing(folder, song):
            with open(os.path.join(folder, old_name), "wb") as f:
                f.write(OLD)
            return old_name, [old_name]

        def link_to_existing(folder, song):
            existing(folder, song)
            link = self.forms.name(form, "to-old")
            os.symlink(old_name, os.path.join(folder, link))
            return link, [old_name, link]

        def missing_folder(folder, song):
            return os.path.join("no such folder", name), []

        def full_device(folder, song):
            link = self.forms.name(form, "full")
            os.symlink("/dev/full", os.path.join(folder, link))
            return link, [link]

        itself_says = "that is the song itself"
        self.row(form, "new file", new_file, 0)
        if form != "--map":  # the map's OUT is named .svg or .png
            self.row(form, "the song itself", itself, 1, itself_says, after="song")
            self.row(form, "./song", dot_slash, 1, itself_says, after="song")
        self.row(form, "a symbolic link to the song", symlink, 1, itself_says, after="link")
        self.row(form, "a symbolic link to the song, --force", symlink, 1, itself_says, after="link", force=True)
        self.row(form, "a hard link to the song", hard_link, 1, itself_says, after="song")
        self.row(form, "a hard link to the song, --force", hard_link, 1, itself_says, after="song", force=True)
        self.row(form, "an existing file", existing, 1, "the file exists; give --force to replace it", after="old")
        self.row(form, "an existing file, --force", existing, 0, force=True)
        self.row(form, "a link to an existing file", link_to_existing, 1, "the file exists", after="old")
        self.row(form, "a link to an existing file, --force", link_to_existing, 0, after="through", force=True)
        # The link's own folder is where a relative link leads from.
        self.row(form, "the same from another folder", link_to_existing, 0, after="through", force=True,
                 elsewhere=True)
        self.row(form, "a missing folder", missing_folder, 1, "No such file or directory", after="absent")
        self.row(form, "a full device", full_device, 1, NO_SPACE, after="device")
        self.file_systems(form)
        self.fifo(form)
        self.interrupted(form)

    def fifo(self, form):
        """A FIFO given as the output is written in place: a reader gets
        the whole file, and the FIFO stays a FIFO (no regular file takes
        its name). --render's formats go back to their headers, so it is
        spooled and written there whole at the end."""
        self.rows += 1
        folder = self.folder(f"{form.strip('-')}-fifo")
        out = os.path.join(folder, self.forms.name(form, "out"))
        os.mkfifo(out)
        got = []
        reader = threading.Thread(target=lambda: got.append(read(out)))
        reader.start()
        rc, _, err = self.c.run(*self.forms.args(form, self.short, out))
        if reader.is_alive():
            with contextlib.suppress(OSError):
                os.close(os.open(out, os.O_WRONLY | os.O_NONBLOCK))  # lets a reader that got nothing end
        reader.join(timeout=TIMEOUT)
        data = got[0] if got else b""
        still = stat.S_ISFIFO(os.lstat(out).st_mode)
        if self.expect(form, "a FIFO", rc == 0 and still and self.forms.valid(form, data) and
                       os.listdir(folder) == [os.path.basename(out)],
                       f"status {rc}, still a FIFO {still}, {len(data)} bytes read, {err[:200]!r}"):
            print(f"  {'a FIFO':42} status 0, the whole file read from it, still a FIFO")

    # ------------------------------------------------------------ file systems

    @contextlib.contextmanager
    def mounted(self, size, read_only=False):
        """A tmpfs of `size` bytes, or None where it cannot be mounted."""
        point = tempfile.mkdtemp(dir=self.work, prefix="tmpfs-")
        options = f"size={size}" + (",ro" if read_only else "")
        made = self.root and subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", point],
                                            capture_output=True).returncode == 0
        try:
            yield point if made else None
        finally:
            if made:
                subprocess.run(["umount", point], capture_output=True)
            os.rmdir(point)

    def skipped(self, what):
        print(f"  skipped: {what} (mounting a small tmpfs needs root)")

    def file_systems(self, form):
        """A file system that fills during the write, and a read-only one:
        the song stays where it is, the output goes to the mount."""
        big = os.path.join(self.work, "big.rqv")
        if not os.path.exists(big):
            big_song(big, 40_000)
        if form == "--render":
            fills_while_rendering(self)
        else:
            with self.mounted(16 * 1024) as full:
                if full is None:
                    self.skipped(f"{form} on a file system that fills")
                else:
                    self.rows += 1
                    before = digest(big)
                    out = os.path.join(full, self.forms.name(form, "out"))
                    rc, _, err = self.c.run(*self.forms.args(form, big, out))
                    if self.expect(form, "a file system that fills",
                                   rc == 1 and NO_SPACE in err and os.listdir(full) == [] and digest(big) == before,
                                   f"status {rc}, stderr {err[:200]!r}, left {os.listdir(full)}"):
                        print(f"  {'a file system that fills':42} status {rc}, absent afterwards, the song unchanged")
        with self.mounted(1024 * 1024, read_only=True) as read_only:
            if read_only is None:
                self.skipped(f"{form} on a read-only file system")
            else:
                self.rows += 1
                out = os.path.join(read_only, self.forms.name(form, "out"))
                before = digest(self.short)
                rc, _, err = self.c.run(*self.forms.args(form, self.short, out))
                if self.expect(form, "a read-only file system",
                               rc == 1 and "Read-only file system" in err and "free" not in err and
                               os.listdir(read_only) == [] and digest(self.short) == before,
                               f"status {rc}, stderr {err[:200]!r}"):
                    print(f"  {'a read-only file system':42} status {rc}, absent afterwards, the song unchanged")

    # ------------------------------------------------------------ Ctrl+C

    def interrupted(self, form):
        """SIGINT in the middle of the write. The process is stopped
        (SIGSTOP) as soon as a new file is in the folder and looked at
        while it stands still: when the new file is there and OUT is not,
        it is between making the file and putting it in place, and gets
        SIGINT there. An export or a map is then gone, whole: the process
        ends by the signal and nothing is left. A render keeps what it has
        rendered, as a complete file under its name (status 130). A run
        that got past the rename first is tried again with more to write."""
        self.rows += 1
        for attempt, notes in enumerate((100_000, 200_000, 400_000, 800_000, 800_000, 800_000)):
            folder = self.folder(f"{form.strip('-')}-interrupted-{attempt}")
            song = os.path.join(folder, "song.rqv")
            if form == "--render":
                shutil.copyfile(self.demo, song)
            else:
                big_song(song, notes)
            before = digest(song)
            out = os.path.join(folder, self.forms.name(form, "out"))
            # A render of 36 minutes: stopped long before its end, and a WAV
            # the free-space check finds room for on any test machine.
            args = self.forms.args(form, song, out) + (["--loops", "100"] if form == "--render" else [])
            # SIGINT as a terminal sends it, whatever this script inherited
            # (a shell's background job ignores it).
            # The hidden file (not an unnamed one) shows when the write began.
            p = subprocess.Popen([self.c.rqvplay, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 env=dict(os.environ, RQVPLAY_NAMED_TEMP_FILES="1"),
                                 preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
            caught = False
            if self.wait_for_new_file(p, folder, form == "--render"):
                p.send_signal(signal.SIGSTOP)
                stopped(p)
                names = os.listdir(folder)
                caught = "out" + os.path.splitext(out)[1] not in names and len(names) == 2
                p.send_signal(signal.SIGINT)
                p.send_signal(signal.SIGCONT)
            _, err = p.communicate(timeout=TIMEOUT)
            left = sorted(os.listdir(folder))
            if not caught:
                continue  # past the rename, or ended, before it stood still
            if form == "--render":
                ok = p.returncode == 130 and left == ["out.wav", "song.rqv"] and valid_wav(read(out))
            else:
                ok = p.returncode == -signal.SIGINT and left == ["song.rqv"]
            if self.expect(form, "Ctrl+C in the middle", ok and digest(song) == before,
                           f"status {p.returncode}, left {left}, stderr {err[:200]!r}"):
                print(f"  {'Ctrl+C in the middle':42} status {p.returncode}, the song unchanged")
            return
        self.expect(form, "Ctrl+C in the middle", False, "no run was caught in the middle of its write")

    @staticmethod
    def wait_for_new_file(p, folder, samples):
        """Until a file other than the song is in the folder, or an unnamed
        file the process writes there (with a megabyte in it, for a
        render); False when the process ends first."""
        real = os.path.realpath(folder) + "/"
        while p.poll() is None:
            entries = [entry.path for entry in os.scandir(folder) if entry.name != "song.rqv"]
            with contextlib.suppress(OSError):
                for fd in os.listdir(f"/proc/{p.pid}/fd"):
                    target = os.readlink(f"/proc/{p.pid}/fd/{fd}")
                    if target.startswith(real) and target.endswith(" (deleted)"):
                        entries.append(f"/proc/{p.pid}/fd/{fd}")
            for entry in entries:
                try:
                    size = os.stat(entry).st_size
                except OSError:
                    continue
                if not samples or size > 1_000_000:
                    return True
            if samples:
                time.sleep(0.001)
        return False


def stopped(p):
    """Waits until the process stands still after SIGSTOP (or has ended)."""
    while p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("T", "t", "Z"):
                    return
        except FileNotFoundError:
            return


OLD = b"a file that was here before\n"


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def fills_while_rendering(w):
    """A write error after samples have been written: a render that fits
    the free space when it starts, and a file that takes the rest of it
    once the render has written a megabyte."""
    with w.mounted(16 * 1024 * 1024) as disk:
        if disk is None:
            w.skipped("--render on a file system that fills")
            return
        w.rows += 1
        empty = free_bytes(disk)
        song_before = digest(w.demo)
        out = os.path.join(disk, "out.wav")
        p = subprocess.Popen([w.c.rqvplay, *w.forms.args("--render", w.demo, out)], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE)
        started = w.wait_for_new_file(p, disk, True)
        filler = os.path.join(disk, "filler")
        if started:
            # Until the disk is full: the close's flush of the last bytes
            # fails too while the render still holds its file.
            with contextlib.suppress(OSError), open(filler, "wb") as f:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
        _, err = p.communicate(timeout=TIMEOUT)
        left = sorted(os.listdir(disk))
        if os.path.exists(filler):
            os.remove(filler)
        if w.expect("--render", "a file system that fills",
                    started and p.returncode == 1 and NO_SPACE in err.decode() and left == ["filler"] and
                    free_bytes(disk) == empty and digest(w.demo) == song_before, f"status {p.returncode}, stderr {err[:200]!r}, left {left}, "
                                               f"{free_bytes(disk)} of {empty} bytes free after"):
            print(f"  {'a file system that fills (after samples)':42} status 1, absent afterwards, the song unchanged")


@contextlib.contextmanager
def ext4_image(w, size):
    """An ext4 file system of `size` bytes in an image file, loop-mounted;
    None where it cannot be (not root, no loop device)."""
    image = os.path.join(w.work, "ext4.img")
    point = tempfile.mkdtemp(dir=w.work, prefix="ext4-")
    made = False
    if w.root:
        with open(image, "wb") as f:
            f.truncate(size)
        made = (subprocess.run(["mkfs.ext4", "-q", "-F", image], capture_output=True).returncode == 0 and
                subprocess.run(["mount", "-o", "loop", image, point], capture_output=True).returncode == 0)
    try:
        yield point if made else None
    finally:
        if made:
            subprocess.run(["umount", point], capture_output=True)
        os.rmdir(point)
        with contextlib.suppress(FileNotFoundError):
            os.remove(image)


def check_killed(w):
    """kill -9 in the middle of a render (as an OOM kill or a power cut
    would stop it): into an unnamed file, nothing is left; into a hidden
    one (where the file system has no unnamed files), the next run into
    the folder removes it and says so, but never the hidden file of a
    render still going."""
    c = w.c
    named = dict(os.environ, RQVPLAY_NAMED_TEMP_FILES="1")

    def killed_render(folder, env=None):
        out = os.path.join(folder, "out.wav")
        # Five minutes of WAV: about 53 MB, which the small disks hold.
        p = subprocess.Popen([c.rqvplay, *w.forms.args("--render", w.demo, out), "--loops", "100",
                              "--max-ms", "300000"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        started = w.wait_for_new_file(p, folder, True)
        p.kill()
        p.communicate(timeout=TIMEOUT)
        return started

    def on(folder, where):
        w.rows += 1
        started = killed_render(folder)
        left = [n for n in os.listdir(folder) if n != "lost+found"]
        c.expect(started and left == [], f"kill -9 of a render on {where}: started {started}, left {left}")
        started = killed_render(folder, named)
        hidden = [n for n in os.listdir(folder) if n.startswith(".")]
        c.expect(started and len(hidden) == 1, f"kill -9 of a render into a hidden file on {where}: left {hidden}")
        # The next run into the folder removes it; a run after that leaves
        # the hidden file of the one still writing.
        p = subprocess.Popen([c.rqvplay, *w.forms.args("--render", w.demo, os.path.join(folder, "live.wav")),
                              "--loops", "100", "--max-ms", "300000"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=named)
        deadline = time.monotonic() + TIMEOUT
        live = []
        while not live and p.poll() is None and time.monotonic() < deadline:
            with contextlib.suppress(FileNotFoundError):
                live = [n for n in os.listdir(folder) if n.startswith(".") and n not in hidden and
                        os.stat(os.path.join(folder, n)).st_size > 1_000_000]
        rc, _, err = c.run(*w.forms.args("--render", w.short, os.path.join(folder, "next.wav")))
        still = [n for n in os.listdir(folder) if n.startswith(".")]
        p.kill()
        _, live_err = p.communicate(timeout=TIMEOUT)
        live_err = live_err.decode()
        c.expect("removed 1 temporary file" in live_err and "left by a run that was stopped" in live_err and
                 len(live) == 1 and hidden[0] not in still,
                 f"the next run on {where}: {live_err[:300]!r}, hidden files {still}, the live one {live}")
        c.expect(rc == 0 and "removed" not in err and still == live,
                 f"a run beside a live one on {where}: status {rc}, {err[:300]!r}, hidden files {still}")
        for name in os.listdir(folder):
            if name != "lost+found":
                os.remove(os.path.join(folder, name))
        print(f"  {'kill -9 on ' + where:42} nothing left; a hidden file removed by the next run")

    on(w.folder("killed"), "the build's file system")
    with w.mounted(128 * 1024 * 1024) as disk:
        if disk is None:
            w.skipped("kill -9 of a render on tmpfs")
        else:
            on(disk, "tmpfs")
    with ext4_image(w, 128 * 1024 * 1024) as disk:
        if disk is None:
            print("  skipped: kill -9 of a render on ext4 (a loop-mounted image needs root and a loop device)")
        else:
            on(disk, "ext4")


def same_samples(w, probe, a, b):
    samples = [subprocess.run([probe, path, "--samples"], capture_output=True, timeout=TIMEOUT).stdout
               for path in (a, b)]
    return samples[0] != b"" and samples[0] == samples[1]


def check_renders(w, probe):
    c = w.c
    folder = w.folder("renders")
    songs = [w.demo, w.short]
    references = []
    for i, song in enumerate(songs):
        reference = os.path.join(folder, f"reference{i}.wav")
        c.run(*w.forms.args("--render", song, reference))
        references.append(read(reference))

    # Two renders of one name at once never mix: without --force one
    # makes the file and the other refuses (at its start or at its end),
    # with it the last to finish replaces the other's; either way the file
    # is one song's whole render.
    for force in (False, True):
        out = os.path.join(folder, f"both{'-forced' if force else ''}.wav")
        runs = [subprocess.Popen([c.rqvplay, *w.forms.args("--render", song, out)] + (["--force"] if force else []),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE) for song in songs]
        results = [(p.wait(timeout=TIMEOUT), p.stderr.read().decode()) for p in runs]
        statuses = sorted(rc for rc, _ in results)
        data = read(out) if os.path.exists(out) else b""
        c.expect(statuses == ([0, 0] if force else [0, 1]) and data in references and
                 (force or any("the file exists" in e for _, e in results)),
                 f"two renders of one name{', --force' if force else ''}: statuses {statuses}, the file is "
                 f"{'one render' if data in references else 'mixed or missing'}, {[e[:100] for _, e in results]}")
    c.expect(sorted(n for n in os.listdir(folder) if n.startswith(".")) == [], "two renders left a temporary file")

    # The sound font is what a render reads too: never its output, by any
    # name.
    os.symlink(w.font, os.path.join(folder, "font.wav"))
    for out in (w.font, os.path.join(folder, "font.wav")):
        before = digest(w.font)
        rc, _, err = c.run(*w.forms.args("--render", w.demo, out), "--force")
        c.expect(rc == 1 and "that is the sound font itself" in err and digest(w.font) == before,
                 f"--render {os.path.basename(out)} --soundfont that: status {rc}, {err[:200]!r}")

    # A new file has the mode the umask gives, whatever writes it.
    for name, args in (("mode.wav", ["--render", "mode.wav", w.demo, "--soundfont", w.font]),
                       ("mode.ogg", ["--render", "mode.ogg", w.demo, "--soundfont", w.font, "--loop-points"]),
                       ("mode.mid", ["--export-smf", "mode.mid", w.demo]),
                       ("mode.svg", ["--map", w.demo, "mode.svg"])):
        rc = subprocess.run([c.rqvplay, *args], cwd=folder, capture_output=True, timeout=TIMEOUT,
                            preexec_fn=lambda: os.umask(0o027)).returncode
        path = os.path.join(folder, name)
        mode = os.stat(path).st_mode & 0o777 if os.path.exists(path) else None
        c.expect(rc == 0 and mode == 0o640, f"{name} under umask 027: status {rc}, mode {mode and oct(mode)}")

    # Free space that a FLAC fits into though raw PCM would not: the
    # render goes on (a warning at most) and is the same as one with room;
    # a WAV, whose size is known, is refused before anything is written.
    flac = os.path.join(folder, "room.flac")
    c.run(*w.forms.args("--render", w.demo, flac)[:-2])
    pcm = len(references[0])
    with w.mounted(os.path.getsize(flac) + 512 * 1024) as disk:
        if disk is None:
            w.skipped("--render where only the compressed file fits")
            return
        if not c.expect(free_bytes(disk) < pcm, f"the tmpfs holds the WAV: {free_bytes(disk)} free, {pcm} needed"):
            return
        rc, _, err = c.run(*w.forms.args("--render", w.demo, os.path.join(disk, "tight.flac"))[:-2])
        warned = err == "" or (err.count("\n") == 1 and "are free there; rendering all the same" in err)
        c.expect(rc == 0 and warned and same_samples(w, probe, flac, os.path.join(disk, "tight.flac")),
                 f"a FLAC that fits where its PCM would not: status {rc}, {err!r}")
        os.remove(os.path.join(disk, "tight.flac"))
        rc, _, err = c.run(*w.forms.args("--render", w.demo, os.path.join(disk, "tight.wav")))
        c.expect(rc == 1 and "need up to" in err and "are free there" in err and os.listdir(disk) == [],
                 f"a WAV larger than the free space: status {rc}, {err!r}, left {os.listdir(disk)}")


def main():
    ap = argparse.ArgumentParser()
    for name in ("--rqvplay", "--songs", "--work-dir"):
        ap.add_argument(name, required=True)
    ap.add_argument("--probe", help="rqv_audio_probe, where rqvplay renders")
    ap.add_argument("--pending", action="append", default=[],
                    help="FORM:ROW, a known gap: reported, and a failure once it holds")
    a = ap.parse_args()
    shutil.rmtree(remove_at_exit(a.work_dir), ignore_errors=True)
    os.makedirs(a.work_dir)
    c = Checker(a.rqvplay, TIMEOUT)
    synthesizer = "FluidSynth" in c.run("--help")[1].rsplit("Outputs built in:", 1)[-1]
    w = Writes(c, a.songs, a.work_dir, set(a.pending))
    forms = ["--export-smf", "--map"] + (["--render"] if synthesizer else [])
    for form in forms:
        print(f"{form}:")
        w.table(form)
    if synthesizer:
        print("renders:")
        check_renders(w, a.probe)
        check_killed(w)
    for key in set(a.pending) - w.pending_seen:
        c.expect(False, f"--pending {key}: no such row")
    print(f"{w.rows} rows, {c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
