#!/usr/bin/env python3
"""The Debian packages as a user meets them, in a fresh Debian 12 root.

The root is made by mmdebstrap from Debian's own packages (nothing of the
build inside) and kept as a tarball under --cache, made again each week or
when what it holds changes; each run unpacks a fresh copy. There the
packages are installed as a user would (apt-get install ./PACKAGE.deb ...),
then: what apt pulled in, rqvplay --version, a render of a demo song, the
man page, the bash completion, the RQV type and its program on the desktop,
GStreamer's tools finding the plugin and describing a song. Then, with a
compiler, librqv-dev: the library's example built through pkg-config
writes the WAV file rqvplay writes. Then the packages are removed and
nothing of them may be left.

Needs root (the root is made, entered with chroot and given /proc).
"""
import argparse
import datetime
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import wave

SUITE = "bookworm"
# What the checks run inside the root, besides the packages under test:
# man for the man page, xdg-utils and what it reads the type with, the
# desktop's MIME and application databases, file(1), GStreamer's tools and
# the elements gst-discoverer-1.0 builds its pipeline of.
TOOLS = ["man-db", "xdg-utils", "libfile-mimeinfo-perl", "desktop-file-utils", "shared-mime-info", "file",
         "gstreamer1.0-tools", "gstreamer1.0-plugins-base", "gstreamer1.0-plugins-base-apps"]
# The packages a user installs, in the order apt gets them, and the one a
# developer adds.
PACKAGES = ["rqvplay", "librqv0", "gstreamer1.0-rqv"]
DEV_PACKAGE = "librqv-dev"
# What building the example needs besides librqv-dev: installed in the
# root for that step only.
COMPILER = ["gcc", "libc6-dev", "pkg-config"]
SOUND_FONTS = {"timgm6mb-soundfont", "fluid-soundfont-gm"}
# What each package depends on that no binary of it names: a sound font
# the synthesizer finds; for the development files, the library of their
# version and what rqv.pc's Requires.private and the static library need.
NOT_FROM_BINARIES = {"rqvplay": SOUND_FONTS, "librqv0": SOUND_FONTS, "gstreamer1.0-rqv": set(),
                     DEV_PACKAGE: {"librqv0", "libfluidsynth-dev"}}
# A song that loops (its duration: the intro, two passes and the fade)
# with a title and a game in the catalogue.
DISCOVERED_SONG = "DEMO02.RQV"
# What a user's install must never pull in.
BUILD_ONLY = re.compile(r".*-dev$|(gcc|g\+\+|cpp|cmake|make|ninja-build|pkgconf|binutils)(-[0-9.]+)?$")
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
       "DEBIAN_FRONTEND": "noninteractive"}

checks = 0
failures = []


def expect(ok, what):
    global checks
    checks += 1
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)
    return ok


def host_sources():
    """The host's Debian sources, so the root uses the same mirror."""
    for path in ["/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"]:
        if os.path.isfile(path) and SUITE in open(path).read():
            return path
    return None


def base_root(cache):
    """The tarball of a fresh root with the tools, made once a week."""
    sources = host_sources()
    key = "\n".join([SUITE, *TOOLS, open(sources).read() if sources else "",
                     datetime.date.today().strftime("%G-%V")])
    tarball = os.path.join(cache, f"root-{hashlib.sha256(key.encode()).hexdigest()[:12]}.tar")
    if os.path.exists(tarball):
        return tarball
    for old in glob.glob(os.path.join(cache, "root-*.tar")):
        os.remove(old)
    started = time.monotonic()
    command = ["mmdebstrap", "--variant=apt", "--format=tar", "--include=" + ",".join(TOOLS), "--skip=cleanup/apt/lists", SUITE,
               tarball + ".part"] + ([sources] if sources else [])
    r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"check_packages: mmdebstrap failed:\n{r.stderr[-3000:]}")
    os.rename(tarball + ".part", tarball)
    print(f"made the Debian {SUITE} root in {time.monotonic() - started:.0f} s", flush=True)
    return tarball


