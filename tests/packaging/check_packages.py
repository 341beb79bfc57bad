#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The Debian packages as a user meets them, in a fresh Debian 12 root.

The root is made by mmdebstrap from Debian's own packages (nothing of the
build inside; see debian_root.py). There the packages are installed as a
user would (apt-get install ./PACKAGE.deb ...), then: what apt pulled in,
rqvplay --version, a render of a demo song, the song map of a Japanese
title drawn with a font that has its glyphs, the man page, the bash
completion, the RQV type, its icon and its program on the desktop,
GStreamer's tools finding the plugin and describing a song, Audacious
playing a song with its plugin to its file writer, VLC listing its module
(its plugins cache made anew by VLC's trigger) and writing a song to a WAV
file. Then, with a
compiler, librqv-dev: pkg-config's flags, the library's example built
through pkg-config writes the WAV file rqvplay writes. Then the packages
are removed (no package is left in state config-files) and purged, and
nothing of them may be left, in VLC's plugins cache neither.

Needs root (the root is made, entered with chroot and given /proc).
"""
import argparse
import fnmatch
import glob
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import time
import wave

import debian_root

# What the checks run inside the root, besides the packages under test:
# man for the man page, xdg-utils and what it reads the type with, the
# desktop's MIME and application databases, file(1), GStreamer's tools and
# the elements gst-discoverer-1.0 builds its pipeline of, fontconfig's tools;
# the players whose plugins are checked, as their users already have them
# (in the cached root, so that no run unpacks them again): Audacious with
# its plugins and D-Bus's dbus-run-session, VLC's command line and its
# base plugins.
PLAYERS = ["audacious", "dbus-daemon", "vlc-bin", "vlc-plugin-base"]
TOOLS = ["fontconfig", "man-db", "xdg-utils", "libfile-mimeinfo-perl", "desktop-file-utils", "shared-mime-info", "file",
         "gstreamer1.0-tools", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-base-apps", *PLAYERS]
# The packages a user installs, in the order apt gets them, and the one a
# developer adds.
PACKAGES = ["rqvplay", "librqv0", "gstreamer1.0-rqv", "audacious-plugin-rqv", "vlc-plugin-rqv"]
DEV_PACKAGE = "librqv-dev"
# What building the example needs besides librqv-dev: installed in the
# root for that step only.
COMPILER = ["gcc", "libc6-dev", "pkg-config"]
# libfluidsynth-dev's first choice of JACK's files is JACK 1's, which would
# replace the JACK 2 library of the players' root: named, the other choice
# is taken, as a developer on such a machine takes it.
COMPILER += ["libjack-jackd2-dev"]
SOUND_FONTS = {"timgm6mb-soundfont", "fluid-soundfont-gm"}
# What each package depends on that no binary of it names: a sound font
# the synthesizer finds; for the development files, the library of their
# version and what rqv.pc's Requires.private and the static library need.
# The CMake package finds FluidSynth through pkg-config. The plugins: the
# player they are loaded by; for VLC's module, the base plugins' raw-audio
# decoder (araw) that plays its samples and the plugin ABI it was built for
# (VLC_ABI).
VLC_ABI = "vlc-plugin-abi-*"
NOT_FROM_BINARIES = {"rqvplay": SOUND_FONTS, "librqv0": SOUND_FONTS, "gstreamer1.0-rqv": set(),
                     "audacious-plugin-rqv": {"audacious"}, "vlc-plugin-rqv": {"vlc-plugin-base", VLC_ABI},
                     DEV_PACKAGE: {"librqv0", "libfluidsynth-dev", "pkgconf"}}
# The user the players run as (nobody: VLC refuses root).
PLAYER_USER = "65534"
# VLC's plugins cache, made by the trigger of VLC's libvlc-bin.
VLC_CACHE = "/usr/lib/*/vlc/plugins/plugins.dat"
VLC_MODULE = "demux/librqv_plugin.so"
# What rqvplay recommends: a font with the Japanese glyphs of the
# catalogue's titles, which its song map draws.
RECOMMENDS = {"rqvplay": "fonts-ipafont-gothic | fonts-noto-cjk"}
# A song whose catalogue title is Japanese.
JAPANESE_SONG = "DEMO03.RQV"
# What a package's control archive may hold: no maintainer scripts, the
# library's ldconfig trigger does their work.
CONTROL_MEMBERS = {"control", "md5sums", "shlibs", "symbols", "triggers"}
# A song that loops (its duration: the intro, two passes and the fade)
# with a title and a game in the catalogue.
DISCOVERED_SONG = "DEMO02.RQV"
# What a user's install must never pull in.
BUILD_ONLY = re.compile(r".*-dev$|(gcc|g\+\+|cpp|cmake|make|ninja-build|pkgconf|binutils)(-[0-9.]+)?$")
checks = 0
failures = []


def expect(ok, what):
    global checks
    checks += 1
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def base_root(cache):
    """The tarball of a fresh root with the tools, made once a week."""
    return debian_root.tarball(cache, "root", "\n".join(TOOLS),
                               ["--variant=apt", "--include=" + ",".join(TOOLS), "--skip=cleanup/apt/lists"])


def needed_libraries(deb):
    """The shared libraries the ELF files of a package name (DT_NEEDED);
    each ELF file checked for what dh_strip and the build leave out: the
    compiler's .comment notes and a run path."""
    unpacked = deb + ".unpacked"
    shutil.rmtree(unpacked, ignore_errors=True)
    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    names = set()
    for folder, _, files in os.walk(unpacked):
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):  # the SONAME's and the .so link: the library's own file is read
                continue
            with open(path, "rb") as f:
                if f.read(4) != b"\x7fELF":
                    continue
            dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
            names.update(re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic))
            inside = os.path.relpath(path, unpacked)
            expect(not re.search(r"\((RPATH|RUNPATH)\)", dynamic), f"{inside} has no run path")
            sections = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True).stdout
            expect(" .comment " not in sections, f"{inside} has no .comment section")
    shutil.rmtree(unpacked)
    return names


