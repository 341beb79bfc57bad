#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The GStreamer plugin through GStreamer's own tools, the plugin found on
GST_PLUGIN_PATH: `gst-launch-1.0 filesrc ! decodebin ! audioconvert ! wavenc
! filesink` of songs that loop and end, with the defaults and other
settings, against `rqvplay --render` with the same settings, sample for
sample; `gst-discoverer-1.0` prints the duration librqv gives and the
catalogue's title and game; bad files refused with the loader's reason;
`gst-inspect-1.0` lists the type finder and the properties; and `cmake
--install` of the plugin's component into GStreamer's plugin folder
under the prefix, from where it plays with the installed librqv.
"""
import argparse
import ctypes
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import wave

from checker import Checker, remove_at_exit

SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
# The discoverer gives up after 10 s by default, which a loaded machine
# (or a sanitized build) may take to open a song and its synthesizer.
DISCOVERER = ["-t", "120"]

# (song, the decoder's properties, rqvplay's options with the same meaning)
RENDERS = [
    ("DEMO02.RQV", [], []),  # loops: the intro, 2 passes, an 8 s fade
    ("DEMO01.RQV", [], []),  # ends, its release after
    ("DEMO03.RQV", ["loops=1", "fade=2.5", "gain=0.5"], ["--loops", "1", "--fade", "2.5", "--gain", "0.5"]),
]


def render_frames(library, path, extra_env):
    """The frames librqv says a rendering with the defaults gives at most
    (the plugin's stream, silence after a release that ends sooner), and the
    rate; asked in a process of its own, which a sanitized library needs
    its runtime loaded into first (Python's own leaks not counted)."""
    env = dict(os.environ, **extra_env)
    if extra_env:
        env["ASAN_OPTIONS"] = "detect_leaks=0"
    r = subprocess.run([sys.executable, os.path.abspath(__file__), "--frames", library, path], capture_output=True,
                       text=True, env=env, timeout=60)
    frames, rate = r.stdout.split()
    return int(frames), int(rate)


def print_render_frames(library, path):
    lib = ctypes.CDLL(library)
    lib.rqv_open_file.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    lib.rqv_render_length.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint64),
                                      ctypes.POINTER(ctypes.c_uint64)]
    lib.rqv_get_sample_rate.argtypes = [ctypes.c_void_p]
    lib.rqv_get_sample_rate.restype = ctypes.c_uint32
    lib.rqv_close.argtypes = [ctypes.c_void_p]
    song = ctypes.c_void_p()
    assert lib.rqv_open_file(path.encode(), ctypes.byref(song), None) == 0
    frames = ctypes.c_uint64()
    assert lib.rqv_render_length(song, None, ctypes.byref(frames)) == 0
    rate = lib.rqv_get_sample_rate(song)
    lib.rqv_close(song)
    print(frames.value, rate)


def clock_time(frames, rate):
    """frames as GStreamer prints a time: H:MM:SS.nnnnnnnnn, rounded down."""
    ns = frames * 1_000_000_000 // rate
    return f"{ns // 3_600_000_000_000}:{ns // 60_000_000_000 % 60:02}:{ns // 1_000_000_000 % 60:02}.{ns % 1_000_000_000:09}"


def samples(path):
    """A WAV file's format and its sample bytes, whatever chunks it holds."""
    with wave.open(path) as w:
        return (w.getnchannels(), w.getsampwidth(), w.getframerate()), w.readframes(w.getnframes())


def sanitizer_environment(plugin, system_plugins):
    """A sanitized build's plugin needs its runtime loaded first into
    GStreamer's tools, and the registry scanned in their own process, of
    the system's plugins only those the checks use."""
    ldd = subprocess.run(["ldd", plugin], capture_output=True, text=True).stdout
    runtimes = re.findall(r"=> (\S*lib(?:asan|tsan|ubsan)\.so\S*)", ldd)
    if not runtimes:
        return {}
    return {"LD_PRELOAD": ":".join(runtimes), "GST_REGISTRY_FORK": "no", "GST_PLUGIN_SYSTEM_PATH_1_0": system_plugins}


