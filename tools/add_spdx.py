#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Puts the licence's SPDX line at the top of every source file of ours.

    add_spdx.py [--check] [ROOT]

The files are those git tracks under ROOT (default: the project). A file of
ours is code in C, C++, Python, shell, CMake, JavaScript or a resource
script, by its name or its shebang; songs, tables, pictures, test inputs,
packaging data and tool settings carry no line. The line goes after a
shebang and an encoding or editor mode line, which must stay first.
--check changes nothing and lists the files without it (exit status 1).
"""
import argparse
import os
import re
import subprocess
import sys

LICENSE = "BSD-3-Clause"
TAG = "SPDX-License-Identifier: " + LICENSE

# How each kind of file writes a line comment.
C_BLOCK = ("/* ", " */")
LINE_SLASH = ("// ", "")
LINE_HASH = ("# ", "")

BY_SUFFIX = {
    ".c": C_BLOCK, ".h": C_BLOCK, ".h.in": C_BLOCK,
    ".cpp": LINE_SLASH, ".cc": LINE_SLASH, ".hpp": LINE_SLASH,
    ".js": LINE_SLASH, ".mjs": LINE_SLASH, ".cjs": LINE_SLASH, ".ts": LINE_SLASH,
    ".rc": LINE_SLASH,
    ".py": LINE_HASH, ".sh": LINE_HASH, ".bash": LINE_HASH,
    ".cmake": LINE_HASH, ".cmake.in": LINE_HASH, ".pc.in": LINE_HASH,
}
BY_NAME = {"CMakeLists.txt": LINE_HASH}
SHEBANG = re.compile(r"#!\s*(/usr)?/bin/(env\s+)?(ba|da)?sh\b|#!\s*(/usr)?/bin/(env\s+)?python3?\b")
# Files that others wrote or that a build writes, kept in the tree as they come.
NOT_OURS = re.compile(r"(^|/)(node_modules|third_party|vendor)/|\.min\.js$")


def comment_of(path, first_line):
    """The comment's opening and closing for a file of ours, else None."""
    if NOT_OURS.search(path):
        return None
    name = os.path.basename(path)
    if name in BY_NAME:
        return BY_NAME[name]
    for suffix in sorted(BY_SUFFIX, key=len, reverse=True):
        if name.endswith(suffix):
            return BY_SUFFIX[suffix]
    if SHEBANG.match(first_line) or path.startswith("completions/"):
        return LINE_HASH
    return None


def must_stay_first(line):
    """A shebang, an encoding declaration or an editor's mode line."""
    return line.startswith("#!") or "-*-" in line or re.match(r"#.*coding[:=]", line) is not None


def with_line(text, comment):
    """text with the SPDX line added where it belongs."""
    lines = text.splitlines(keepends=True)
    at = 0
    while at < len(lines) and at < 2 and must_stay_first(lines[at]):
        at += 1
    newline = "\r\n" if lines and lines[0].endswith("\r\n") else "\n"
    lines.insert(at, comment[0] + TAG + comment[1] + newline)
    return "".join(lines)


def has_line(text):
    """An SPDX line at the top; one with another licence marks a file that
    came from elsewhere with its own."""
    return any("SPDX-License-Identifier:" in line for line in text.splitlines()[:4])


def tracked_files(root):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                         capture_output=True).stdout.decode("utf-8", "surrogateescape")
    return [p for p in out.split("\0") if p]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--check", action="store_true")
    parser.add_argument("root", nargs="?",
                        default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    missing = []
    for path in tracked_files(args.root):
        full = os.path.join(args.root, path)
        if os.path.islink(full) or not os.path.isfile(full):
            continue
        with open(full, "rb") as f:
            data = f.read()
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            continue
        comment = comment_of(path, text.split("\n", 1)[0])
        if comment is None or has_line(text):
            continue
        missing.append(path)
        if not args.check:
            mode = os.stat(full).st_mode
            temp = full + ".spdx-new"
            with open(temp, "w", encoding="utf-8", newline="") as f:
                f.write(with_line(text, comment))
            os.chmod(temp, mode)
            os.replace(temp, full)
    if args.check:
        for path in missing:
            print(f"{path}: no line '{TAG}' at its top", file=sys.stderr)
        if missing:
            print(f"{len(missing)} files lack it; tools/add_spdx.py adds it", file=sys.stderr)
            return 1
    else:
        print(f"added the SPDX line to {len(missing)} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())