def control_field(deb, field):
    return subprocess.run(["dpkg-deb", "-f", deb, field], capture_output=True, text=True, check=True).stdout.strip()


def check_pulled_in(before, after, packages):
    """What apt pulled in besides the packages: nothing of a build."""
    pulled = sorted(after - before - set(packages))
    print(f"apt pulled in {len(pulled)} packages: {' '.join(pulled)}", flush=True)
    expect(not [p for p in pulled if BUILD_ONLY.fullmatch(p)],
           f"nothing of a build is pulled in: {[p for p in pulled if BUILD_ONLY.fullmatch(p)]}")


def check_dependencies(root, debs):
    """Each package's Depends are the packages of the libraries its
    binaries name, and what NOT_FROM_BINARIES says; nothing recommended."""
    for package, deb in debs.items():
        expect(control_field(deb, "Recommends") == RECOMMENDS.get(package, "") and control_field(deb, "Suggests") == "",
               f"{package} recommends {RECOMMENDS.get(package, 'nothing')!r} and suggests nothing: "
               f"{control_field(deb, 'Recommends')!r}")
        members = set(subprocess.run(["sh", "-c", f"dpkg-deb --ctrl-tarfile '{deb}' | tar -t"], capture_output=True,
                                     text=True, check=True).stdout.replace("./", "").split()) - {""}
        expect(members <= CONTROL_MEMBERS, f"{package} has no maintainer scripts: {sorted(members - CONTROL_MEMBERS)}")
        depends = {alternative.split()[0] for item in control_field(deb, "Depends").split(",") if item.strip()
                   for alternative in item.split("|")}
        owners = set()
        cache = root.run("ldconfig", "-p", check=True)[1]
        for soname in needed_libraries(deb):
            found = re.search(rf"^\s*{re.escape(soname)} \(.*\) => (\S+)$", cache, re.M)
            if not expect(found is not None, f"{package}: {soname} is in the root"):
                continue
            rc, owner, _ = root.run("dpkg-query", "-S", found.group(1))
            if rc != 0:  # the library's path through a link of the usr merge
                rc, owner, _ = root.run("dpkg-query", "-S", os.path.realpath(root.file(found.group(1)))[len(root.path):])
            owners.add(owner.split(":")[0])
        extra = NOT_FROM_BINARIES[package]
        if VLC_ABI in extra:
            abi = {d for d in depends if fnmatch.fnmatch(d, VLC_ABI)}
            provided = root.run("dpkg-query", "-W", "-f", "${Provides}", "libvlccore9")[1]
            expect(len(abi) == 1 and abi <= {p.split()[0] for p in provided.split(",") if p.strip()},
                   f"{package} depends on the VLC plugin ABI libvlccore9 provides: {sorted(abi)}, {provided!r}")
            extra = (extra - {VLC_ABI}) | abi
        expect(depends - extra == owners,
               f"{package} depends on exactly the packages of its libraries: "
               f"more {sorted(depends - extra - owners)}, fewer {sorted(owners - depends)}")
        if extra == SOUND_FONTS:
            expect(bool(depends & SOUND_FONTS), f"{package} depends on a General MIDI sound font")
        elif extra:
            expect(extra <= depends, f"{package} depends on {sorted(extra)}: {sorted(depends)}")