class Tools:
    def __init__(self, plugin_dir, work, extra_env):
        self.extra_env = extra_env
        self.env = dict(os.environ, GST_PLUGIN_PATH=plugin_dir,
                        GST_REGISTRY=os.path.join(work, "registry.bin"), **extra_env)

    def run(self, *args):
        r = subprocess.run(list(args), capture_output=True, timeout=300, env=self.env)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")

    def decode(self, song, properties, out):
        """gst-launch-1.0 of the song through decodebin into a WAV file,
        the decoder inside it given the properties and the sound font."""
        props = [f"rqvdec0::{p}" for p in [f"sound-font={SOUND_FONT}", *properties]]
        return self.run("gst-launch-1.0", "-q", "filesrc", f"location={song}", "!", "decodebin", *props, "!",
                        "audioconvert", "!", "wavenc", "!", "filesink", f"location={out}")


def check_renders(c, tools, a, work):
    for name, properties, options in RENDERS:
        song = os.path.join(a.songs, name)
        ours, theirs = os.path.join(work, name + ".gst.wav"), os.path.join(work, name + ".rqvplay.wav")
        code, _, err = tools.decode(song, properties, ours)
        if not c.expect(code == 0, f"gst-launch-1.0 of {name} {properties}: exit {code}: {err.strip()}"):
            continue
        code, _, err = c.run("--render", theirs, song, "--soundfont", SOUND_FONT, *options)
        if not c.expect(code == 0, f"rqvplay --render {name}: {err.strip()}"):
            continue
        (our_format, our_samples), (their_format, their_samples) = samples(ours), samples(theirs)
        c.expect(our_format == (2, 2, 44100), f"{name}: gst-launch wrote {our_format}, not 16-bit stereo 44.1 kHz")
        c.expect(our_format == their_format, f"{name}: formats {our_format} and rqvplay's {their_format}")
        # A song that ends: rqvplay's samples, then silence to the length
        # the plugin announced.
        frames = len(our_samples) // 4
        if not properties:
            frames, _ = render_frames(a.library, song, tools.extra_env)
        c.expect(len(our_samples) == 4 * frames and len(our_samples) >= len(their_samples),
                 f"{name} {properties}: {len(our_samples) // 4} frames, rqvplay {len(their_samples) // 4}, "
                 f"announced {frames}")
        c.expect(our_samples[:len(their_samples)] == their_samples,
                 f"{name} {properties}: the samples differ from rqvplay --render's")
        c.expect(our_samples[len(their_samples):].count(0) == len(our_samples) - len(their_samples),
                 f"{name} {properties}: no silence after rqvplay's samples")


def check_settings_file(c, tools, a, work):
    """The plugin and rqvplay take the same settings file for what they
    are not told; rqvplay's options win over it."""
    home = os.path.join(work, "config")
    os.makedirs(os.path.join(home, "rqv"))
    with open(os.path.join(home, "rqv", "rqv.conf"), "w") as f:
        f.write(f"loops = 1\nfade = 2.5\ngain = 0.5\nsound-font = {SOUND_FONT}\n")
    song = os.path.join(a.songs, "DEMO03.RQV")
    wav = {name: os.path.join(work, f"conf-{name}.wav") for name in ("gst", "rqvplay", "loops", "told")}
    tools.env["XDG_CONFIG_HOME"] = home
    code, _, err = tools.decode(song, [], wav["gst"])
    del tools.env["XDG_CONFIG_HOME"]
    c.expect(code == 0, f"gst-launch-1.0 with a settings file: {err.strip()}")
    env = dict(os.environ, XDG_CONFIG_HOME=home)
    code, _, err = c.run("--render", wav["rqvplay"], song, env=env)
    c.expect(code == 0, f"rqvplay --render with a settings file: {err.strip()}")
    code, _, err = c.run("--render", wav["loops"], song, "--loops", "2", env=env)
    c.expect(code == 0, f"rqvplay --render --loops 2 with a settings file: {err.strip()}")
    code, _, err = c.run("--render", wav["told"], song, "--loops", "2", "--fade", "2.5", "--gain", "0.5", "--soundfont",
                         SOUND_FONT)
    c.expect(code == 0, f"rqvplay --render with the settings told: {err.strip()}")
    if any(not os.path.exists(w) for w in wav.values()):
        return
    got = {name: samples(w)[1] for name, w in wav.items()}
    c.expect(got["gst"] == got["rqvplay"], "the plugin and rqvplay hear the settings file differently")
    c.expect(got["loops"] == got["told"] and got["loops"] != got["rqvplay"],
             "rqvplay's --loops does not win over the settings file, or the file's other settings are lost")


