#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The layers' lines, read from the includes of every source under src/:
each part includes only the parts below it, through the names of their
folders ("song/song.h"), never a path that climbs out ("../"). The build's
include roots (cmake/layers.cmake) hold the core to this; this check
covers what they do not: the headers of the ground, the plugins, the
Windows program and the files of rqvplay still on the Windows program's
one song and player, which are named here until they move."""
import os
import re
import sys

# part: (its folders or files under src/, what it may include)
CORE = {"base", "result_code.h"}
PARTS = {
    "base": ({"base", "result_code.h"}, CORE),
    "platform": ({"platform"}, CORE | {"platform"}),
    "song": ({"song"}, CORE | {"platform", "song"}),
    "playback": ({"playback"}, CORE | {"platform", "song", "playback"}),
    "library": ({"lib", "forms"}, CORE | {"platform", "song", "playback", "forms", "lib", "rqv"}),
    "cli": ({"cli"}, {"cli", "rqv"}),
    "plugins": ({"gst", "audacious", "vlc"}, {"rqv"}),
    "plugin settings": ({"plugin_conf"}, set()),
    "windows": ({"app", "ui", "settings"}, CORE | {"platform", "song", "playback", "app", "ui", "settings",
                                                    "resource_ids.h"}),
}
# rqvplay's live play to MIDI devices: on the library, and on the platform's
# outputs (the ALSA ports, the tests' recorder) and their clock, never the core.
LIVE_DEVICES = {"live_events.cpp", "live_session.cpp", "play.cpp", "recording_output.cpp", "recording_output.h",
                "outputs.cpp", "option_table.cpp"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def part_of(relative):
    top = relative.split("/")[0]
    for name, (folders, _) in PARTS.items():
        if top in folders:
            return name
    return None


def main():
    src = sys.argv[1]
    problems = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".c", ".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            part = part_of(relative)
            if part is None:
                continue
            allowed = PARTS[part][1]
            if part == "cli" and name in LIVE_DEVICES:
                allowed = allowed | {"platform"}
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if ".." in included.split("/"):
                    problems.append(f"{relative}: includes {included}, a path out of its folder")
                elif "/" not in included and os.path.exists(os.path.join(folder, included)):
                    continue  # a header beside it
                elif "/" not in included and part in ("cli", "plugins") and (
                        os.path.exists(os.path.join(src, "plugin_conf", included)) or included == "config.h"):
                    continue  # the players' settings file, and a host's own configuration
                elif included.split("/")[0] not in allowed:
                    problems.append(f"{relative} ({part}) includes {included}")
    for p in problems:
        print("FAIL: " + p)
    print(f"include lines: {len(problems)} crossed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
