#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""`cmake --install` into a fresh prefix: the program, its man page and its
bash completion. The man page must render without warnings and hold every
form and option of --help; the completion must offer exactly the options
--help lists and the right kind of file after each form.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

from checker import Checker, remove_at_exit


def help_entries(help_text):
    """(name, text) of every entry of the help's sections."""
    entries = []
    for line in help_text.splitlines():
        if re.match(r"  \S", line):
            name, _, text = line[2:].partition("  ")
            entries.append([name.strip(), text.strip()])
        elif line.startswith("   ") and entries:
            entries[-1][1] = (entries[-1][1] + " " + line.strip()).strip()
    return entries


def help_options(help_text):
    """Every option an entry of Forms or Options begins with."""
    names = set()
    section = None
    for line in help_text.splitlines():
        if re.fullmatch(r"[A-Z][a-z ]*:", line):
            section = line
        elif section in ("Forms:", "Options:") and re.match(r"  \S", line):
            names.update(re.findall(r"--[a-z-]+", line.split("  ")[1]))
    return names


def complete(completion, cwd, *words):
    """What the completion offers for the last word."""
    script = (f'source "{completion}"; COMP_WORDS=({" ".join(repr(w) for w in words)}); '
              'COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _rqvplay; printf "%s\\n" "${COMPREPLY[@]}"')
    r = subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=cwd)
    return sorted(x for x in r.stdout.split("\n") if x)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmake", required=True)
    ap.add_argument("--build-dir", required=True)
    ap.add_argument("--work-dir", required=True)
    a = ap.parse_args()
    shutil.rmtree(remove_at_exit(a.work_dir), ignore_errors=True)
    prefix = os.path.join(a.work_dir, "prefix")
    r = subprocess.run([a.cmake, "--install", a.build_dir, "--prefix", prefix], capture_output=True, text=True)
    rqvplay = os.path.join(prefix, "bin", "rqvplay")
    man = os.path.join(prefix, "share", "man", "man1", "rqvplay.1")
    completion = os.path.join(prefix, "share", "bash-completion", "completions", "rqvplay")
    c = Checker(rqvplay, 60)
    c.expect(r.returncode == 0, f"cmake --install: {r.stderr.strip()}")
    for path in (rqvplay, man, completion):
        c.expect(os.path.isfile(path), f"not installed: {os.path.relpath(path, prefix)}")
    if c.failures:
        print(f"{c.checks} checks, {len(c.failures)} failed")
        return 1
    rc, help_text, _ = c.run("--help")
    c.expect(rc == 0 and c.run("--version")[1].startswith("rqvplay "), "the installed rqvplay does not run")

    # The man page: no warnings from groff; every usage line, and every
    # entry with its text (rendered without hyphenation, on long lines).
    groff = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-rHY=0", "-rLL=250n", man], capture_output=True)
    c.expect(groff.returncode == 0 and groff.stderr == b"", f"groff: {groff.stderr.decode()[:300]}")
    page = re.sub(r".\x08", "", groff.stdout.decode("utf-8", "replace"))
    page = re.sub(r"\s+", " ", page.replace("\u2010", "-").replace("\u2212", "-").replace("\u2019", "'"))
    usage = [re.sub(r"^Usage:\s*", "", x).strip() for x in help_text.split("\n\n", 1)[0].splitlines()]
    for line in usage:
        c.expect(re.sub(r"\s+", " ", line) in page, f"the man page lacks the form {line!r}")
    entries = help_entries(help_text)
    c.expect(len(entries) >= 18, f"--help has only {len(entries)} entries")
    for name, text in entries:
        c.expect(f" {name} {text} " in page, f"the man page lacks the entry {name!r}: {text[:40]!r}...")
    for section in ("SYNOPSIS", "DESCRIPTION", "FORMS", "OPTIONS", "EXIT STATUS"):
        c.expect(section in page, f"the man page has no {section}")
    options = help_options(help_text)

    # The completion: the options of --help, and files by form.
    folder = os.path.join(a.work_dir, "files")
    os.makedirs(os.path.join(folder, "songs"))
    for name in ("a.rqv", "B.RQV", "out.mid", "font.sf2", "list.m3u"):
        open(os.path.join(folder, name), "w").close()
    offered = set(complete(completion, folder, "rqvplay", "-"))
    c.expect(offered == options, f"the completion offers {sorted(offered ^ options)} unlike --help")
    cases = [
        (["rqvplay", "--ex"], ["--export-smf"]),
        (["rqvplay", ""], ["B.RQV", "a.rqv", "list.m3u", "songs"]),
        (["rqvplay", "--info", ""], ["B.RQV", "a.rqv", "songs"]),
        (["rqvplay", "--scan", ""], ["songs"]),
        (["rqvplay", "--export-smf", ""], ["B.RQV", "a.rqv", "font.sf2", "list.m3u", "out.mid", "songs"]),
        (["rqvplay", "--export-smf", "out.mid", ""], ["B.RQV", "a.rqv", "songs"]),
        (["rqvplay", "--map", "a.rqv", ""], ["B.RQV", "a.rqv", "font.sf2", "list.m3u", "out.mid", "songs"]),
        (["rqvplay", "a.rqv", "--soundfont", ""], ["font.sf2", "songs"]),
        (["rqvplay", "--export-smf", "out.mid", "a.rqv", "--loops", ""], []),
        (["rqvplay", "--list-devices", ""], []),
        (["rqvplay", "--render", ""], ["B.RQV", "a.rqv", "font.sf2", "list.m3u", "out.mid", "songs"]),
        (["rqvplay", "--render", "songs/", "a.rqv", ""], ["B.RQV", "a.rqv", "list.m3u", "songs"]),
        (["rqvplay", "--render", "songs/", "--name", ""], []),
        (["rqvplay", "--render", "songs/", "--jobs", "4", ""], ["B.RQV", "a.rqv", "list.m3u", "songs"]),
    ]
    for words, expected in cases:
        got = complete(completion, folder, *words)
        c.expect(got == expected, f"completing {words}: {got}, expected {expected}")

    print(f"{c.checks} checks, {len(c.failures)} failed")
    return 1 if c.failures else 0


if __name__ == "__main__":
    sys.exit(main())