def check_rqvplay(root, version, song):
    rc, out, err = root.run("rqvplay", "--version")
    expect(rc == 0 and out.splitlines()[:1] == [f"rqvplay {version}"], f"rqvplay --version: {rc} {out!r} {err!r}")
    rc, out, err = root.run("rqvplay", "--render", "/tmp/out.flac", song)
    rendered = root.file("/tmp/out.flac")
    head, size = b"", 0
    if os.path.isfile(rendered):
        with open(rendered, "rb") as f:
            head = f.read(4)
        size = os.path.getsize(rendered)
    expect(rc == 0 and head == b"fLaC" and size > 100_000,
           f"rqvplay --render out.flac {song}: exit {rc}, {size} bytes, {err.strip()[:300]!r}")
    rc, out, _ = root.run("man", "-w", "rqvplay")
    expect(rc == 0 and out.strip() == "/usr/share/man/man1/rqvplay.1.gz", f"man -w rqvplay: {out.strip()!r}")
    rc, out, _ = root.run("bash", "-c", "source /usr/share/bash-completion/completions/rqvplay && complete -p rqvplay")
    expect(rc == 0 and "_rqvplay" in out, f"the bash completion completes rqvplay: {out.strip()!r}")


def check_desktop(root, song, known):
    """The RQV type by its name and by its magic, its description and its
    program; or, after removal, none of these."""
    renamed = "/tmp/song-without-extension"
    shutil.copy(root.file(song), root.file(renamed))
    for path in (song, renamed):
        rc, out, _ = root.run("xdg-mime", "query", "filetype", path)
        if known:
            expect(rc == 0 and out.strip() == "audio/x-rqv", f"xdg-mime query filetype {path}: {out.strip()!r}")
        else:
            expect(out.strip() != "audio/x-rqv", f"after removal, {path} is no longer audio/x-rqv")
    rc, out, _ = root.run("mimetype", "--describe", "--brief", song)
    if known:
        expect(out.strip() == "RQV song", f"the type is named: {out.strip()!r}")
    rc, out, _ = root.run("xdg-mime", "query", "default", "audio/x-rqv")
    if known:
        expect(out.strip() == "rqvplay.desktop", f"xdg-mime query default audio/x-rqv: {out.strip()!r}")
        rc, out, _ = root.run("desktop-file-validate", "/usr/share/applications/rqvplay.desktop")
        expect(rc == 0 and out.strip() == "", f"desktop-file-validate: {out.strip()!r}")
        entry = open(root.file("/usr/share/applications/rqvplay.desktop"), encoding="utf-8").read()
        icon = re.search(r"^Icon=(.+)$", entry, re.M)
        expect(icon and os.path.isfile(root.file(f"/usr/share/icons/hicolor/scalable/apps/{icon.group(1)}.svg")),
               f"the desktop entry's icon is installed: {icon and icon.group(1)}")
        expect(re.search(r"^Name\[ja\]=\S", entry, re.M) and re.search(r"^Comment\[ja\]=\S", entry, re.M),
               "the desktop entry has its Japanese name and comment")
        # The desktop's database as its trigger wrote it.
        kind = root.file("/usr/share/mime/audio/x-rqv.xml")
        described = open(kind, encoding="utf-8").read() if os.path.isfile(kind) else ""
        expect(re.search(r'<comment xml:lang="ja">[^<]+</comment>', described) is not None
               and os.path.isfile(root.file("/usr/share/icons/hicolor/scalable/mimetypes/audio-x-rqv.svg")),
               f"the RQV type has a Japanese comment and its icon: {described[:300]!r}")
    else:
        expect(out.strip() == "", f"after removal, no program opens audio/x-rqv: {out.strip()!r}")
        rc, out, _ = root.run("grep", "-rl", "x-rqv", "/usr/share/mime", "/usr/share/applications")
        expect(out.strip() == "", f"after removal, the desktop's databases name no RQV type: {out.split()}")


