#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""librqv as a program outside the project uses it: `cmake --install` into a
fresh prefix; the shared library's SONAME and its exports (only rqv_
symbols); the example built with `cc $(pkg-config --cflags --libs rqv)`,
statically with `pkg-config --static`, and through `find_package(rqv)`; its
WAV files against `rqvplay --render` of the same song with the same
settings, byte for byte. Then, through the installed shared library itself
(ctypes), what it tells against `rqvplay --info --json`, its event listing
against `--events` and its MIDI file against `--export-smf`.
"""
import argparse
import ctypes
import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

from checker import Checker, remove_at_exit, write_rqv

SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"

# Settings as rqvplay's options and as the example's: the defaults, a cut
# (no fade: a 20 ms one), another gain and rate.
SETTINGS = [
    [],
    ["--loops", "1", "--fade", "0"],
    ["--loops", "3", "--fade", "2.5", "--gain", "0.5", "--rate", "22050"],
    ["--rate", "48000", "--gain", "1.5"],
]


class Info(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_uint32), ("size", ctypes.c_uint32), ("crc32", ctypes.c_uint32), ("timebase", ctypes.c_uint32),
                ("total_ms", ctypes.c_uint32), ("blocks", ctypes.c_uint32), ("loops", ctypes.c_int32),
                ("loop_start_us", ctypes.c_uint64), ("loop_length_us", ctypes.c_uint64),
                ("game", ctypes.c_char_p), ("title", ctypes.c_char_p), ("type", ctypes.c_char_p)]


def text(value):
    return None if value is None else value.decode("utf-8")


class Library:
    """The installed shared library, called as a C program calls it."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        lib = self.lib
        lib.rqv_open_file.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.POINTER(ctypes.c_void_p)]
        lib.rqv_close.argtypes = [ctypes.c_void_p]
        lib.rqv_free.argtypes = [ctypes.c_void_p]
        lib.rqv_get_info.argtypes = [ctypes.c_void_p, ctypes.POINTER(Info)]
        lib.rqv_get_events_text.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.POINTER(ctypes.c_void_p),
                                            ctypes.POINTER(ctypes.c_size_t)]
        lib.rqv_export_midi.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.POINTER(ctypes.c_void_p),
                                        ctypes.POINTER(ctypes.c_size_t)]
        lib.rqv_version_string.restype = ctypes.c_char_p

    def open(self, path):
        song, message = ctypes.c_void_p(), ctypes.c_void_p()
        code = self.lib.rqv_open_file(path.encode(), ctypes.byref(song), ctypes.byref(message))
        why = ctypes.string_at(message.value).decode() if message.value else None
        self.lib.rqv_free(message)
        return code, song, why

    def facts(self, song, path):
        """What --info --json tells, from rqv_get_info."""
        i = Info(struct_size=ctypes.sizeof(Info))
        assert self.lib.rqv_get_info(song, ctypes.byref(i)) == 0
        loops = bool(i.loops)
        return {"path": path, "size": i.size, "crc32": f"{i.crc32:08X}", "timebase": i.timebase,
                "totalMs": i.total_ms, "blocks": i.blocks, "loops": loops,
                "loopStartMs": i.loop_start_us // 1000 if loops else None,
                "loopLengthMs": i.loop_length_us // 1000 if loops else None,
                "game": text(i.game), "title": text(i.title), "type": text(i.type)}

    def memory(self, call, song, limit):
        data, size = ctypes.c_void_p(), ctypes.c_size_t()
        code = call(song, limit, ctypes.byref(data), ctypes.byref(size))
        got = ctypes.string_at(data.value, size.value) if code == 0 and data.value else b""
        self.lib.rqv_free(data)
        return code, got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--source-dir", required=True)
    ap.add_argument("--rqvplay", required=True)
    ap.add_argument("--work-dir", required=True)
    ap.add_argument("--version", required=True)
    # A sanitizer build: the example is built with the library's flags, and
    # the library is not loaded into this interpreter.
    ap.add_argument("--cflags", default="")
    a = ap.parse_args()
    shutil.rmtree(remove_at_exit(a.work_dir), ignore_errors=True)
    os.makedirs(a.work_dir)
    c = Checker(a.rqvplay, 600)
    sanitized = "-fsanitize" in a.cflags

    prefix = os.path.join(a.work_dir, "prefix")
    r = subprocess.run([a.cmake, "--install", a.build_dir, "--prefix", prefix], capture_output=True, text=True)
    if not c.expect(r.returncode == 0, f"cmake --install: {r.stderr.strip()}"):
        return 1
    found = glob.glob(os.path.join(prefix, "lib*", "**", "librqv.so"), recursive=True)
    pc = glob.glob(os.path.join(prefix, "lib*", "**", "pkgconfig", "rqv.pc"), recursive=True)
    header = os.path.join(prefix, "include", "rqv", "rqv.h")
    if not c.expect(len(found) == 1 and len(pc) == 1 and os.path.isfile(header),
                    f"installed: library {found}, rqv.pc {pc}, header {os.path.isfile(header)}"):
        return 1
    libdir = os.path.dirname(found[0])
    c.expect(os.path.isfile(os.path.join(libdir, "librqv.a")), "librqv.a is not installed")
    c.expect(os.path.isfile(os.path.join(libdir, "cmake", "rqv", "rqvConfig.cmake")), "no CMake package")
    # The suppressions for embedders' own valgrind and ThreadSanitizer runs.
    for supp in ("valgrind.supp", "tsan.supp"):
        c.expect(os.path.isfile(os.path.join(prefix, "share", "rqv", supp)), f"share/rqv/{supp} is not installed")

    # The shared library: its SONAME and nothing exported but rqv_, each
    # of the version node RQV_0.
    real = os.path.realpath(found[0])
    c.expect(os.path.basename(real) == f"librqv.so.{a.version}", f"the library is {os.path.basename(real)}")
    dynamic = subprocess.run(["readelf", "-d", real], capture_output=True, text=True).stdout
    c.expect("Library soname: [librqv.so.0]" in dynamic, "the SONAME is not librqv.so.0")
    nm = subprocess.run(["nm", "-D", "--defined-only", real], capture_output=True, text=True)
    symbols = [line.split()[-1] for line in nm.stdout.splitlines() if line.strip()]
    # The node itself is an absolute symbol of its own name.
    symbols = [name for name in symbols if name != "RQV_0"]
    exported = {name.split("@")[0] for name in symbols}
    unversioned = [name for name in symbols if not name.endswith("@@RQV_0")]
    c.expect(not unversioned, f"symbols not of version RQV_0: {unversioned[:10]}")
    with open(header) as f:
        declared = set(re.findall(r"RQV_API [^;(]*?\b(rqv_\w+)\(", f.read()))
    c.expect(nm.returncode == 0 and len(declared) > 15, f"nm -D: {nm.stderr.strip()}; {len(declared)} declared")
    c.expect(exported == declared, f"exported and not declared: {sorted(exported - declared)[:10]}; "
                                   f"declared and not exported: {sorted(declared - exported)}")
    # The static archive: its globals are the same functions (and the C++
    # runtime's unique inline statics, "u", which every program shares).
    nm = subprocess.run(["nm", "-g", "--defined-only", os.path.join(libdir, "librqv.a")], capture_output=True,
                        text=True)
    archived = {line.split()[-1] for line in nm.stdout.splitlines() if len(line.split()) == 3
                and line.split()[1] != "u"}
    c.expect(nm.returncode == 0 and archived == declared,
             f"librqv.a's globals not declared: {sorted(archived - declared)[:10]}; "
             f"declared and not in it: {sorted(declared - archived)}")

    env = dict(os.environ, PKG_CONFIG_PATH=os.path.dirname(pc[0]), LD_LIBRARY_PATH=libdir)
    # rqv.pc names the configured prefix, not the one installed to here.
    pkg_config = f"pkg-config --define-variable=prefix={shlex.quote(prefix)}"
    pkg = subprocess.run(["pkg-config", "--modversion", "rqv"], capture_output=True, text=True, env=env)
    c.expect(pkg.stdout.strip() == a.version, f"pkg-config --modversion rqv: {pkg.stdout.strip()} {pkg.stderr}")
    example = os.path.join(a.source_dir, "examples", "render_wav.c")
    programs = {}
    base = f"cc -std=c99 -Wall -Wextra -Werror {a.cflags} {shlex.quote(example)} -o"
    lines = {
        "shared": f"{base} {{program}} $({pkg_config} --cflags --libs rqv)",
        # The archive itself with the C++ runtime, and FluidSynth shared:
        # the distribution lacks some of the static libraries of its own.
        "static": f"{base} {{program}} $({pkg_config} --cflags rqv) {shlex.quote(os.path.join(libdir, 'librqv.a'))} "
                  "$(pkg-config --libs fluidsynth) -lstdc++ -lm -pthread",
    }
    for kind, line in lines.items():
        program = os.path.join(a.work_dir, f"render_wav_{kind}")
        line = line.format(program=shlex.quote(program))
        built = subprocess.run(["sh", "-c", line], capture_output=True, text=True, env=env)
        if c.expect(built.returncode == 0, f"{line}: {built.stderr.strip()[:2000]}"):
            programs[kind] = program
    if "static" in programs:
        needed = subprocess.run(["readelf", "-d", programs["static"]], capture_output=True, text=True).stdout
        c.expect("librqv" not in needed, "the static build still needs librqv.so")

    # The same example through the CMake package.
    build = os.path.join(a.work_dir, "find-package")
    configured = subprocess.run([a.cmake, "-S", os.path.join(a.source_dir, "examples"), "-B", build, "-G", "Ninja",
                                 f"-DCMAKE_PREFIX_PATH={prefix}", f"-DCMAKE_C_FLAGS={a.cflags}",
                                 f"-DCMAKE_CXX_FLAGS={a.cflags}"], capture_output=True, text=True, env=env)
    made = configured.returncode == 0 and subprocess.run([a.cmake, "--build", build], capture_output=True,
                                                         env=env).returncode == 0
    if c.expect(made, f"find_package(rqv): {configured.stdout[-1500:]} {configured.stderr[-1500:]}"):
        programs["find_package"] = os.path.join(build, "render_wav")

    # Every demo song and two of the tests' own (one in no catalogue, with
    # no tags; one that ends within a note), with every set of settings.
    songs = sorted(glob.glob(os.path.join(a.source_dir, "songs", "*.RQV")))
    songs.append(write_rqv(os.path.join(a.work_dir, "plain.rqv"), 96, [
        (1, 0, [(0, 0xC0 | 24 << 8, b""), (0, 0x90 | 60 << 8 | 100 << 16, b""), (96, 0x80 | 60 << 8, b"")]),
        (2, 0, [(0, 0x91 | 64 << 8 | 90 << 16, b""), (48, 0x81 | 64 << 8, b""), (0, 0x91 | 67 << 8 | 90 << 16, b""),
                (48, 0x81 | 67 << 8, b"")]),
        (3, 2, [(24, 0x01000000 | 400000, b"")])]))
    songs.append(write_rqv(os.path.join(a.work_dir, "held.rqv"), 480, [
        (5, 9, [(0, 0x90 | 48 << 8 | 110 << 16, b""), (0, 0xB0 | 64 << 8 | 127 << 16, b""),
                (960, 0x90 | 52 << 8 | 100 << 16, b"")])]))
    run_env = dict(env, LSAN_OPTIONS=f"suppressions={os.path.join(a.source_dir, 'tests', 'lsan.supp')}"
                                     ":print_suppressions=0")
    for song in songs:
        name = os.path.splitext(os.path.basename(song))[0]
        for n, settings in enumerate(SETTINGS):
            want = os.path.join(a.work_dir, f"{name}-{n}-rqvplay.wav")
            rc, _, err = c.run("--render", want, song, "--soundfont", SOUND_FONT, *settings)
            if not c.expect(rc == 0, f"rqvplay --render {name} {settings}: {err.strip()}"):
                continue
            with open(want, "rb") as f:
                expected = f.read()
            # Each song with every program once, the rest with the shared one.
            kinds = list(programs) if n == 0 else [k for k in programs if k == "shared"]
            for kind in kinds:
                got = os.path.join(a.work_dir, f"{name}-{n}-{kind}.wav")
                r = subprocess.run([programs[kind], song, got, "--soundfont", SOUND_FONT, *settings],
                                   capture_output=True, text=True, env=run_env, timeout=600)
                same = r.returncode == 0 and os.path.isfile(got) and open(got, "rb").read() == expected
                c.expect(same, f"{kind} example: {name} {settings}: not rqvplay's WAV "
                               f"({r.returncode} {r.stderr.strip()[:300]})")

    if not sanitized:
        lib = Library(found[0])
        c.expect(lib.lib.rqv_version_string().decode() == a.version, "rqv_version_string is not the project's")
        for song in songs:
            name = os.path.basename(song)
            code, handle, why = lib.open(song)
            if not c.expect(code == 0 and why is None, f"{name}: open {code} {why}"):
                continue
            rc, out, _ = c.run("--info", "--json", song)
            c.expect(rc == 0 and json.loads(out) == lib.facts(handle, song), f"{name}: not what --info --json tells")
            rc, out, _ = c.run("--events", song, "--max-ms", "40000")
            code, listing = lib.memory(lib.lib.rqv_get_events_text, handle, 40_000_000)
            c.expect(rc == 0 and code == 0 and listing.decode() == out, f"{name}: not the --events listing")
            for loops in (1, 3):
                smf = os.path.join(a.work_dir, f"{name}-{loops}.mid")
                rc, _, _ = c.run("--export-smf", smf, song, "--loops", str(loops))
                code, data = lib.memory(lib.lib.rqv_export_midi, handle, loops)
                c.expect(rc == 0 and code == 0 and data == open(smf, "rb").read(),
                         f"{name}: not the --export-smf file with --loops {loops}")
            lib.lib.rqv_close(handle)
        # A bad file: the loader's code and its reason.
        bad = os.path.join(a.work_dir, "bad.rqv")
        with open(bad, "wb") as f:
            f.write(b"WRQV" + bytes(30))
        code, _, why = lib.open(bad)
        c.expect(code == 0x23 and why == f"{bad}: invalid RQV file: its sizes or blocks do not agree",
                 f"a bad file: {code} {why}")

    print(f"{c.checks} checks, {len(c.failures)} failed")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
