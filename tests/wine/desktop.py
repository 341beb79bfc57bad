# SPDX-License-Identifier: BSD-3-Clause
"""What the scripts that drive the real program through the display share."""
import os
import subprocess
import time


def windows_path(path):
    """The path as the program sees it through Wine's Z: drive."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wait_for(predicate, timeout, step=0.1):
    """Polls until the predicate gives something true or the time is up;
    answers its last value."""
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def xdotool(*arguments):
    """xdotool's output, split into words (window ids, coordinates)."""
    return subprocess.run(["xdotool", *arguments], capture_output=True, text=True).stdout.split()