def check_map_glyphs(root, song):
    """The song map of a song whose catalogue title is Japanese names, for
    the title, a font fontconfig finds that has a glyph of each of its
    characters (no missing-glyph boxes)."""
    facts = json.loads(root.run("rqvplay", "--info", song, "--json", check=True)[1])
    title = facts.get("title") or ""
    if not expect(any(ord(c) > 0x3000 for c in title), f"{song}'s title is Japanese: {title!r}"):
        return
    rc, _, err = root.run("rqvplay", "--map", song, "/tmp/map.svg")
    svg = open(root.file("/tmp/map.svg"), encoding="utf-8").read() if rc == 0 else ""
    family = re.search(r'<text[^>]* font-family="([^",]+)[^>]*>[^<]*' + re.escape(title), svg)
    if not expect(family is not None, f"rqvplay --map {song} map.svg: exit {rc}, the title drawn; {err.strip()[:300]!r}"):
        return
    rc, path, _ = root.run("fc-match", "-f", "%{file}", family.group(1))
    rc, charset, _ = root.run("fc-query", "-f", "%{charset}", path.strip())
    covered = []
    for part in charset.split():
        first, _, last = part.partition("-")
        covered.append((int(first, 16), int(last or first, 16)))
    missing = [c for c in title if not any(a <= ord(c) <= b for a, b in covered)]
    expect(rc == 0 and covered and not missing,
           f"the map draws {title!r} in {family.group(1)!r} ({path.strip()}), which has all its glyphs: "
           f"missing {missing}")
    rc, out, err = root.run("rqvplay", "--map", song, "/tmp/map.png")
    expect(rc == 0 and open(root.file("/tmp/map.png"), "rb").read(8) == b"\x89PNG\r\n\x1a\n",
           f"rqvplay --map {song} map.png: exit {rc} {err.strip()[:300]!r}")


def clock_time(frames, rate):
    """frames as GStreamer prints a time: H:MM:SS.nnnnnnnnn, rounded down."""
    ns = frames * 1_000_000_000 // rate
    return f"{ns // 3_600_000_000_000}:{ns // 60_000_000_000 % 60:02}:{ns // 1_000_000_000 % 60:02}.{ns % 1_000_000_000:09}"


