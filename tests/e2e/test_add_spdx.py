#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""tools/add_spdx.py on a small git repository of its own: where the line
goes in each kind of file, which files get none, and --check's answer.

    test_add_spdx.py TOOLS/add_spdx.py
"""
import os
import subprocess
import sys
import tempfile

TAG = "SPDX-License-Identifier: BSD-3-Clause"

# (path, before, after; None: the file is left as it is)
CASES = [
    ("a.cpp", "int x;\n", f"// {TAG}\nint x;\n"),
    ("a.h", "#pragma once\n", f"/* {TAG} */\n#pragma once\n"),
    ("include/b.h.in", "#define V @V@\n", f"/* {TAG} */\n#define V @V@\n"),
    ("s.py", "#!/usr/bin/env python3\n\"\"\"Doc.\"\"\"\n",
     f"#!/usr/bin/env python3\n# {TAG}\n\"\"\"Doc.\"\"\"\n"),
    ("c.py", "#!/usr/bin/python3\n# -*- coding: utf-8 -*-\nx = 1\n",
     f"#!/usr/bin/python3\n# -*- coding: utf-8 -*-\n# {TAG}\nx = 1\n"),
    ("scripts/run", "#!/usr/bin/env bash\r\necho\r\n", f"#!/usr/bin/env bash\r\n# {TAG}\r\necho\r\n"),
    ("tool.in", "#!/bin/sh\nexit 0\n", f"#!/bin/sh\n# {TAG}\nexit 0\n"),
    ("CMakeLists.txt", "project(x)\n", f"# {TAG}\nproject(x)\n"),
    ("cmake/x.cmake", "", f"# {TAG}\n"),
    ("web/app.js", "export {};\n", f"// {TAG}\nexport {{}};\n"),
    ("r.rc", "#pragma code_page(65001)\n", f"// {TAG}\n#pragma code_page(65001)\n"),
    ("done.c", f"/* {TAG} */\nint y;\n", None),
    ("other.c", "// SPDX-License-Identifier: MIT\nint z;\n", None),
    ("notes.txt", "text\n", None),
    ("table.tsv", "a\tb\n", None),
    ("data/settings", "[MIDI]\n", None),
    ("web/node_modules/p/index.js", "module.exports = 1;\n", None),
    ("web/vendor/lib.min.js", "var a;\n", None),
]


def run(*args, cwd):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True)


def main():
    tool = os.path.abspath(sys.argv[1])
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        for path, before, _ in CASES:
            os.makedirs(os.path.dirname(os.path.join(root, path)) or root, exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8", newline="") as f:
                f.write(before)
        os.chmod(os.path.join(root, "scripts/run"), 0o755)
        run("git", "init", "-q", cwd=root)
        run("git", "add", ".", cwd=root)

        check = run(sys.executable, tool, "--check", root, cwd=root)
        flagged = {line.split(":")[0] for line in check.stderr.splitlines() if "no line" in line}
        expected = {path for path, _, after in CASES if after is not None}
        if check.returncode != 1 or flagged != expected:
            print(f"FAIL --check: exit {check.returncode}, flagged {sorted(flagged ^ expected)} wrongly")
            failures += 1

        if run(sys.executable, tool, root, cwd=root).returncode != 0:
            print("FAIL: the tool did not run")
            failures += 1
        for path, before, after in CASES:
            with open(os.path.join(root, path), encoding="utf-8", newline="") as f:
                got = f.read()
            if got != (before if after is None else after):
                print(f"FAIL {path}: {got!r}")
                failures += 1
        if not os.access(os.path.join(root, "scripts/run"), os.X_OK):
            print("FAIL: scripts/run lost its executable bit")
            failures += 1
        again = run(sys.executable, tool, "--check", root, cwd=root)
        if again.returncode != 0:
            print(f"FAIL: --check after adding: {again.stderr}")
            failures += 1
    print(f"{len(CASES) + 3 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