def check_discoverer(c, tools, a):
    for name in ("DEMO02.RQV", "DEMO01.RQV", "DEMO04.RQV"):
        song = os.path.join(a.songs, name)
        code, out, err = tools.run("gst-discoverer-1.0", *DISCOVERER, "-v", song)
        if not c.expect(code == 0, f"gst-discoverer-1.0 {name}: exit {code}: {err.strip()}"):
            continue
        frames, rate = render_frames(a.library, song, tools.extra_env)
        duration = re.search(r"^\s*Duration: (\S+)$", out, re.M)
        c.expect(duration is not None and duration.group(1) == clock_time(frames, rate),
                 f"{name}: discoverer's duration {duration and duration.group(1)}, librqv's {clock_time(frames, rate)}")
        _, info, _ = c.run("--info", song, "--json")
        facts = json.loads(info)
        # The first "Tags:" block, the stream's as a whole.
        block = re.search(r"^\s*Tags:\s*\n((?:\s{4,}\S.*\n)+)", out, re.M)
        tags = dict(re.findall(r"^\s*([^:\n]+): (.*)$", block.group(1), re.M)) if block else {}
        for tag, fact in (("title", "title"), ("album", "game")):
            want = facts[fact]
            c.expect(tags.get(tag) == want, f"{name}: tag {tag} {tags.get(tag)!r}, the catalogue's {want!r}")


def check_refused(c, tools, a, work):
    with open(os.path.join(a.songs, "DEMO02.RQV"), "rb") as f:
        song = f.read()
    bad = {"cut.rqv": song[:100], "magic.rqv": b"WRQX" + song[4:], "short.rqv": b"WRQ"}
    for name, data in bad.items():
        path = os.path.join(work, name)
        with open(path, "wb") as f:
            f.write(data)
        # The loader's reason as rqvplay gives it: "rqvplay: PATH: REASON (0x23)".
        _, _, err = c.run("--info", path)
        reason = re.search(re.escape(path) + r": (.*) \(0x[0-9A-F]{2}\)", err)
        if not c.expect(reason is not None, f"rqvplay --info {name} gave no reason: {err.strip()}"):
            continue
        code, _, err = tools.decode(path, [], os.path.join(work, name + ".wav"))
        c.expect(code == 1, f"gst-launch-1.0 of {name}: exit {code}, not 1 (an error, no crash)")
        c.expect(f"rqvdec0: {path}: {reason.group(1)}\n" in err,
                 f"gst-launch-1.0 of {name}: not {reason.group(1)!r}: {err}")
        code, out, err = tools.run("gst-discoverer-1.0", *DISCOVERER, path)
        c.expect(code == 0 and reason.group(1) in out, f"gst-discoverer-1.0 of {name}: {out}{err}")


def check_inspect(c, tools):
    code, out, err = tools.run("gst-inspect-1.0", "rqvdec")
    c.expect(code == 0, f"gst-inspect-1.0 rqvdec: exit {code}: {err.strip()}")
    for prop in ("loops", "fade", "gain", "sound-font"):
        c.expect(re.search(rf"^\s+{prop}\s+:", out, re.M) is not None, f"gst-inspect-1.0 rqvdec: no property {prop}")
    c.expect("audio/x-rqv" in out, "gst-inspect-1.0 rqvdec: its sink does not take audio/x-rqv")
    code, out, _ = tools.run("gst-inspect-1.0", "rqv")
    c.expect(re.search(r"Caps\s+audio/x-rqv", out) and re.search(r"Extensions\s+rqv", out),
             f"gst-inspect-1.0 rqv: the type finder's caps and extension: {out}")