class Root:
    """A fresh root unpacked from the tarball, /proc mounted and apt's
    downloads kept under the cache between runs."""

    def __init__(self, tarball, cache):
        self.path = os.path.join(cache, "root")
        self.archives = os.path.join(cache, "apt-archives")
        self.mounts = []
        self.tarball = tarball

    def __enter__(self):
        self.remove()
        os.makedirs(self.path)
        subprocess.run(["tar", "-xf", self.tarball, "-C", self.path], check=True)
        shutil.copy("/etc/resolv.conf", os.path.join(self.path, "etc", "resolv.conf"))
        os.makedirs(os.path.join(self.archives, "partial"), exist_ok=True)
        self.mount(["-t", "proc", "proc"], "proc")
        self.mount(["--bind", self.archives], "var/cache/apt/archives")
        return self

    def mount(self, how, where):
        target = os.path.join(self.path, where)
        subprocess.run(["mount", *how, target], check=True)
        self.mounts.append(target)

    def remove(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], check=False)
        self.mounts = []
        if os.path.isdir(self.path):
            # A root a run left behind may still have its mounts.
            for target in ("proc", "var/cache/apt/archives"):
                subprocess.run(["umount", "-l", os.path.join(self.path, target)], capture_output=True)
            with open("/proc/self/mounts") as mounts:
                if any(line.split()[1].startswith(self.path + "/") for line in mounts):
                    sys.exit(f"check_packages: something is still mounted under {self.path}")
            shutil.rmtree(self.path)

    def __exit__(self, *_):
        self.remove()

    def run(self, *command, check=False):
        """Exit status, standard output and standard error of a command in the root."""
        r = subprocess.run(["chroot", self.path, "env", "-i", *[f"{k}={v}" for k, v in ENV.items()], *command],
                           capture_output=True, encoding="utf-8", errors="replace", stdin=subprocess.DEVNULL,
                           timeout=600)
        if check and r.returncode != 0:
            sys.exit(f"check_packages: {' '.join(command)} failed in the root:\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
        return r.returncode, r.stdout, r.stderr

    def installed(self):
        return set(self.run("dpkg-query", "-W", "-f", "${Package}\\n", check=True)[1].split())

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))


def needed_libraries(deb):
    """The shared libraries the ELF files of a package name (DT_NEEDED)."""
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
        expect(control_field(deb, "Recommends") == "" and control_field(deb, "Suggests") == "",
               f"{package} recommends and suggests nothing")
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
    else:
        expect(out.strip() == "", f"after removal, no program opens audio/x-rqv: {out.strip()!r}")
        rc, out, _ = root.run("grep", "-rl", "x-rqv", "/usr/share/mime", "/usr/share/applications")
        expect(out.strip() == "", f"after removal, the desktop's databases name no RQV type: {out.split()}")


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
           and fields.get("Version") == version and plugin and loaded == os.path.realpath(root.file(plugin[0])),
           f"gst-inspect-1.0 rqv: the type finder, the plugin's version and file: exit {rc}, {fields}")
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


def check_development(root, deb, version, song, rendered):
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
    expect(f"librqv0 (= {version})" in control_field(deb, "Depends"),
           f"{DEV_PACKAGE} depends on librqv0 of its own version: {control_field(deb, 'Depends')!r}")
    rc, out, err = root.run("pkg-config", "--modversion", "rqv")
    expect(rc == 0 and out.strip() == version, f"pkg-config --modversion rqv: {out.strip()!r} {err.strip()!r}")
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
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("check_packages: needs root (it makes a Debian root and enters it with chroot)")
    started = time.monotonic()
    args.cache = os.path.abspath(args.cache)
    os.makedirs(args.cache, exist_ok=True)
    debs = {}
    for package in [*PACKAGES, DEV_PACKAGE]:
        found = sorted(glob.glob(os.path.join(args.debs, f"{package}_{args.version}_*.deb")))
        if not found:
            sys.exit(f"check_packages: no {package}_{args.version}_*.deb in {args.debs}")
        debs[package] = os.path.abspath(found[-1])

    with Root(base_root(args.cache), args.cache) as root:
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
        discovered, rendered = f"/tmp/songs/{DISCOVERED_SONG}", "/tmp/rqvplay.wav"
        check_gstreamer(root, args.version, discovered, rendered)

        # A developer's: the compiler comes now, after the check that the
        # user's install pulls in nothing of a build.
        installed = list(PACKAGES)
        if check_development(root, debs[DEV_PACKAGE], args.version, discovered, rendered):
            installed.append(DEV_PACKAGE)

        # Removed, the packages leave none of their files, and what apt
        # pulled in for them goes with them.
        listed = {}
        for package in installed:
            listed[package] = root.run("dpkg", "-L", package, check=True)[1].split("\n")
        root.run("apt-get", "purge", "-y", "-q", *installed, check=True)
        for package, paths in listed.items():
            left = [p for p in paths if p and os.path.lexists(root.file(p))
                    and not (os.path.isdir(root.file(p)) and os.listdir(root.file(p)))]
            expect(not left, f"{package} removed leaves none of its {len(paths)} paths: {left}")
        check_desktop(root, song, known=False)
        rc, out, _ = root.run("gst-inspect-1.0", "rqvdec")
        expect(rc != 0, f"after removal, GStreamer has no rqvdec: exit {rc}")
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
