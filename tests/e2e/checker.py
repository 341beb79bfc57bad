# SPDX-License-Identifier: BSD-3-Clause
"""What the end-to-end checks share: counting checks, keeping failures,
running rqvplay, writing RQV files with the project's converter, and MIDI
files to convert. What the player must do with a song is in oracle.py."""
import argparse
import atexit
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import midi2rqv  # noqa: E402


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


def remove_at_exit(folder, parent=None):
    """Removes `folder` when the check ends, passed or failed, and then
    `parent` if nothing else is left in it (checks that run side by side
    share one). RQV_KEEP_TEST_FOLDERS=1 keeps them, to look into a failure
    (the suite's last check then names them)."""
    def remove():
        if os.environ.get("RQV_KEEP_TEST_FOLDERS") == "1":
            print(f"kept: {folder}")
            return
        shutil.rmtree(folder, ignore_errors=True)
        if parent:
            try:
                os.rmdir(parent)
            except OSError:
                pass
    atexit.register(remove)
    return folder


def begin(a, timeout):
    """A fresh folder of its own under --work-dir, removed at the end, and
    a Checker."""
    os.makedirs(a.work_dir, exist_ok=True)
    return remove_at_exit(tempfile.mkdtemp(dir=a.work_dir), a.work_dir), Checker(a.rqvplay, timeout)


def begin_plugin_check(name, options, tools):
    """A plugin check's start: its arguments (the common ones and
    `options`), the host's `tools` (name: the packages that bring it)
    found, a work folder and a Checker."""
    a = command_line(*options).parse_args()
    for tool, packages in tools.items():
        if shutil.which(tool) is None:
            sys.exit(f"{name}: {tool} not found ({packages})")
    work, c = begin(a, 300)
    return a, work, c


def finish(c, name=None):
    """Prints the count of checks and failures and exits with the result."""
    print(f"{name + ': ' if name else ''}{c.checks} checks, {len(c.failures)} failed")
    sys.exit(1 if c.failures else 0)


# The user's settings file (rqv.conf) would change what every check
# hears: the checks run with none, unless one gives its own.
os.environ["XDG_CONFIG_HOME"] = "/nonexistent/rqv-tests"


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


# ---------------------------------------------------------------- MIDI files to convert

def package_midi_files(package, count):
    """Up to count of the package's MIDI files, spread over its sorted list."""
    listing = subprocess.run(["dpkg", "-L", package], capture_output=True, text=True)
    files = sorted(p for p in listing.stdout.split("\n") if p.lower().endswith(".mid") and os.path.isfile(p))
    if len(files) <= count:
        return files
    return [files[round(i * (len(files) - 1) / (count - 1))] for i in range(count)] if count > 1 else files[:1]


def write_tricky_midi(path):
    """A file written by mido with what the packaged ones lack: system
    exclusive (one of 255 bytes, held back), a tempo whose low byte is 0xFF
    (held back, though the total time counts it), a tempo not divisible by
    50, events of two tracks on the same tick, one- and two-byte messages
    in running status, meta events between them, and a last track that ends
    after the last event."""
    import mido  # only after reexec_with_mido

    midi = mido.MidiFile(type=1, ticks_per_beat=96)
    conductor = mido.MidiTrack()
    conductor += [
        mido.MetaMessage("track_name", name="tempo", time=0),
        mido.MetaMessage("set_tempo", tempo=500023, time=0),
        mido.MetaMessage("set_tempo", tempo=0x07A1FF, time=96),
        mido.MetaMessage("marker", text="a", time=48),
        mido.MetaMessage("set_tempo", tempo=400000, time=48),
        mido.MetaMessage("end_of_track", time=2000),
    ]
    music = mido.MidiTrack()
    music += [
        mido.Message("sysex", data=[0x7E, 0x7F, 0x09, 0x01], time=0),
        mido.Message("program_change", channel=0, program=19, time=0),
        mido.Message("program_change", channel=0, program=20, time=0),
        mido.Message("note_on", channel=0, note=60, velocity=100, time=96),
        mido.Message("note_on", channel=0, note=64, velocity=100, time=0),
        mido.MetaMessage("text", text="between", time=10),
        mido.Message("note_on", channel=0, note=60, velocity=0, time=20),
        mido.Message("pitchwheel", channel=1, pitch=-8192, time=5),
        mido.Message("aftertouch", channel=1, value=33, time=7),
        mido.Message("polytouch", channel=1, note=64, value=12, time=0),
        mido.Message("sysex", data=[0x41] + [i & 0x7F for i in range(252)], time=30),
        mido.Message("control_change", channel=15, control=64, value=127, time=1),
        mido.Message("note_off", channel=0, note=64, velocity=64, time=300),
    ]
    midi.tracks += [conductor, music]
    midi.save(path)
