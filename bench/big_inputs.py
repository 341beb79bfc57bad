#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""How each form of rqvplay and of librqv grows with the song: time and
peak memory on songs of 1, 16, 64 and 256 MB, and on the 292-byte song
whose loop lasts 9e11 ms, printed with the growth exponents of time and
memory in the song's size (1 is linear, 2 the square) and the peak memory
as a multiple of the song.

    big_inputs.py [--rqvplay build/linux/rqvplay]
                  [--library build/linux/bench/rqv_library_forms]
                  [--sizes 1,16,64,256]
                  [--forms info,scan,events,export,map,render]
                  [--library-forms open,memory,in-place,info,events,events-list,events-text,events-read,export,render,seek]
                  [--timeout 120] [--memory-limit-mb 4096] [--work-dir DIR]
                  [--long-loop tests/fuzz/corpus/song/found-export-grows-with-ticks.rqv]
                  [--short]

Each run is one process (rqvplay, or the library's forms program, which
runs one form through the public API), timed on the wall clock; its peak
memory is the kernel's maximum resident set. What the same form costs on
a song of two blocks (the process, its libraries, a sound font) is taken
off both before the fit and the multiple, which is what the song itself
costs. The last table gives each form's multiple at the largest size
that finished, against the bound of 2. A run past --timeout is stopped, and one past
--memory-limit-mb (its address space) fails to allocate: both are shown as
such and left out of the fit. The songs are written once into --work-dir
(default: a folder under the system's temporary one) and kept: blocks of 8
note events 12 ticks apart that play once each and end. --export-smf is
given --loops 2, which only the long loop takes; --render --max-ms 1000,
since its cost is otherwise that of the music's length (days of it here).
--short (the test suite's run) takes songs of 1 and 2 MB, in a temporary
folder removed afterwards, and fails (exit status 1) when a run on it
does not finish: the table is checked to be whole, not timed.
"""
import argparse
import math
import os
import resource
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_LONG_LOOP = os.path.join(HERE, "..", "tests", "fuzz", "corpus", "song", "found-export-grows-with-ticks.rqv")
MB = 1 << 20

EVENTS_PER_BLOCK = 8
BLOCK_BYTES = 16 + 12 * EVENTS_PER_BLOCK


def write_song(path, size_mb):
    """A song of about size_mb MB; nothing is written if it is there."""
    blocks = max(2, size_mb * MB // BLOCK_BYTES)
    if os.path.exists(path) and os.path.getsize(path) == 20 + blocks * BLOCK_BYTES:
        return path
    events = bytearray()
    for i in range(EVENTS_PER_BLOCK):
        key = 60 + (i // 2) * 2
        word = 0x90 | key << 8 | (100 if i % 2 == 0 else 0) << 16
        events += struct.pack("<III", 12 if i else 0, 0, word)
    template = bytearray(16) + events
    body = bytearray(BLOCK_BYTES * blocks)
    for b in range(blocks):
        struct.pack_into("<IIII", template, 0, b + 1, 0, 0, len(events))
        body[b * BLOCK_BYTES:(b + 1) * BLOCK_BYTES] = template
    with open(path + ".part", "wb") as f:
        f.write(b"WRQV" + struct.pack("<IIII", 96, 0, len(body), blocks))
        f.write(body)
    os.replace(path + ".part", path)
    return path


def library_args(form, song, out_dir):
    return [form, song, os.path.join(out_dir, "out.mid")]


def form_args(form, song, out_dir):
    return {
        "info": ["--info", song],
        "scan": ["--scan", song],
        "events": ["--events", song],
        # Each run writes over the last one's file.
        "export": ["--export-smf", os.path.join(out_dir, "out.mid"), song, "--loops", "2", "--force"],
        "map": ["--map", song, os.path.join(out_dir, "out.png"), "--force"],
        "render": ["--render", os.path.join(out_dir, "out.wav"), song, "--max-ms", "1000", "--force"],
    }[form]


def run(program, args, timeout, memory_limit):
    """(seconds, peak bytes, what went wrong or None)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (memory_limit, memory_limit))
    started = time.monotonic()
    p = subprocess.Popen([program, *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=limit)
    deadline = started + timeout
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() > deadline:
            p.kill()
            _, status, usage = os.wait4(p.pid, 0)
            return time.monotonic() - started, usage.ru_maxrss * 1024, f"over {timeout} s"
        time.sleep(0.02)
    seconds = time.monotonic() - started
    err = p.stderr.read().decode("utf-8", "replace")
    p.stderr.close()
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        reason = "bad_alloc" if "bad_alloc" in err else ("refused" if code == 1 else f"exit {code}")
        return seconds, usage.ru_maxrss * 1024, f"{reason}: {err.strip().splitlines()[-1][:60] if err.strip() else ''}"
    return seconds, usage.ru_maxrss * 1024, None


def exponent(points):
    """The least-squares slope of log y over log x, or None."""
    points = [(x, y) for x, y in points if x > 0 and y > 0]
    if len(points) < 2:
        return None
    lx = [math.log(x) for x, _ in points]
    ly = [math.log(y) for _, y in points]
    mx, my = sum(lx) / len(lx), sum(ly) / len(ly)
    den = sum((a - mx) ** 2 for a in lx)
    return sum((a - mx) * (b - my) for a, b in zip(lx, ly)) / den if den else None


# A bound on the memory of every form, as a multiple of the song.
BOUND = 2.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rqvplay")
    ap.add_argument("--library", help="the rqv_library_forms program")
    ap.add_argument("--sizes", default="1,16,64,256")
    ap.add_argument("--forms", default="info,scan,events,export,map,render")
    ap.add_argument("--library-forms", default="open,memory,in-place,info,events,events-list,events-text,events-read,export,render,seek")
    ap.add_argument("--timeout", type=float, default=120)
    ap.add_argument("--memory-limit-mb", type=int, default=4096)
    ap.add_argument("--work-dir")
    ap.add_argument("--long-loop", default=DEFAULT_LONG_LOOP)
    ap.add_argument("--short", action="store_true", help="songs of 1 and 2 MB, each form once, as a check")
    a = ap.parse_args()
    if not a.rqvplay and not a.library:
        ap.error("give --rqvplay, --library or both")
    if a.short:
        # The long loop's --events runs to the timeout (it has no end).
        a.sizes, a.timeout = "1,2", min(a.timeout, 5)
    tools = []
    if a.rqvplay:
        tools.append(("rqvplay", a.rqvplay, a.forms.split(","), form_args))
    if a.library:
        tools.append(("librqv", a.library, a.library_forms.split(","), library_args))
    with tempfile.TemporaryDirectory() as scratch:
        work = a.work_dir or (scratch if a.short else os.path.join(tempfile.gettempdir(), "rqv-big-inputs"))
        os.makedirs(work, exist_ok=True)
        with tempfile.TemporaryDirectory(dir=work) as out_dir:
            fits, largest, failed = [], [], 0
            for tool in tools:
                f, l, n = measure(a, tool, work, out_dir)
                fits += f
                largest += l
                failed += n
    print("\nGrowth exponents in the song's size (1 linear, 2 the square; from the runs that finished)")
    print(f"{'form':19} {'time':>6} {'memory':>7}  runs")
    for form, t, m, n in fits:
        show = lambda v: f"{v:.2f}" if v is not None else "-"  # noqa: E731
        print(f"{form:19} {show(t):>6} {show(m):>7}  {n} of {len(a.sizes.split(','))}")
    print(f"\nPeak memory for the song, as a multiple of it, at the largest size that finished (bound {BOUND:g})")
    print(f"{'form':19} {'song':>8} {'x song':>7}")
    for form, size, ratio in largest:
        print(f"{form:19} {size:>6}MB {ratio:7.2f}  {'within' if ratio <= BOUND else 'OVER'}")
    return 1 if a.short and failed else 0


def measure(a, tool, work, out_dir):
    """The table's rows of one program, printed; its fits, the multiple
    at the largest size that finished, and the count of runs on the sized
    songs that did not finish."""
    name, program, forms, args_of = tool
    sizes = [int(s) for s in a.sizes.split(",")]
    limit = a.memory_limit_mb * MB
    songs = {s: write_song(os.path.join(work, f"song-{s}MB.rqv"), s) for s in sizes}
    tiny = write_song(os.path.join(work, "song-0MB.rqv"), 0)

    print(f"\n{name}: 'x song' is the peak beyond the same form's on a song of two blocks, over the song's size")
    print(f"{'form':11} {'song':>8} {'seconds':>9} {'peak MB':>9} {'x song':>7}  note")
    fits, largest = [], []
    failed = 0
    for form in forms:
        base_seconds, base_peak, trouble = run(program, args_of(form, tiny, out_dir), a.timeout, limit)
        if trouble:
            print(f"{form:11} {'2 blocks':>8} {base_seconds:9.2f} {base_peak / MB:9.1f} {'':>7}  {trouble}")
        times, peaks = [], []
        last = None
        for s in sizes:
            song = songs[s]
            size = os.path.getsize(song)
            seconds, peak, trouble = run(program, args_of(form, song, out_dir), a.timeout, limit)
            beyond = max(peak - base_peak, 0)
            print(f"{form:11} {s:>6}MB {seconds:9.2f} {peak / MB:9.1f} {beyond / size:7.2f}  {trouble or ''}")
            if trouble is None:
                times.append((size, seconds - base_seconds))
                peaks.append((size, beyond))
                last = (s, beyond / size)
            else:
                failed += 1
        seconds, peak, trouble = run(program, args_of(form, a.long_loop, out_dir), a.timeout, limit)
        print(f"{form:11} {'292 B':>8} {seconds:9.2f} {peak / MB:9.1f} {'':>7}  long loop {trouble or ''}")
        fits.append((f"{name} {form}", exponent(times), exponent(peaks), len(times)))
        if last:
            largest.append((f"{name} {form}", *last))
        sys.stdout.flush()
    return fits, largest, failed


if __name__ == "__main__":
    sys.exit(main())