def check_gstreamer(root, version, song, rendered):
    """GStreamer's own tools find the installed plugin, its decoder and its
    type finder; gst-discoverer-1.0 gives the song's duration, that of
    rqvplay's rendering with the same (default) settings, and the
    catalogue's title and game as its tags."""
    plugin = [p for p in root.run("dpkg", "-L", "gstreamer1.0-rqv", check=True)[1].split("\n")
              if p.endswith("/libgstrqv.so")]
    expect(len(plugin) == 1 and re.fullmatch(r"/usr/lib/[^/]+-linux-gnu/gstreamer-1\.0/libgstrqv\.so", plugin[0]),
           f"the plugin is in GStreamer's own folder: {plugin}")
    rc, out, err = root.run("gst-inspect-1.0", "rqvdec")
    expect(rc == 0 and re.search(r"SINK template: 'sink'\s+Availability: Always\s+Capabilities:\s+audio/x-rqv", out)
           is not None, f"gst-inspect-1.0 rqvdec: exit {rc}, {out[:1500]!r} {err.strip()[:300]!r}")
    rc, out, err = root.run("gst-inspect-1.0", "rqv")
    fields = dict(re.findall(r"^  (\S[^\n]*?)\s{2,}(\S.*)$", out, re.M))
    # GStreamer may name the file through a link of the usr merge (/lib).
    loaded = os.path.realpath(root.file(fields.get("Filename", "?")))
    expect(rc == 0 and fields.get("Caps") == "audio/x-rqv" and fields.get("Extensions") == "rqv"
           and fields.get("Version") == version and fields.get("License") == "BSD" and plugin and loaded == os.path.realpath(root.file(plugin[0])),
           f"gst-inspect-1.0 rqv: the type finder, the plugin's version, licence and file: exit {rc}, {fields}")
    rc, out, err = root.run("rqvplay", "--render", rendered, song)
    if not expect(rc == 0, f"rqvplay --render {rendered} {song}: exit {rc}, {err.strip()[:300]!r}"):
        return
    with wave.open(root.file(rendered)) as w:
        frames, rate = w.getnframes(), w.getframerate()
    rc, out, err = root.run("gst-discoverer-1.0", "-t", "120", "-v", song)
    duration = re.search(r"^\s*Duration: (\S+)$", out, re.M)
    expect(rc == 0 and duration is not None and duration.group(1) == clock_time(frames, rate),
           f"gst-discoverer-1.0 {song}: exit {rc}, duration {duration and duration.group(1)}, "
           f"rqvplay's rendering {clock_time(frames, rate)}; {err.strip()[:300]!r}")
    facts = json.loads(root.run("rqvplay", "--info", song, "--json", check=True)[1])
    # The first "Tags:" block, the stream's as a whole.
    block = re.search(r"^\s*Tags:\s*\n((?:\s{4,}\S.*\n)+)", out, re.M)
    tags = dict(re.findall(r"^\s*([^:\n]+): (.*)$", block.group(1), re.M)) if block else {}
    for tag, fact in (("title", "title"), ("album", "game")):
        expect(facts.get(fact) and tags.get(tag) == facts[fact],
               f"gst-discoverer-1.0: tag {tag} {tags.get(tag)!r}, the catalogue's {fact} {facts.get(fact)!r}")


def as_player(root, script, env=None):
    """A shell script in the root as PLAYER_USER, its home /tmp/player."""
    root.run("rm", "-rf", "/tmp/player", check=True)
    os.makedirs(root.file("/tmp/player"))
    os.chown(root.file("/tmp/player"), int(PLAYER_USER), int(PLAYER_USER))
    return root.run("setpriv", f"--reuid={PLAYER_USER}", f"--regid={PLAYER_USER}", "--clear-groups", "--",
                    "sh", "-c", script, env={"HOME": "/tmp/player", **(env or {})}, timeout=120)


