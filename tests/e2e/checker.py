"""What the end-to-end checks share: counting checks, keeping failures,
running rqvplay, and writing RQV files with the project's converter."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import midi2rqv  # noqa: E402

HELD = 0x000000FF  # an event word the player holds back


def write_rqv(path, timebase, blocks):
    """Writes an RQV file; blocks are (blockId, linkId, [(delta, word, params)])."""
    with open(path, "wb") as f:
        f.write(midi2rqv.encode_song(timebase, blocks))
    return path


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
