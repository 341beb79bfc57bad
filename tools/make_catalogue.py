#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Turns the catalogue's data file into the constant C++ table.

The data file is UTF-8 text, one row a line, tab-separated:
    crc  fileSize  moduleType  game  title  fileName
crc in hexadecimal, fileSize and moduleType in decimal; an empty title is
an absent one. Lines starting with '#' and blank lines are ignored.
The rows must already stand in ascending order of crc (rows sharing a crc
next to each other, as the lookup relies on); the end row is added here.
"""
import sys


def c_string(text):
    """A C string literal of the text's code page 932 bytes."""
    data = text.encode("cp932")
    out = []
    for b in data:
        if 0x20 <= b < 0x7F and b not in (0x22, 0x5C, 0x3F):
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


def parse(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 6:
                raise SystemExit(f"{path}:{number}: expected 6 tab-separated fields, found {len(fields)}")
            crc, size, mtype, game, title, name = fields
            row = (int(crc, 16), int(size), int(mtype), game, title or None, name)
            if not 0 <= row[0] <= 0xFFFFFFFF:
                raise SystemExit(f"{path}:{number}: crc out of range")
            if row[1] <= 0:
                raise SystemExit(f"{path}:{number}: a real row needs a file size above 0")
            if not 0 <= row[2] <= 6:
                raise SystemExit(f"{path}:{number}: module type must be 0 to 6")
            if not game:
                raise SystemExit(f"{path}:{number}: every row names its game")
            if rows and row[0] < rows[-1][0]:
                raise SystemExit(f"{path}:{number}: rows must be in ascending order of crc")
            rows.append(row)
    return rows


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: make_catalogue.py DATA.tsv OUT.cpp")
    rows = parse(sys.argv[1])
    lines = [
        "// Generated from the catalogue's data file; do not edit.",
        '#include "song/catalogue.h"',
        "",
        "const CatalogueEntry songCatalogue[] = {",
    ]
    for crc, size, mtype, game, title, name in rows:
        t = c_string(title) if title is not None else "nullptr"
        lines.append(f"    {{0x{crc:08X}u, {size}u, {mtype}u, 0u, {c_string(game)}, {t}, {c_string(name)}, 0u}},")
    lines.append("    {0u, 0u, 0u, 0u, nullptr, nullptr, nullptr, 0u},")
    lines.append("};")
    with open(sys.argv[2], "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