def check_audacious(root, song, rendered):
    """Audacious, headless, finds the plugin in its own folder and plays a
    song with it to its file writer: the samples of rqvplay's rendering
    with the same (default) settings."""
    plugin = [p for p in root.run("dpkg", "-L", "audacious-plugin-rqv", check=True)[1].split("\n")
              if p.endswith(".so")]
    if not os.path.isfile(root.file(rendered)):
        return
    writer = glob.glob(root.file("/usr/lib/*/audacious/Output/filewriter.so"))
    if not expect(len(plugin) == 1 and re.fullmatch(r"/usr/lib/[^/]+-linux-gnu/audacious/Input/rqv\.so", plugin[0])
                  and len(writer) == 1, f"the plugin is in Audacious' Input folder: {plugin}; file writer "
                  f"{[w[len(root.path):] for w in writer]}"):
        return
    # The file writer as the output (the lowest of priorities: never chosen
    # by itself), 16-bit WAV files into a folder of their own.
    script = ("mkdir -p ~/.config/audacious ~/out && "
              f"printf 'format 11\\noutput {writer[0][len(root.path):]}\\nstamp 0\\nenabled 1\\n' "
              ">~/.config/audacious/plugin-registry && "
              "printf '[audacious]\\noutput_bit_depth=16\\n[filewriter]\\nfile_path=file:///tmp/player/out\\n"
              "fileext=0\\nfilenamefromtags=FALSE\\n' >~/.config/audacious/config && "
              f"dbus-run-session -- audacious --headless -q '{song}'")
    rc, out, err = as_player(root, script)
    written = glob.glob(root.file("/tmp/player/out/*"))
    if not expect(rc == 0 and len(written) == 1, f"audacious --headless -q {song}: exit {rc}, wrote "
                  f"{[os.path.basename(w) for w in written]}; {(out + err).strip()[-600:]!r}"):
        return
    with wave.open(written[0]) as ours, wave.open(root.file(rendered)) as theirs:
        same_format = ours.getparams()[:3] == theirs.getparams()[:3] == (2, 2, 44100)
        same = ours.readframes(ours.getnframes()) == theirs.readframes(theirs.getnframes())
    expect(same_format and same, f"Audacious played {song} as rqvplay renders it: format {same_format}, samples {same}")


def check_vlc(root, song, rendered, installed):
    """VLC's plugins cache (made by VLC's own trigger) names the module, or
    after removal no longer; installed, `cvlc --list-verbose` lists it as a
    demux and VLC writes a song to a WAV file as long as rqvplay's
    rendering with the same (default) settings."""
    caches = glob.glob(root.file(VLC_CACHE))
    cached = len(caches) == 1 and VLC_MODULE.encode() in open(caches[0], "rb").read()
    if not installed:
        expect(len(caches) <= 1 and not cached, f"after removal, VLC's plugins cache no longer names {VLC_MODULE}")
        return
    expect(cached, f"VLC's plugins cache {[c[len(root.path):] for c in caches]} names {VLC_MODULE}")
    if not os.path.isfile(root.file(rendered)):
        return
    rc, out, err = as_player(root, "cvlc --list-verbose")
    listed = re.search(r"^  rqv +RQV songs.*\n(?:   s .*\n)*   c demux \(\d+\)$", out, re.M)
    expect(rc == 0 and listed is not None, f"cvlc --list-verbose lists the rqv demux: exit {rc}, "
           f"{listed and listed.group(0)!r} {err.strip()[-300:]!r}")
    sout = "#std{access=file,mux=wav,dst=/tmp/player/vlc.wav}"
    rc, out, err = as_player(root, f"cvlc --play-and-exit '{song}' --sout '{sout}'",
                             env={"DBUS_SESSION_BUS_ADDRESS": "disabled:"})
    wrote = root.file("/tmp/player/vlc.wav")
    data = open(wrote, "rb").read() if os.path.isfile(wrote) else b""
    with wave.open(root.file(rendered)) as theirs:
        frames = theirs.getnframes()
    at = data.find(b"data")
    # Float stereo at 44.1 kHz: 8 bytes a frame.
    form = struct.unpack("<HHI", data[20:28]) if len(data) >= 28 else None
    size = struct.unpack("<I", data[at + 4:at + 8])[0] if at >= 0 else 0
    expect(rc == 0 and form == (3, 2, 44100) and size == 8 * frames,
           f"cvlc {song} --sout wav: exit {rc}, format {form}, {size // 8} frames, rqvplay's {frames}; "
           f"{err.strip()[-300:]!r}")


