#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Takes the README's screenshot: the main window playing a demo song.

Runs rqvplayer.exe in a Wine virtual desktop, which draws the window's
frame and caption without a window manager, opens the song with Ctrl+O
and a typed path, lets it play a few seconds, and writes the window's part
of the desktop (all that differs from the plain background) as a small PNG.

Needs DISPLAY and the test prefix that scripts/wine-tests makes
(scripts/wine-tests --screenshot runs it).
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from desktop import wait_for, windows_path, xdotool


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine-run", required=True)
    parser.add_argument("--exe", required=True)
    parser.add_argument("--song", required=True)
    parser.add_argument("--prefix", required=True, help="the Wine prefix, whose C: drive gets a copy of the song")
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    args.wine_run = os.path.abspath(args.wine_run)

    # The window shows the song's path: one on the prefix's own C: drive
    # says nothing about the machine that took the picture.
    music = os.path.join(args.prefix, "drive_c", "Music")
    os.makedirs(music, exist_ok=True)
    song = os.path.join(music, os.path.basename(args.song))
    shutil.copy(args.song, song)
    song_path = "C:\\Music\\" + os.path.basename(args.song)

    work = tempfile.mkdtemp(prefix="rqv-screenshot-")
    exe = os.path.join(work, "rqvplayer.exe")
    shutil.copy(args.exe, exe)
    desktop = subprocess.Popen([args.wine_run, "explorer", "/desktop=RQVPlayer,480x320", windows_path(exe)],
                               cwd=work)
    try:
        frames = wait_for(lambda: xdotool("search", "--onlyvisible", "--name", "Wine desktop"), 20)
        if not frames:
            sys.exit("screenshot: the virtual desktop did not come up")
        # The window comes up at the desktop's corner, with nothing to read
        # from outside it, so the steps wait their time.
        time.sleep(3)
        xdotool("windowfocus", "--sync", frames[0])
        # A click on its caption makes it the desktop's active window.
        xdotool("mousemove", "--window", frames[0], "120", "10", "click", "1")
        time.sleep(0.5)
        xdotool("key", "ctrl+o")
        time.sleep(2)
        xdotool("type", "--delay", "30", song_path)
        xdotool("key", "Return")
        time.sleep(3.5)
        whole = os.path.join(work, "desktop.png")
        subprocess.run(["import", "-window", frames[0], whole], check=True)
        subprocess.run(["convert", whole, "-trim", "+repage", "-strip", "-colors", "64", "PNG8:" + args.output],
                       check=True)
        print(f"wrote {args.output}")
        xdotool("key", "alt+F4")
        desktop.wait(timeout=15)
    finally:
        if desktop.poll() is None:
            desktop.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
