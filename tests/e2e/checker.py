"""What the end-to-end checks share: counting checks, keeping failures,
running rqvplay, and writing RQV files with the project's converter."""
import argparse
import os
import struct
import subprocess
import sys
import tempfile
from fractions import Fraction

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import midi2rqv  # noqa: E402

HELD = 0x000000FF  # an event word the player holds back


def write_rqv(path, timebase, blocks):
    """Writes an RQV file; blocks are (blockId, linkId, [(delta, word, params)])."""
    with open(path, "wb") as f:
        f.write(midi2rqv.encode_song(timebase, blocks))
    return path


def command_line(*required):
    """The checks' arguments: --rqvplay, --songs and --work-dir, and the
    options one script needs besides them."""
    ap = argparse.ArgumentParser()
    for name in ("--rqvplay", "--songs", "--work-dir", *required):
        ap.add_argument(name, required=True)
    return ap


def begin(a, timeout):
    """A fresh folder of its own under --work-dir, and a Checker."""
    os.makedirs(a.work_dir, exist_ok=True)
    return tempfile.mkdtemp(dir=a.work_dir), Checker(a.rqvplay, timeout)


class Checker:
    def __init__(self, rqvplay, timeout):
        self.rqvplay = rqvplay
        self.timeout = timeout
        self.failures = []
        self.checks = 0

    def expect(self, ok, what):
        self.checks += 1
        if not ok:
            self.failures.append(what)
            print("FAIL: " + what)
        return ok

    def run(self, *args, env=None, cwd=None):
        """rqvplay's exit status, standard output and standard error."""
        r = subprocess.run([self.rqvplay, *args], capture_output=True, timeout=self.timeout, env=env, cwd=cwd)
        return r.returncode, r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")


# ---------------------------------------------------------------- the route in time

BUFFER_SIZE = 2048  # the player's stream buffers: a longer record is dropped
START_TEMPO = 500000
MEVT_F_LONG = 0x80000000


def parse_rqv(data):
    """(timebase, [(blockId, linkId, [(delta, word, params)])]) of a well-formed file."""
    magic, timebase, _reserved, _body, count = struct.unpack_from("<4sIIII", data, 0)
    assert magic == b"WRQV"
    blocks, pos = [], 20
    for _ in range(count):
        block_id, link_id, _r, length = struct.unpack_from("<IIII", data, pos)
        pos += 16
        end, events = pos + length, []
        while pos < end:
            delta, _stream, word = struct.unpack_from("<III", data, pos)
            pos += 12
            params = b""
            if word & MEVT_F_LONG:
                n = word & 0xFFFFFF
                params = data[pos:pos + n]
                pos += (n + 3) & ~3
            events.append((delta, word, params))
        blocks.append((block_id, link_id, events))
    return timebase, blocks


class Route:
    """The packer's route through a song, timed as the device plays it: each
    event written at the tempo of the tempo events written before it, the
    ticks of held-back events going to the next one written; exact
    fractions, then whole microseconds rounded down. Written independently
    of the player's own walk."""

    def __init__(self, data, jumps=2):
        self.timebase, blocks = parse_rqv(data)
        tempo, carry, now = START_TEMPO, 0, Fraction(0)
        entered, self.jumps_us, self.first_note_us, self.last_event_us = {}, [], None, 0
        self.loop_start_us = None
        block, steps = 0, 0
        while block < len(blocks) and len(self.jumps_us) < jumps and steps < 100000:
            steps += 1
            entered.setdefault(block, now + Fraction(carry * tempo, self.timebase))
            for delta, word, params in blocks[block][2]:
                size = 12 + (((len(params) + 3) & ~3) if word & MEVT_F_LONG else 0)
                if word & 0xFF == 0xFF or size > BUFFER_SIZE:
                    carry += delta
                    continue
                now += Fraction((delta + carry) * tempo, self.timebase)
                carry = 0
                self.last_event_us = int(now)
                if word >> 24 == 1:
                    tempo = word & 0xFFFFFF
                if self.first_note_us is None and word >> 24 == 0 and word & 0xF0 == 0x90 and (word >> 16) & 0x7F:
                    self.first_note_us = int(now)
            link = blocks[block][1]
            target = next((i for i in range(block) if blocks[i][0] == link), block + 1)
            if target <= block:
                self.jumps_us.append(int(now + Fraction(carry * tempo, self.timebase)))
                self.loop_start_us = int(entered[target])
            block = target
        self.loops = bool(self.jumps_us)

    def jump_us(self, n):
        """The n-th backward jump; passes after the first all take the same time."""
        if n <= len(self.jumps_us):
            return self.jumps_us[n - 1]
        raise ValueError("walk the route further")


def reexec_with_mido(script):
    """The checks read MIDI files with mido (Debian's python3-mido). When
    this interpreter cannot import it, runs `script` again with the first
    python3 on PATH that can."""
    try:
        import mido  # noqa: F401
        return
    except ImportError:
        pass
    name = os.path.splitext(os.path.basename(script))[0]
    missing = f"{name}: no Python interpreter with mido found (python3-mido; scripts/setup --tests installs it)"
    if os.environ.get("RQV_CHECK_REEXEC"):
        sys.exit(missing)
    seen = {os.path.realpath(sys.executable)}
    for folder in os.environ.get("PATH", "").split(os.pathsep):
        candidate = os.path.join(folder, "python3")
        real = os.path.realpath(candidate)
        if not os.access(candidate, os.X_OK) or real in seen:
            continue
        seen.add(real)
        if subprocess.run([candidate, "-c", "import mido"], capture_output=True).returncode == 0:
            env = dict(os.environ, RQV_CHECK_REEXEC="1")
            os.execve(candidate, [candidate, os.path.abspath(script)] + sys.argv[1:], env)
    sys.exit(missing)
