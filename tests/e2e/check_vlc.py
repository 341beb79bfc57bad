#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The VLC module in VLC itself: `cvlc --play-and-exit` with the built
module on VLC_PLUGIN_PATH writes a song's float stream into a WAV file
(`--sout '#std{access=file,mux=wav,dst=...}'`, the samples as the module
gives them); rounded to 16 bits as the library rounds, they equal
`rqvplay --render` with the same settings (a song that ends: then silence
to the length announced), given as VLC's options or by the user's
settings file; `--start-time` gives the library's rendering sought there;
libvlc's preparser reads the title, album, module and duration; a bad
file makes VLC print the library's reason. VLC
refuses to run as root: as root the check runs it as `nobody`.
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import wave

from checker import begin_plugin_check, finish
from check_gstreamer import render_frames
from library_render import render_after_seek

SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"


def float_wav(path):
    """The float samples of a WAV file VLC wrote, and its format tag."""
    with open(path, "rb") as f:
        data = f.read()
    tag, channels, rate = struct.unpack("<HHI", data[20:28])
    at = data.find(b"data")
    size = struct.unpack("<I", data[at + 4:at + 8])[0]
    body = data[at + 8:at + 8 + size]
    return (tag, channels, rate), struct.unpack(f"<{len(body) // 4}f", body)


def as_s16(values):
    """The library's 16-bit samples of its floats: times 32767 in single
    precision, rounded to the nearest (ties to even), clipped."""
    out = bytearray()
    for v in values:
        scaled = struct.unpack("<f", struct.pack("<f", v * 32767.0))[0]
        out += struct.pack("<h", max(-32768, min(32767, round(scaled))))
    return bytes(out)


class Player:
    def __init__(self, work, plugin_dir):
        self.work = work
        self.home = os.path.join(work, "home")
        self.plugin_dir = plugin_dir
        self.as_user = ["runuser", "-u", "nobody", "--"] if os.geteuid() == 0 else []

    def run(self, *args, conf=""):
        """cvlc --play-and-exit with `args`: its exit code and its log."""
        return self.command(["cvlc", "--play-and-exit", "--no-plugins-cache", *args], conf)

    def meta(self, song, *options, conf=""):
        """What libvlc's preparser reads of the song (vlc_meta.py)."""
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vlc_meta.py")
        # The system's Python: the other user may not reach the checker's.
        python = "/usr/bin/python3" if self.as_user and os.path.exists("/usr/bin/python3") else sys.executable
        code, out = self.command([python, script, song, *options], conf)
        try:
            return json.loads(out.strip().splitlines()[-1]) if code == 0 else {"error": out}
        except (ValueError, IndexError):
            return {"error": out}

    def command(self, command, conf):
        shutil.rmtree(self.home, ignore_errors=True)
        os.makedirs(os.path.join(self.home, ".config", "rqv"))
        with open(os.path.join(self.home, ".config", "rqv", "rqv.conf"), "w") as f:
            f.write(conf)
        for folder, _, files in os.walk(self.work):
            os.chmod(folder, 0o777)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o666)
        env = ["env", f"HOME={self.home}", f"XDG_CONFIG_HOME={self.home}/.config", f"VLC_PLUGIN_PATH={self.plugin_dir}",
               "DBUS_SESSION_BUS_ADDRESS=disabled:"]
        r = subprocess.run([*self.as_user, *env, *command], capture_output=True, timeout=120,
                           env={"PATH": os.environ["PATH"]})
        return r.returncode, r.stdout.decode("utf-8", "replace") + r.stderr.decode("utf-8", "replace")


def check_plays(c, p, a, work):
    # (song, rqv.conf, VLC's options, rqvplay's options)
    cases = [
        ("DEMO01.RQV", "", [], []),
        ("DEMO03.RQV", "", ["--rqv-loops", "1", "--rqv-fade", "2.5", "--rqv-gain", "0.5"],
         ["--loops", "1", "--fade", "2.5", "--gain", "0.5"]),
        ("DEMO03.RQV", "loops = 1\nfade = 2.5\ngain = 0.5\n", ["--rqv-loops", "2"],
         ["--loops", "2", "--fade", "2.5", "--gain", "0.5"]),
    ]
    for song, conf, options, theirs_options in cases:
        what = f"{song} with {conf!r} and {options}"
        path = os.path.join(a.songs, song)
        out = os.path.join(work, "out.wav")
        if os.path.exists(out):
            os.remove(out)
        code, log = p.run(path, f"--rqv-sound-font={SOUND_FONT}", *options, "--sout",
                          f"#std{{access=file,mux=wav,dst={out}}}", conf=conf)
        if not c.expect(code == 0 and os.path.exists(out), f"cvlc {what}: exit {code}: {log}"):
            continue
        ref = os.path.join(work, "ref.wav")
        code, _, err = c.run("--render", ref, path, "--soundfont", SOUND_FONT, "--force", *theirs_options)
        if not c.expect(code == 0, f"rqvplay --render {song}: {err}"):
            continue
        form, values = float_wav(out)
        c.expect(form == (3, 2, 44100), f"{what}: VLC wrote {form}, not float stereo at 44.1 kHz")
        with wave.open(ref) as w:
            theirs = w.readframes(w.getnframes())
        frames = len(theirs) // 4
        if song == "DEMO01.RQV":
            frames, _ = render_frames(a.library, path, {})
        ours = as_s16(values)
        c.expect(len(ours) == 4 * frames, f"{what}: {len(ours) // 4} frames, not {frames}")
        c.expect(ours[:len(theirs)] == theirs, f"{what}: the samples differ from rqvplay --render's")
        c.expect(ours[len(theirs):].count(0) == len(ours) - len(theirs), f"{what}: no silence after the song")


