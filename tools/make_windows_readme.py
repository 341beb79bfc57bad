#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes README.txt of the Windows zip: the user guide of docs/windows.md
(up to its part for developers), under a title with the version, then the
licence, as text with CRLF line ends.

    make_windows_readme.py docs/windows.md LICENSE OUT --version 0.3.0 --bits 64

The text stands alone in the zip, so it may not point anywhere else: a link
or a "see *Name*" whose section it does not hold stops the build.
"""
import argparse
import os
import re
import sys

TITLE = "# The Windows program"
END = "## Building it and its tests"


def fail(message):
    sys.exit(f"make_windows_readme: {message}")


def guide_lines(page):
    """The guide's lines, without the title, pictures and the developers' part;
    its sections as headings Notepad shows."""
    lines = page.splitlines()
    if TITLE not in lines or END not in lines:
        fail(f"the page needs the lines {TITLE!r} and {END!r}")
    part = lines[lines.index(TITLE) + 1:lines.index(END)]
    out = []
    for line in part:
        if re.match(r"!\[.*\]\(.*\)$", line):
            continue
        heading = re.match(r"## (.*)", line)
        if heading:
            out += [heading.group(1), "-" * len(heading.group(1))]
        else:
            out.append(line)
    while out and not out[0].strip():
        out.pop(0)
    while out and not out[-1].strip():
        out.pop()
    return out


def check_self_contained(lines):
    headings = {lines[i - 1] for i, line in enumerate(lines) if i and re.fullmatch(r"-+", line)}
    text = "\n".join(lines)
    link = re.search(r"\]\([^)]*\)", text)
    if link:
        fail(f"the guide links to {link.group(0)[2:-1]}, which the zip does not hold")
    for name in re.findall(r"see \*([^*]+)\*", text, re.IGNORECASE):
        if name not in headings:
            fail(f"the guide says see *{name}*, a section it does not hold")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("page")
    parser.add_argument("license")
    parser.add_argument("output")
    parser.add_argument("--version", required=True)
    parser.add_argument("--bits", required=True, choices=["32", "64"])
    args = parser.parse_args()
    with open(args.page, encoding="utf-8") as f:
        part = guide_lines(f.read())
    check_self_contained(part)
    with open(args.license, encoding="utf-8") as f:
        license_lines = f.read().rstrip("\n").splitlines()
    title = f"RQV Player {args.version} for Windows ({args.bits}-bit)"
    licence = ["Licence", "-------", "",
               "RQV Player is free software under the BSD 3-Clause licence:", ""] + license_lines
    text = "\r\n".join([title, "=" * len(title), ""] + part + ["", ""] + licence) + "\r\n"
    # Notepad reads UTF-8 without a signature only on newer Windows.
    encoding = "ascii" if text.isascii() else "utf-8-sig"
    # Written beside the target and renamed, so that a failed run leaves no half file.
    temp = args.output + ".new"
    with open(temp, "w", encoding=encoding, newline="") as f:
        f.write(text)
    os.replace(temp, args.output)


if __name__ == "__main__":
    main()
