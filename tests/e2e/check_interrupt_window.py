#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Ctrl+C the moment the hidden file of an export is made.

The program runs with slow_new_file preloaded, which holds it for half a
second right after it makes a file with O_EXCL; SIGINT comes in that
half second. The export must end by the signal with nothing left beside
the song: not the hidden file, not OUT."""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import time

from checker import remove_at_exit


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rqvplay", required=True)
    ap.add_argument("--preload", required=True)
    ap.add_argument("--song", required=True)
    ap.add_argument("--work-dir", required=True)
    a = ap.parse_args()
    shutil.rmtree(remove_at_exit(a.work_dir), ignore_errors=True)
    os.makedirs(a.work_dir)
    song = os.path.join(a.work_dir, "song.rqv")
    shutil.copyfile(a.song, song)
    # The window is that of a hidden file: an unnamed one leaves nothing.
    env = dict(os.environ, LD_PRELOAD=os.path.abspath(a.preload), RQVPLAY_NAMED_TEMP_FILES="1")
    p = subprocess.Popen([a.rqvplay, "--export-smf", "out.mid", "song.rqv"], cwd=a.work_dir, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    # Until the shim says the file is made (it then holds for 0.5 s).
    said = p.stderr.readline()
    if b"slow_new_file: made" not in said:
        p.kill()
        sys.exit(f"FAIL: the hidden file was never made: {said!r}")
    time.sleep(0.1)
    p.send_signal(signal.SIGINT)
    _, err = p.communicate(timeout=30)
    left = sorted(os.listdir(a.work_dir))
    if p.returncode != -signal.SIGINT or left != ["song.rqv"]:
        sys.exit(f"FAIL: status {p.returncode}, left {left}, stderr {err[:200]!r}")
    print(f"status {p.returncode}, left {left}: nothing but the song")


if __name__ == "__main__":
    main()