def check_development(root, deb, version, debian_version, song, rendered):
    """librqv-dev with a compiler: the example it ships builds through
    pkg-config and writes, byte for byte, the WAV file rqvplay wrote of the
    song with the same settings."""
    rc, out, err = root.run("apt-get", "install", "-y", "-q", "--no-install-recommends",
                            f"./tmp/debs/{os.path.basename(deb)}", *COMPILER)
    if not expect(rc == 0, f"apt-get install ./{os.path.basename(deb)} {' '.join(COMPILER)}"):
        print(out[-3000:], err[-3000:])
        return False
    # Taken back by autoremove with what came for them.
    root.run("apt-mark", "auto", *COMPILER, check=True)
    check_dependencies(root, {DEV_PACKAGE: deb})
    expect(f"librqv0 (= {debian_version})" in control_field(deb, "Depends"),
           f"{DEV_PACKAGE} depends on librqv0 of its own version: {control_field(deb, 'Depends')!r}")
    rc, out, err = root.run("pkg-config", "--modversion", "rqv")
    expect(rc == 0 and out.strip() == version, f"pkg-config --modversion rqv: {out.strip()!r} {err.strip()!r}")
    # rqv.h needs nothing but the C library, and its folder is the system's.
    for query, want in ((["--cflags"], ""), (["--libs"], "-lrqv"),
                        (["--static", "--libs"], "-lrqv -lfluidsynth -lstdc++ -lm -pthread")):
        rc, out, err = root.run("pkg-config", *query, "rqv")
        expect(rc == 0 and out.strip() == want, f"pkg-config {' '.join(query)} rqv: {out.strip()!r} (wanted {want!r})")
    configs = glob.glob(root.file("/usr/lib/*/cmake/rqv/rqvConfig.cmake"))
    text = open(configs[0]).read() if len(configs) == 1 else ""
    expect(text and not re.search(r"@\w+@|\bif\((ON|OFF|TRUE|FALSE|1|0)\)", text),
           f"the CMake package's rqvConfig.cmake has nothing left of its configuring: {configs} {text[:400]!r}")
    example = f"/usr/share/doc/{DEV_PACKAGE}/examples/render_wav.c"
    line = f"cc -std=c99 -Wall -Wextra -Werror {example} -o /tmp/render_wav $(pkg-config --cflags --libs rqv)"
    rc, out, err = root.run("sh", "-c", line)
    if not expect(rc == 0, f"{line}: exit {rc}, {err.strip()[:2000]!r}"):
        return True
    rc, out, err = root.run("/tmp/render_wav", song, "/tmp/example.wav")
    same = False
    if rc == 0 and os.path.isfile(root.file("/tmp/example.wav")):
        with open(root.file("/tmp/example.wav"), "rb") as ours, open(root.file(rendered), "rb") as theirs:
            same = ours.read() == theirs.read()
    expect(same, f"render_wav {song} writes rqvplay's WAV file: exit {rc}, {err.strip()[:300]!r}")
    return True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--debs", required=True, help="the folder of the .deb files")
    parser.add_argument("--songs", required=True)
    parser.add_argument("--cache", required=True, help="where the root's tarball and apt's downloads are kept")
    parser.add_argument("--version", required=True, help="the project's version, rqvplay --version's")
    parser.add_argument("--debian-version", required=True, help="the packages' version, with the Debian revision")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("check_packages: needs root (it makes a Debian root and enters it with chroot)")
    started = time.monotonic()
    args.cache = os.path.abspath(args.cache)
    os.makedirs(args.cache, exist_ok=True)
    debs = {}
    for package in [*PACKAGES, DEV_PACKAGE]:
        found = sorted(glob.glob(os.path.join(args.debs, f"{package}_{args.debian_version}_*.deb")))
        if not found:
            sys.exit(f"check_packages: no {package}_{args.debian_version}_*.deb in {args.debs}")
        debs[package] = os.path.abspath(found[-1])

    with debian_root.Root(base_root(args.cache), args.cache, os.path.join(args.cache, "root")) as root:
        os.makedirs(root.file("/tmp/debs"))
        for deb in debs.values():
            shutil.copy(deb, root.file("/tmp/debs"))
        shutil.copytree(args.songs, root.file("/tmp/songs"))
        song = "/tmp/songs/DEMO01.RQV"
        root.run("apt-get", "update", "-q", check=True)
        before = root.installed()
        expect(not before & set(debs), "the fresh root holds none of the packages")

        # As the user installs them: recommended packages too.
        user = {package: debs[package] for package in PACKAGES}
        rc, out, err = root.run("apt-get", "install", "-y", "-q",
                                *[f"./tmp/debs/{os.path.basename(d)}" for d in user.values()])
        if not expect(rc == 0, "apt-get install ./" + " ./".join(os.path.basename(d) for d in user.values())):
            print(out[-3000:], err[-3000:])
            return 1
        check_pulled_in(before, root.installed(), PACKAGES)
        check_dependencies(root, user)
        check_rqvplay(root, args.version, song)
        check_desktop(root, song, known=True)
        check_map_glyphs(root, f"/tmp/songs/{JAPANESE_SONG}")
        discovered, rendered = f"/tmp/songs/{DISCOVERED_SONG}", "/tmp/rqvplay.wav"
        check_gstreamer(root, args.version, discovered, rendered)
        check_audacious(root, discovered, rendered)
        check_vlc(root, discovered, rendered, installed=True)

        # A developer's: the compiler comes now, after the check that the
        # user's install pulls in nothing of a build.
        installed = list(PACKAGES)
        if check_development(root, debs[DEV_PACKAGE], args.version, args.debian_version, discovered, rendered):
            installed.append(DEV_PACKAGE)

        # Removed, the packages leave none of their files, and what apt
        # pulled in for them goes with them.
        listed = {}
        for package in installed:
            listed[package] = root.run("dpkg", "-L", package, check=True)[1].split("\n")
        # Removed (not purged), none is kept as config-files: nothing of
        # them to purge, no maintainer script.
        root.run("apt-get", "remove", "-y", "-q", *installed, check=True)
        states = root.run("dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package}\\n", check=True)[1]
        kept = [line for line in states.splitlines() if line.split()[-1] in installed and not line.startswith("un")]
        expect(not kept, f"apt-get remove leaves no package in state rc: {kept}")
        root.run("dpkg", "--purge", *installed, check=True)
        for package, paths in listed.items():
            # A folder left may be another package's too (hicolor-icon-theme's).
            left = [p for p in paths if p and os.path.lexists(root.file(p))
                    and not (os.path.isdir(root.file(p)) and (os.listdir(root.file(p))
                                                             or root.run("dpkg-query", "-S", p)[0] == 0))]
            expect(not left, f"{package} removed leaves none of its {len(paths)} paths: {left}")
        check_desktop(root, song, known=False)
        rc, out, _ = root.run("gst-inspect-1.0", "rqvdec")
        expect(rc != 0, f"after removal, GStreamer has no rqvdec: exit {rc}")
        check_vlc(root, discovered, rendered, installed=False)
        root.run("apt-get", "autoremove", "--purge", "-y", "-q", check=True)
        rest = root.installed()
        # apt keeps what a package of the fresh root recommends (the
        # development files bring libglib2.0-data, which libglib2.0-0
        # recommends): left, it must be only that.
        left, recommended = rest - before, set()
        if left:
            simulated = root.run("apt-get", "-s", "-o", "APT::AutoRemove::RecommendsImportant=false", "autoremove",
                                 check=True)[1]
            recommended = left & set(re.findall(r"^Remv (\S+)", simulated, re.M))
        expect(before <= rest and left == recommended,
               f"what was pulled in goes with them: left {sorted(left - recommended)}, gone {sorted(before - rest)}; "
               f"kept as recommended by the root's packages: {sorted(recommended)}")

    print(f"the package check took {time.monotonic() - started:.0f} s")
    print(f"{checks - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
