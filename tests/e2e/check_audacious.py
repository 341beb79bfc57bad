#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The Audacious plugin in Audacious itself, headless: the player runs from
a prefix of the check's own (Audacious finds its plugins beside its
executable), with the built plugin as its one input and the file writer as
its one output, in a D-Bus session of its own. A song played to a WAV
file equals `rqvplay --render` with the same settings (a song that ends:
then silence to the length shown); the loop count, fade and gain come
from the user's settings file, and Audacious' own preferences win over
it; a seek by audtool while it plays gives the library's rendering sought
there; `audtool` reads the catalogue's title, game and module and the
length; a bad file gives the library's reason in Audacious' log, and no
crash.
"""
import json
import os
import shutil
import subprocess
import wave

from checker import begin_plugin_check, finish
from check_gstreamer import render_frames
from library_render import render_after_seek

SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"


def samples(path):
    with wave.open(path) as w:
        return (w.getnchannels(), w.getsampwidth(), w.getframerate()), w.readframes(w.getnframes())


class Player:
    """Audacious from a prefix of its own, its settings in `home`."""

    def __init__(self, work, plugin):
        system = subprocess.run(["pkg-config", "--variable=plugin_dir", "audacious"], capture_output=True,
                                text=True).stdout.strip()
        prefix = subprocess.run(["pkg-config", "--variable=prefix", "audacious"], capture_output=True,
                                text=True).stdout.strip()
        self.root = os.path.join(work, "prefix")
        plugins = os.path.join(self.root, os.path.relpath(system, prefix))
        os.makedirs(os.path.join(self.root, "bin"))
        # A copy: Audacious finds its prefix from its executable's real path.
        self.audacious = os.path.join(self.root, "bin", "audacious")
        shutil.copy(shutil.which("audacious"), self.audacious)
        for folder in ("Input", "Output"):
            os.makedirs(os.path.join(plugins, folder))
        os.symlink(os.path.abspath(plugin), os.path.join(plugins, "Input", "rqv.so"))
        self.writer = os.path.join(plugins, "Output", "filewriter.so")
        os.symlink(os.path.join(system, "Output", "filewriter.so"), self.writer)
        self.home = os.path.join(work, "home")
        self.out = os.path.join(work, "out")
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"))

    def configure(self, rqv_conf="", own=""):
        """A fresh home: the file writer chosen (the lowest of priorities,
        never chosen by itself), writing 16-bit WAV files into `out`."""
        shutil.rmtree(self.home, ignore_errors=True)
        shutil.rmtree(self.out, ignore_errors=True)
        os.makedirs(self.out)
        config = os.path.join(self.home, ".config", "audacious")
        os.makedirs(config)
        with open(os.path.join(config, "plugin-registry"), "w") as f:
            f.write(f"format 11\noutput {self.writer}\nstamp 0\nenabled 1\n")
        with open(os.path.join(config, "config"), "w") as f:
            f.write(f"[audacious]\noutput_bit_depth=16\n\n[filewriter]\nfile_path=file://{self.out}\nfileext=0\n"
                    f"filenamefromtags=FALSE\n\n[rqv]\nsound_font={SOUND_FONT}\n{own}")
        os.makedirs(os.path.join(self.home, ".config", "rqv"))
        with open(os.path.join(self.home, ".config", "rqv", "rqv.conf"), "w") as f:
            f.write(rqv_conf)

    def session(self, script):
        """`script` (sh) in a D-Bus session of its own: no other Audacious
        is reached."""
        r = subprocess.run(["dbus-run-session", "--", "sh", "-c", script], capture_output=True, timeout=120,
                           env=self.env)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def play(self, song):
        """Plays the song to the end; the file written and the log."""
        code, out, err = self.session(f'"{self.audacious}" --headless -q "{song}"')
        written = [os.path.join(self.out, f) for f in os.listdir(self.out)]
        return code, written, out + err

    def start(self, song):
        """sh that starts Audacious on the song in the background and waits
        until it takes the song in: a D-Bus call before its main loop is up
        trips an assertion in Audacious (runtime.cc, mainloop_type_set)."""
        log = os.path.join(self.home, "audacious.log")
        return (f'"{self.audacious}" --headless -V "{song}" >"{log}" 2>&1 & '
                f'for i in $(seq 400); do grep -q "add_file" "{log}" && break; sleep 0.01; done; ')

    def play_seeking(self, song, seconds):
        """Plays the song, seeking to `seconds` (audtool takes seconds) as
        soon as it plays, to the end; the file written and the log."""
        code, out, err = self.session(
            self.start(song) +
            "for i in $(seq 400); do [ \"$(audtool playback-status 2>/dev/null)\" = playing ] && break; "
            f"sleep 0.01; done; audtool playback-seek {seconds}; "
            "for i in $(seq 1500); do [ \"$(audtool playback-status 2>/dev/null)\" = stopped ] && break; "
            "sleep 0.02; done; audtool shutdown; wait")
        written = [os.path.join(self.out, f) for f in os.listdir(self.out)]
        return code, written, out + err

    def tags(self, song):
        """What audtool reads of the song in the playlist."""
        fields = ("title", "album", "comment", "length")
        asks = "; ".join(f"audtool playlist-tuple-data {f} 1" for f in fields)
        code, out, err = self.session(
            self.start(song) +
            # Up, then the song in its playlist: both come a moment later.
            "for i in $(seq 200); do [ \"$(audtool playlist-length 2>/dev/null)\" = 1 ] && break; sleep 0.05; done; "
            "audtool playlist-length; " + asks + "; audtool shutdown; wait")
        lines = out.splitlines()
        return dict(zip(fields, lines[1:])) if lines[:1] == ["1"] else {"error": out + err}


def check_plays(c, p, a, work):
    # (song, rqv.conf, Audacious' own preferences, rqvplay's options)
    cases = [
        ("DEMO01.RQV", "", "", []),
        ("DEMO03.RQV", "loops = 1\nfade = 2.5\ngain = 0.5\n", "", ["--loops", "1", "--fade", "2.5", "--gain", "0.5"]),
        ("DEMO03.RQV", "loops = 1\nfade = 2.5\ngain = 0.5\n", "loops=2\n",
         ["--loops", "2", "--fade", "2.5", "--gain", "0.5"]),
    ]
    for song, conf, own, options in cases:
        what = f"{song} with {conf!r} and {own!r}"
        path = os.path.join(a.songs, song)
        p.configure(conf, own)
        code, written, log = p.play(path)
        if not c.expect(code == 0 and len(written) == 1, f"{what}: exit {code}, wrote {written}: {log}"):
            continue
        ref = os.path.join(work, "ref.wav")
        code, _, err = c.run("--render", ref, path, "--soundfont", SOUND_FONT, "--force", *options)
        if not c.expect(code == 0, f"rqvplay --render {song}: {err}"):
            continue
        (ours_format, ours), (theirs_format, theirs) = samples(written[0]), samples(ref)
        c.expect(ours_format == theirs_format == (2, 2, 44100), f"{what}: formats {ours_format}, {theirs_format}")
        frames = len(theirs) // 4
        if song == "DEMO01.RQV":
            frames, _ = render_frames(a.library, path, {})
        c.expect(len(ours) == 4 * frames, f"{what}: {len(ours) // 4} frames, not {frames}")
        c.expect(ours[:len(theirs)] == theirs, f"{what}: the samples differ from rqvplay --render's")
        c.expect(ours[len(theirs):].count(0) == len(ours) - len(theirs), f"{what}: no silence after the song")


def check_seek(c, p, a, work):
    """A seek while playing: the file writer keeps what it had before (if
    anything) and from there on receives the library's rendering sought to
    the frame, to the end; a file as long as the unsought rendering means
    that no seek took place."""
    song, seconds = "DEMO03.RQV", 5
    # Four passes: the song still plays when audtool's seek comes.
    loops, fade = 4, 2
    path = os.path.join(a.songs, song)
    full = os.path.join(work, "ref.wav")
    code, _, err = c.run("--render", full, path, "--soundfont", SOUND_FONT, "--force", "--loops", str(loops),
                         "--fade", str(fade))
    if not c.expect(code == 0, f"rqvplay --render {song}: {err}"):
        return
    after = os.path.join(work, "after.raw")
    start = seconds * 44100
    render_after_seek(a.library, path, SOUND_FONT, loops, fade, start, after)
    with open(after, "rb") as f:
        theirs = f.read()
    _, before = samples(full)
    # The song may end before audtool's seek comes on a busy machine: then
    # it is tried again. A seek that does nothing fails every time.
    for _ in range(3):
        p.configure(f"loops = {loops}\nfade = {fade}\n")
        code, written, log = p.play_seeking(path, seconds)
        if not c.expect(code == 0 and len(written) == 1, f"seeking in {song}: exit {code}, wrote {written}: {log}"):
            return
        _, ours = samples(written[0])
        if ours != before:
            break
    kept = len(ours) - len(theirs)
    c.expect(ours != before, f"seeking in {song}: the file is the unsought rendering, as if no seek was made")
    c.expect(kept >= 0, f"seeking in {song}: {len(ours) // 4} frames, fewer than the {len(theirs) // 4} from the seek")
    c.expect(len(theirs) > 0 and ours[max(kept, 0):] == theirs,
             f"seeking in {song}: what follows the seek differs from the library's rendering from frame {start}")
    c.expect(ours[:max(kept, 0)] == before[:max(kept, 0)],
             f"seeking in {song}: what came before the seek differs from rqvplay --render's")


def check_tags(c, p, a):
    p.configure()
    song = os.path.join(a.songs, "DEMO02.RQV")
    _, info, _ = c.run("--info", song, "--json")
    facts = json.loads(info)
    tags = p.tags(song)
    c.expect(tags.get("title") == facts["title"] and tags.get("album") == facts["game"],
             f"audtool: {tags}, the catalogue's {facts['title']!r}, {facts['game']!r}")
    c.expect(tags.get("comment") == f"Sound module: {facts['type']}", f"audtool: comment {tags.get('comment')!r}")
    # The defaults: the intro, 2 passes, the 8 s fade.
    c.expect(tags.get("length") == "63333", f"audtool: length {tags.get('length')!r}, not 63333 ms")
    # Loops for ever, from the settings file: no length.
    p.configure("loops = forever\n")
    tags = p.tags(song)
    c.expect(tags.get("title") == facts["title"] and tags.get("length") in ("", "-1", "0"),
             f"audtool, looping for ever: {tags}")


def check_refused(c, p, a, work):
    with open(os.path.join(a.songs, "DEMO02.RQV"), "rb") as f:
        song = f.read()
    path = os.path.join(work, "cut.rqv")
    with open(path, "wb") as f:
        f.write(song[:100])
    _, _, err = c.run("--info", path)
    reason = "invalid RQV file: its sizes or blocks do not agree"
    c.expect(reason in err, f"rqvplay --info cut.rqv: {err}")
    p.configure()
    code, written, log = p.play(path)
    c.expect(code == 0 and not written, f"cut.rqv: exit {code} (a crash?), wrote {written}")
    c.expect(f"{path}: {reason}" in log, f"cut.rqv: the library's reason not in the log: {log}")


def main():
    a, work, c = begin_plugin_check("check_audacious", ("--plugin", "--library"),
                                    {"audacious": "audacious", "audtool": "audacious", "dbus-run-session": "dbus"})
    p = Player(work, a.plugin)
    check_plays(c, p, a, work)
    check_seek(c, p, a, work)
    check_tags(c, p, a)
    check_refused(c, p, a, work)
    finish(c, "check_audacious")


if __name__ == "__main__":
    main()