def check_install(c, a, work, extra_env):
    pluginsdir = subprocess.run(["pkg-config", "--variable=pluginsdir", "gstreamer-1.0"], capture_output=True,
                                text=True).stdout.strip()
    gst_prefix = subprocess.run(["pkg-config", "--variable=prefix", "gstreamer-1.0"], capture_output=True,
                                text=True).stdout.strip()
    under = os.path.relpath(pluginsdir, gst_prefix)

    # The component alone: the plugin and nothing else.
    alone = os.path.join(work, "component")
    r = subprocess.run([a.cmake, "--install", a.build_dir, "--prefix", alone, "--component", "gstreamer1.0-rqv"],
                       capture_output=True, text=True)
    c.expect(r.returncode == 0, f"cmake --install --component gstreamer1.0-rqv: {r.stderr}")
    installed = sorted(os.path.relpath(os.path.join(d, f), alone) for d, _, fs in os.walk(alone) for f in fs)
    c.expect(installed == [os.path.join(under, "libgstrqv.so")], f"the component installs {installed}")

    # Everything: the plugin plays with the librqv installed beside it.
    prefix = os.path.join(work, "prefix")
    r = subprocess.run([a.cmake, "--install", a.build_dir, "--prefix", prefix], capture_output=True, text=True)
    if not c.expect(r.returncode == 0, f"cmake --install: {r.stderr}"):
        return
    plugin = os.path.join(prefix, under, "libgstrqv.so")
    ldd = subprocess.run(["ldd", plugin], capture_output=True, text=True, env={"PATH": os.environ["PATH"]}).stdout
    found = re.search(r"librqv\.so\.0 => (\S+)", ldd)
    c.expect(found is not None and os.path.realpath(found.group(1)).startswith(os.path.realpath(prefix)),
             f"the installed plugin finds librqv at {found and found.group(1)}, not under the prefix")
    tools = Tools(os.path.join(prefix, under), work, extra_env)
    tools.env["GST_REGISTRY"] = os.path.join(work, "installed-registry.bin")
    tools.env.pop("LD_LIBRARY_PATH", None)
    song = os.path.join(a.songs, "DEMO01.RQV")
    out = os.path.join(work, "installed.wav")
    code, _, err = tools.decode(song, [], out)
    if c.expect(code == 0, f"the installed plugin: exit {code}: {err.strip()}"):
        built = os.path.join(work, "DEMO01.RQV.gst.wav")
        c.expect(not os.path.exists(built) or samples(out) == samples(built),
                 "the installed plugin renders other samples than the built one")


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--frames":
        print_render_frames(sys.argv[2], sys.argv[3])
        return
    ap = argparse.ArgumentParser()
    for name in ("--rqvplay", "--songs", "--work-dir", "--plugin-dir", "--library", "--cmake", "--build-dir",
                 "--system-plugins"):
        ap.add_argument(name, required=True)
    a = ap.parse_args()
    for tool in ("gst-launch-1.0", "gst-discoverer-1.0", "gst-inspect-1.0"):
        if shutil.which(tool) is None:
            sys.exit(f"check_gstreamer: {tool} not found (gstreamer1.0-tools, gstreamer1.0-plugins-base-apps)")
    os.makedirs(a.work_dir, exist_ok=True)
    work = remove_at_exit(tempfile.mkdtemp(dir=a.work_dir), a.work_dir)
    c = Checker(a.rqvplay, 300)
    extra_env = sanitizer_environment(os.path.join(a.plugin_dir, "libgstrqv.so"), a.system_plugins)
    tools = Tools(a.plugin_dir, work, extra_env)

    check_inspect(c, tools)
    check_renders(c, tools, a, work)
    check_discoverer(c, tools, a)
    check_settings_file(c, tools, a, work)
    check_refused(c, tools, a, work)
    check_install(c, a, work, extra_env)

    print(f"check_gstreamer: {c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


if __name__ == "__main__":
    main()
