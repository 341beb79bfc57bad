#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""rqvplay's outputs kept as they are: every form that tells of a song or
turns it into something else, on the demo songs, songs converted from a
packaged MIDI file and the small songs of the fuzz corpus, hashed and
compared with a table kept in the tree (golden.tsv). A form that moves to
another engine must give the same bytes, exit status and messages.

    check_golden.py --rqvplay R --songs S --converter C --corpus D --work-dir W
    check_golden.py ... --write     # writes the table anew (review the diff)

Each row: form, song, exit status, and the SHA-256 of standard output,
standard error and the written file ("-" for none). The converted songs'
own hashes are rows too, so that a change of the converter or of the
packaged file shows as such and not as a change of rqvplay.
"""
import argparse
import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

from checker import package_midi_files

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden.tsv")
SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
TIMEOUT = 120
# Songs of the fuzz corpus, small and hostile, in every form but --render
# (rendered, some would play for ages); the work budget refuses the
# microsecond loop.
CORPUS = ["empty.rqv", "ends.rqv", "found-deltas-wrap-to-zero.rqv", "found-export-grows-with-ticks.rqv",
          "found-microsecond-tempo-loop.rqv", "found-tempo-zero-loop.rqv", "long-events.rqv",
          "loop-writes-nothing.rqv", "loops.rqv", "record-cut-short.rqv", "shared-ids.rqv", "zero-time-loop.rqv"]
PACKAGE = "liquidwar-data"


def forms(song, renders):
    """(name, arguments, written file or None) of every form on one song."""
    out = [
        ("info", ["--info", song], None),
        ("info-json", ["--info", song, "--json"], None),
        ("events-20s", ["--events", song, "--max-ms", "20000"], None),
        ("export-1", ["--export-smf", "out.mid", song], "out.mid"),
        ("export-3", ["--export-smf", "out.mid", song, "--loops", "3"], "out.mid"),
        ("map-svg", ["--map", song, "out.svg"], "out.svg"),
        ("map-png", ["--map", song, "out.png"], "out.png"),
    ]
    if renders:
        font = ["--soundfont", SOUND_FONT]
        out += [
            ("render-wav-15s", ["--render", "out.wav", song, "--max-ms", "15000"] + font, "out.wav"),
            ("render-flac-1", ["--render", "out.flac", song, "--loops", "1", "--fade", "0.5"] + font, "out.flac"),
        ]
    return out


def digest(data):
    return hashlib.sha256(data).hexdigest()


def run_form(rqvplay, work, name, args, written):
    """One row: the form run in a folder of its own beside the songs, the
    songs named relative to it so that the paths printed are the same
    wherever the check runs."""
    here = tempfile.mkdtemp(dir=work)
    try:
        r = subprocess.run([rqvplay, *args], capture_output=True, timeout=TIMEOUT, cwd=here, stdin=subprocess.DEVNULL)
        file_hash = "-"
        if written and os.path.exists(os.path.join(here, written)):
            with open(os.path.join(here, written), "rb") as f:
                file_hash = digest(f.read())
        return (name, str(r.returncode), digest(r.stdout), digest(r.stderr), file_hash)
    finally:
        shutil.rmtree(here, ignore_errors=True)


def make_songs(a, folder):
    """The songs under one folder, and which of them are rendered."""
    demos = sorted(f for f in os.listdir(a.songs) if f.upper().endswith(".RQV"))
    for f in demos:
        shutil.copy(os.path.join(a.songs, f), folder)
    rows = []
    converted = []
    midi = package_midi_files(PACKAGE, 1)
    if not midi:
        sys.exit(f"check_golden: no MIDI file in {PACKAGE} (scripts/setup --tests installs it)")
    for suffix, extra in (("", []), ("-loop", ["--block-events", "64", "--loop-from", "3"])):
        name = os.path.splitext(os.path.basename(midi[0]))[0] + suffix + ".rqv"
        conv = subprocess.run([sys.executable, a.converter, midi[0], os.path.join(folder, name)] + extra,
                              capture_output=True, text=True)
        if conv.returncode != 0:
            sys.exit(f"check_golden: midi2rqv {midi[0]}: {conv.stderr.strip()}")
        with open(os.path.join(folder, name), "rb") as f:
            rows.append(("converted", name, "0", digest(f.read()), "-", "-"))
        converted.append(name)
    for f in CORPUS:
        shutil.copy(os.path.join(a.corpus, f), folder)
    # Refusals: no RQV file at all, and a demo song cut short.
    with open(os.path.join(folder, "not-rqv.rqv"), "wb") as f:
        f.write(b"MThd\0\0\0\6\0\0\0\1\0\x60")
    with open(os.path.join(a.songs, demos[1]), "rb") as f:
        head = f.read(100)
    with open(os.path.join(folder, "cut-short.rqv"), "wb") as f:
        f.write(head)
    return demos + converted, CORPUS + ["not-rqv.rqv", "cut-short.rqv", "missing.rqv"], rows


def main():
    ap = argparse.ArgumentParser()
    for name in ("--rqvplay", "--songs", "--converter", "--corpus", "--work-dir"):
        ap.add_argument(name, required=True)
    ap.add_argument("--write", action="store_true")
    a = ap.parse_args()
    a.rqvplay = os.path.abspath(a.rqvplay)
    os.makedirs(a.work_dir, exist_ok=True)
    work = tempfile.mkdtemp(dir=a.work_dir)
    try:
        folder = os.path.join(work, "songs")
        os.makedirs(folder)
        rendered, quiet, rows = make_songs(a, folder)
        jobs = []
        for song in rendered + quiet:
            for name, args, written in forms(os.path.join("..", "songs", song), song in rendered):
                jobs.append((song, name, args, written))
        jobs.append(("songs", "scan", ["--scan", "."], None))
        jobs.append(("songs", "scan-json", ["--scan", ".", "--json"], None))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            futures = []
            for song, name, args, written in jobs:
                if name.startswith("scan"):
                    # The folder of songs itself, named "." from within it.
                    futures.append((song, pool.submit(run_scan, a.rqvplay, folder, name, args)))
                else:
                    futures.append((song, pool.submit(run_form, a.rqvplay, work, name, args, written)))
            for song, future in futures:
                name, *rest = future.result()
                rows.append((name, song, *rest))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        try:
            os.rmdir(a.work_dir)  # the suite's folder too, once no run uses it
        except OSError:
            pass

    lines = ["\t".join(row) + "\n" for row in rows]
    if a.write:
        with open(TABLE, "w") as f:
            f.write("# form\tsong\tstatus\tstdout\tstderr\tfile (SHA-256; written by check_golden.py --write)\n")
            f.writelines(lines)
        print(f"{len(lines)} rows written to {TABLE}")
        return 0
    with open(TABLE) as f:
        kept = {tuple(line.rstrip("\n").split("\t")[:2]): line for line in f if not line.startswith("#")}
    now = {tuple(line.split("\t")[:2]): line for line in lines}
    failures = 0
    for key in sorted(set(kept) | set(now)):
        if kept.get(key) != now.get(key):
            failures += 1
            print(f"FAIL: {key[0]} {key[1]}: kept {kept.get(key, 'nothing').strip()!r}, now {now.get(key, 'nothing').strip()!r}")
    print(f"{len(now)} outputs, {failures} changed")
    return 1 if failures else 0


def run_scan(rqvplay, folder, name, args):
    r = subprocess.run([rqvplay, *args], capture_output=True, timeout=TIMEOUT, cwd=folder, stdin=subprocess.DEVNULL)
    return (name, str(r.returncode), digest(r.stdout), digest(r.stderr), "-")


if __name__ == "__main__":
    sys.exit(main())
