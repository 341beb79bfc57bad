#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""tools/make_windows_readme.py: README.txt of the Windows zip is the guide
of docs/windows.md and the licence, stands alone (a link or a "see *X*"
whose section it lacks is refused), and has CRLF line ends.

    test_windows_readme.py TOOL PAGE LICENSE
"""
import os
import subprocess
import sys
import tempfile

failures = 0


def check(condition, what):
    global failures
    print(("ok   " if condition else "FAIL ") + what)
    failures += not condition


def make(tool, page, license_file, out):
    return subprocess.run([sys.executable, tool, page, license_file, out, "--version", "0.3.0", "--bits", "64"],
                          capture_output=True, text=True)


def main():
    tool, page, license_file = sys.argv[1:4]
    with open(page, encoding="utf-8") as f:
        guide = f.read()
    with tempfile.TemporaryDirectory() as work:
        out = os.path.join(work, "README.txt")
        made = make(tool, page, license_file, out)
        check(made.returncode == 0, f"the guide is made: {made.stderr.strip()}")
        with open(out, "rb") as f:
            text = f.read().decode("utf-8-sig")
        lines = text.split("\r\n")
        check(lines[0] == "RQV Player 0.3.0 for Windows (64-bit)" and "\n" not in text.replace("\r\n", ""),
              "a title with version and width, CRLF line ends")
        check("DURIZAZ.INI" in text and "ダウンロード" in text and "Müller" in text,
              "the settings file and what Wine needs of folder names are in it")
        check("Building it and its tests" not in text and "![" not in text,
              "no developers' part and no picture")
        check("BSD 3-Clause" in text and "Redistribution and use in source and binary forms" in text,
              "the licence, in full, names BSD 3-Clause")

        for n, (bad, what) in enumerate( ((guide.replace("## Settings\n", "See *Building*.\n\n## Settings\n"), "see *Building*"),
                          (guide.replace("## Settings\n", "[the build](building.md)\n\n## Settings\n"), "a link"))):
            bad_page = os.path.join(work, f"bad{n}.md")
            bad_out = os.path.join(work, f"bad{n}.txt")
            with open(bad_page, "w", encoding="utf-8") as f:
                f.write(bad)
            refused = make(tool, bad_page, license_file, bad_out)
            check(refused.returncode != 0 and not os.path.exists(bad_out),
                  f"a guide with {what} to what it lacks is refused: {refused.stderr.strip()}")
        ok_page = os.path.join(work, "ok.md")
        with open(ok_page, "w", encoding="utf-8") as f:
            f.write(guide.replace("## Under Wine\n", "See *Settings*.\n\n## Under Wine\n"))
        check(make(tool, ok_page, license_file, os.path.join(work, "ok.txt")).returncode == 0,
              "see *Settings*, a section it holds, is taken")
    print(f"{7 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
