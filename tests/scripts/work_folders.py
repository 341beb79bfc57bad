#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The folders the tests work in, under the tests' build folder: none may
be left once the suite has run (each test removes what it made, passed
or failed).
    work_folders.py --clear FOLDER   before the suite: what an earlier run
                                     left (a test killed at its timeout)
                                     is removed, and named
    work_folders.py --check FOLDER   after it: fails naming any left
The build's own folders (CMakeFiles, the GStreamer plugins linked for the
tests) are no work folders."""
import argparse
import os
import shutil
import sys

BUILT = {"CMakeFiles", "gst-system-plugins", "Testing"}


def left(folder):
    return sorted(e.name for e in os.scandir(folder) if e.is_dir(follow_symlinks=False) and e.name not in BUILT)


def size(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.lstat(os.path.join(root, name)).st_size
            except OSError:
                pass
    return total


def main():
    ap = argparse.ArgumentParser()
    mode = ap.add_mutually_exclusive_group(required=True)
    mode.add_argument("--clear", action="store_true")
    mode.add_argument("--check", action="store_true")
    ap.add_argument("folder")
    a = ap.parse_args()
    found = left(a.folder)
    if a.clear:
        for name in found:
            path = os.path.join(a.folder, name)
            print(f"removed, from an earlier run: {path} ({size(path)} bytes)")
            shutil.rmtree(path, ignore_errors=True)
        return 0
    for name in found:
        path = os.path.join(a.folder, name)
        print(f"FAIL: left behind by the suite: {path} ({size(path)} bytes): {sorted(os.listdir(path))[:5]}")
    print(f"{len(found)} work folders left in {a.folder}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