def check_seeks(c, p, a, work):
    """`--start-time` seeks before the first block: what VLC writes from
    there is the library's rendering sought to that frame (a song that
    ends: then silence to the length announced)."""
    # (song, seconds, loops, fade)
    cases = [("DEMO03.RQV", 5, 1, 2.0), ("DEMO05.RQV", 10, 2, 8.0)]
    for song, seconds, loops, fade in cases:
        what = f"{song} from {seconds} s"
        path = os.path.join(a.songs, song)
        out = os.path.join(work, "out.wav")
        if os.path.exists(out):
            os.remove(out)
        code, log = p.run(path, f"--rqv-sound-font={SOUND_FONT}", "--rqv-loops", str(loops), "--rqv-fade", str(fade),
                          "--start-time", str(seconds), "--sout", f"#std{{access=file,mux=wav,dst={out}}}")
        if not c.expect(code == 0 and os.path.exists(out), f"cvlc {what}: exit {code}: {log}"):
            continue
        ref = os.path.join(work, "after.raw")
        start = seconds * 44100
        render_after_seek(a.library, path, SOUND_FONT, loops, fade, start, ref)
        with open(ref, "rb") as f:
            theirs = f.read()
        full = os.path.join(work, "full.wav")
        code, _, err = c.run("--render", full, path, "--soundfont", SOUND_FONT, "--force", "--loops", str(loops),
                             "--fade", str(fade))
        if not c.expect(code == 0, f"rqvplay --render {song}: {err}"):
            continue
        with wave.open(full) as w:
            frames = w.getnframes()
        if song == "DEMO05.RQV":
            frames, _ = render_frames(a.library, path, {})
        _, values = float_wav(out)
        ours = as_s16(values)
        c.expect(len(ours) == 4 * (frames - start), f"{what}: {len(ours) // 4} frames, not {frames} - {start}")
        c.expect(len(theirs) > 0 and ours[:len(theirs)] == theirs,
                 f"{what}: the samples differ from the library's rendering sought to frame {start}")
        c.expect(ours[len(theirs):].count(0) == len(ours) - len(theirs), f"{what}: no silence after the song")


def check_meta(c, p, a):
    """Title, album, the module in the description, and the duration the
    stream will have, as VLC's playlist reads them."""
    # (song, VLC's options, rqv.conf, rqvplay's options for the length)
    cases = [
        ("DEMO03.RQV", [], "", None),
        ("DEMO03.RQV", ["--rqv-loops=1", "--rqv-fade=2"], "", ["--loops", "1", "--fade", "2"]),
        ("DEMO02.RQV", [], "loops = 1\nfade = 3\n", ["--loops", "1", "--fade", "3"]),
        ("DEMO05.RQV", [], "", None),
    ]
    for song, options, conf, rendered in cases:
        what = f"{song} with {options} and {conf!r}"
        path = os.path.join(a.songs, song)
        _, info, _ = c.run("--info", path, "--json")
        facts = json.loads(info)
        meta = p.meta(path, *options, conf=conf)
        c.expect(meta.get("title") == facts["title"] and meta.get("album") == facts["game"],
                 f"VLC's meta of {what}: {meta}, the catalogue's {facts['title']!r}, {facts['game']!r}")
        c.expect(meta.get("description") == f"Sound module: {facts['type']}", f"VLC's description of {what}: {meta}")
        if rendered is None:
            frames, rate = render_frames(a.library, path, {})
        else:
            ref = os.path.join(p.work, "length.wav")
            code, _, err = c.run("--render", ref, path, "--soundfont", SOUND_FONT, "--force", *rendered)
            if not c.expect(code == 0, f"rqvplay --render {song}: {err}"):
                continue
            with wave.open(ref) as w:
                frames, rate = w.getnframes(), w.getframerate()
        # The module's length in whole microseconds, which libvlc rounds to
        # the nearest millisecond.
        ms = (frames * 1_000_000 // rate + 500) // 1000
        c.expect(meta.get("duration_ms") == ms, f"VLC's duration of {what}: {meta.get('duration_ms')} ms, not {ms}")


def check_refused(c, p, a, work):
    with open(os.path.join(a.songs, "DEMO02.RQV"), "rb") as f:
        song = f.read()
    path = os.path.join(work, "cut.rqv")
    with open(path, "wb") as f:
        f.write(song[:100])
    code, log = p.run(path)
    c.expect(code == 0, f"cvlc of cut.rqv: exit {code} (a crash?): {log}")
    c.expect("rqv demux error: invalid RQV file: its sizes or blocks do not agree" in log,
             f"cvlc of cut.rqv: the library's reason not printed: {log}")


def main():
    a, work, c = begin_plugin_check("check_vlc", ("--plugin-dir", "--library"),
                                    {"cvlc": "vlc-bin, vlc-plugin-base"})
    p = Player(work, os.path.abspath(a.plugin_dir))
    check_plays(c, p, a, work)
    check_seeks(c, p, a, work)
    check_meta(c, p, a)
    check_refused(c, p, a, work)
    finish(c, "check_vlc")


if __name__ == "__main__":
    main()
