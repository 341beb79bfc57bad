#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Writes the man page rqvplay.1 from what `rqvplay --help` and
`rqvplay --version` print, so the page always lists the forms and options
the program takes.

    make_man_page.py RQVPLAY OUT.1

The help is read as: the usage lines, a paragraph of description, then
headed sections ("Forms:", "Options:", ...) of entries, a name at two
spaces' indent with its text from column 20 (or on the lines below),
and plain paragraphs; a last "Outputs built in:" line.
"""
import re
import subprocess
import sys

SECTIONS = {"Forms": "FORMS", "Options": "OPTIONS", "Exit status": "EXIT STATUS", "Environment": "ENVIRONMENT"}


def escape(text):
    """Roff text: backslashes and hyphens escaped, no line starting with a control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def styled(words):
    """Options in bold, the words standing for values (FILE, OUT.mid) in italics."""
    out = []
    for token in re.split(r"(\s+|[\[\]|{}])", words):
        if not token or token.isspace() or token in "[]|{}":
            out.append(escape(token))
        elif token.startswith("-"):
            out.append("\\fB" + escape(token) + "\\fR")
        elif re.fullmatch(r"[A-Z][A-Z0-9]*(\.[A-Za-z0-9]+)?", token):
            out.append("\\fI" + escape(token) + "\\fR")
        else:
            out.append(escape(token))
    return "".join(out)


def parse_help(text):
    """(usage lines, description, [(section, [entries or paragraphs])], outputs line)."""
    lines = text.rstrip("\n").split("\n")
    usage = []
    i = 0
    while i < len(lines) and lines[i].strip():
        usage.append(re.sub(r"^(Usage:)?\s*", "", lines[i]))
        i += 1
    description = []
    while i < len(lines) and not re.fullmatch(r"[A-Z][a-z ]*:", lines[i]):
        if lines[i].startswith("Outputs built in:"):
            break
        description.append(lines[i])
        i += 1
    sections = []
    outputs = ""
    for line in lines[i:]:
        if re.fullmatch(r"[A-Z][a-z ]*:", line):
            sections.append((line[:-1], []))
        elif line.startswith("Outputs built in:"):
            outputs = line
        elif not line.strip():
            continue
        elif line.startswith("  ") and not line.startswith("   "):
            name, _, help_text = line[2:].partition("  ")
            sections[-1][1].append(["entry", name.strip(), help_text.strip()])
        elif line.startswith("   "):
            item = sections[-1][1][-1]
            item[2] = (item[2] + " " + line.strip()).strip()
        else:
            sections[-1][1].append(["paragraph", line.strip()])
    return usage, " ".join(x.strip() for x in description if x.strip()), sections, outputs


# What a page needs beyond the help: what live play shows, how the desktop
# sees rqvplay, and where the sound goes.
EXTRA_SECTIONS = [
    ("STATUS LINE", [
        "On a terminal, live play shows one line, redrawn in place: the time played and the song's total time "
        "(one pass, as --info gives it), for a looping song the pass through its loop, the song's number in the "
        "list, the output (FluidSynth (silent) when no audio output could be opened), the volume and the "
        "song's name (its catalogue title, else the file's name), and [paused] while paused. When the terminal "
        "is too narrow the name, the output, the volume and the number give way in that order; under 60 "
        "columns a compact form keeps the time, the loop and [paused].",
        "Without a terminal (output or input a file or a pipe) there is no status line and there are no keys: "
        "the six lines of each song, one after another.",
    ]),
    ("SOUND", [
        "Device 0, FluidSynth, is an embedded synthesizer with a General MIDI sound font, playing through the "
        "first audio output that opens (PulseAudio or PipeWire, ALSA, JACK, SDL2, OSS) unless --audio-driver "
        "names one. A machine without audio output plays on in silence, and says so once.",
        "Songs for GS or XG modules are played as their module reads bank selects and drum parts: as the "
        "song's first GM system on, GS reset or XG system on says, else as the catalogue's module type says, "
        "else as GS.",
        "On an ALSA sequencer port (--device N) the events go to the port direct; the volume and a fade "
        "scale each channel's volume controller (7).",
    ]),
    ("OUTPUT FILES", [
        "--render, --export-smf and --map never write over what they read: OUT may not be the song or the "
        "sound font by any name (./x, a symbolic or a hard link), even with --force. The output is written as "
        "a new file beside OUT and renamed to OUT once complete, so a failed or interrupted write leaves the "
        "file that was there, or none, never half of one; a device or a FIFO is written in place.",
        "Ctrl+C or SIGTERM during a single render leaves a complete file of what was rendered so far; a "
        "collection keeps only its whole files. A render that would not fit its format or the free space is "
        "refused before anything is written, with what it would have needed. Samples beyond full scale are "
        "clipped, and one line says how many and the --gain that would avoid it.",
    ]),
    ("DESKTOP", [
        "While it plays, rqvplay is the MPRIS player org.mpris.MediaPlayer2.rqvplay on the session bus (a "
        "second one adds .instance<pid>), so media keys and playerctl -p rqvplay can play, pause, stop, skip, "
        "seek, set the volume and quit it; its metadata are the catalogue's title and game and the song's "
        "length. Installed, RQV files are the type audio/x-rqv (\"RQV song\"), which rqvplay opens.",
    ]),
]


def man_page(help_text, version_text):
    usage, description, sections, outputs = parse_help(help_text)
    version = version_text.split("\n", 1)[0]
    out = [
        '.TH RQVPLAY 1 "" "%s" "User Commands"' % escape(version),
        ".SH NAME",
        "rqvplay \\- play, inspect, export and draw RQV song files",
        ".SH SYNOPSIS",
        ".nf",
    ]
    for line in usage:
        program, _, rest = line.partition(" ")
        out.append("\\fB" + escape(program) + "\\fR " + styled(rest))
    out += [".fi", ".SH DESCRIPTION", escape(description)]
    for title, items in sections:
        out.append(".SH " + SECTIONS.get(title, title.upper()))
        for item in items:
            if item[0] == "entry":
                out += [".TP", styled(item[1]), escape(item[2])]
            else:
                out += [".PP", escape(item[1])]
    for title, paragraphs in EXTRA_SECTIONS:
        out.append(".SH " + title)
        for paragraph in paragraphs:
            out += [".PP", escape(paragraph)]
    if outputs:
        out += [".SH OUTPUTS", escape(outputs)]
    out += [".SH SEE ALSO", "\\fBfluidsynth\\fR(1), \\fBaconnect\\fR(1)"]
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_man_page.py RQVPLAY OUT.1")
    rqvplay, target = sys.argv[1:]
    help_text = subprocess.run([rqvplay, "--help"], capture_output=True, text=True, check=True).stdout
    version_text = subprocess.run([rqvplay, "--version"], capture_output=True, text=True, check=True).stdout
    with open(target, "w", encoding="utf-8") as f:
        f.write(man_page(help_text, version_text))


if __name__ == "__main__":
    main()
