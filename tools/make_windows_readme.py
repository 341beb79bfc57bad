#!/usr/bin/env python3
"""Writes README.txt of the Windows zip: the README's part on the Windows
program, under a title with the version, as text with CRLF line ends.

    make_windows_readme.py README.md OUT --version 0.3.0 --bits 64
"""
import argparse
import re
import sys

SECTION = "## The Windows program"


def windows_part(readme):
    """The lines of the Windows section, without its heading and pictures."""
    lines = readme.splitlines()
    try:
        start = lines.index(SECTION) + 1
    except ValueError:
        sys.exit(f"make_windows_readme: the README has no line {SECTION!r}")
    end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    part = [line for line in lines[start:end] if not re.match(r"!\[.*\]\(.*\)$", line)]
    while part and not part[0].strip():
        part.pop(0)
    while part and not part[-1].strip():
        part.pop()
    return part


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("readme")
    parser.add_argument("output")
    parser.add_argument("--version", required=True)
    parser.add_argument("--bits", required=True, choices=["32", "64"])
    args = parser.parse_args()
    with open(args.readme, encoding="utf-8") as f:
        part = windows_part(f.read())
    title = f"RQV Player {args.version} for Windows ({args.bits}-bit)"
    text = "\r\n".join([title, "=" * len(title), ""] + part) + "\r\n"
    # Notepad reads UTF-8 without a signature only on newer Windows.
    encoding = "ascii" if text.isascii() else "utf-8-sig"
    with open(args.output, "w", encoding=encoding, newline="") as f:
        f.write(text)


if __name__ == "__main__":
    main()
