#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the code page 932 table of the library's text forms, for a libc
whose iconv has no CP932 (emscripten's): each double-byte character's
Unicode code point, 0 for none.

    make_cp932_table.py OUT.cpp

Lead bytes 0x81-0x9F and 0xE0-0xFC, trail bytes 0x40-0xFC, as Python's
cp932 codec (the one the catalogue's texts are encoded with) reads them.
"""
import sys

LEADS = list(range(0x81, 0xA0)) + list(range(0xE0, 0xFD))
TRAILS = range(0x40, 0xFD)


def code_point(lead, trail):
    try:
        text = bytes([lead, trail]).decode("cp932")
    except UnicodeDecodeError:
        return 0
    return ord(text) if len(text) == 1 and ord(text) <= 0xFFFF else 0


def main():
    values = [code_point(lead, trail) for lead in LEADS for trail in TRAILS]
    lines = [
        "// Written by tools/make_cp932_table.py: do not edit.",
        '#include "forms/cp932.h"',
        "",
        f"const std::uint16_t CP932_DOUBLE_BYTE[{len(values)}] = {{",
    ]
    for start in range(0, len(values), 12):
        lines.append("    " + ", ".join(f"0x{v:04X}" for v in values[start:start + 12]) + ",")
    lines.append("};")
    with open(sys.argv[1], "w", encoding="ascii") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
