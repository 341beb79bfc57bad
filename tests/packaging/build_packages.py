#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The Debian packages built from the source package as a distribution's
builder builds them: dpkg-buildpackage in a fresh Debian 12 root holding
build-essential and the build dependencies only, as a user who is not root,
without the network.

Two builds run at once, in folders of different names and under different
umasks (022, 077); their .deb files must be the same bytes. Every packaged
folder must be 0755 and every file 0644 (programs 0755), and lintian
--pedantic -I -E must name no tag, overridden or not, on the source package
and on each binary one. Only then are the packages copied to --out.

Needs root (see debian_root.py).
"""
import argparse
import concurrent.futures
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import io
import tarfile
import time

import debian_root

# The user the builds run as (nobody), and the two builds' folders: names
# of different lengths, so that a path kept in a binary shows.
BUILDER = "65534"
BUILDS = [("a", "022"), ("second-build-of-the-same-source", "077")]


def build_root(cache, source):
    """The root's tarball: build-essential (mmdebstrap's buildd variant) and
    what debian/control's Build-Depends name, installed by apt."""
    control = os.path.join(source, "debian", "control")
    options = ["--variant=buildd",
               "--customize-hook=mkdir -p \"$1\"/tmp/build-deps/debian",
               f"--customize-hook=copy-in {control} /tmp/build-deps/debian",
               "--customize-hook=chroot \"$1\" apt-get build-dep -y -q --no-install-recommends /tmp/build-deps",
               "--customize-hook=rm -rf \"$1\"/tmp/build-deps"]
    return debian_root.tarball(cache, "build-root", open(control).read(), options)


def source_files(dsc):
    """The .dsc and the files it lists."""
    folder = os.path.dirname(dsc)
    text = open(dsc).read()
    files = re.search(r"^Files:\n((?: .*\n)+)", text, re.M).group(1)
    return [dsc] + [os.path.join(folder, line.split()[2]) for line in files.splitlines()]


def build(tarball, cache, dsc, name, umask, jobs):
    """Builds the binary packages in a root of their own; answers the
    folder under the cache holding what dpkg-buildpackage made, or exits."""
    out = os.path.join(cache, f"built-{name}")
    shutil.rmtree(out, ignore_errors=True)
    log = out + ".log"
    with debian_root.Root(tarball, cache, os.path.join(cache, f"root-{name}")) as root:
        folder = f"/build/{name}"
        os.makedirs(root.file(folder))
        for path in source_files(dsc):
            shutil.copy(path, root.file(folder))
        root.run("chown", "-R", f"{BUILDER}:{BUILDER}", "/build", check=True)
        script = (f"umask {umask} && cd {folder} && dpkg-source -x {os.path.basename(dsc)} source && cd source && "
                  "dpkg-buildpackage -b -us -uc")
        command = root.command("setpriv", f"--reuid={BUILDER}", f"--regid={BUILDER}", "--clear-groups", "--",
                               "sh", "-c", script, env={"HOME": "/tmp", "DEB_BUILD_OPTIONS": f"parallel={jobs}"})
        started = time.monotonic()
        with open(log, "w") as f:
            # unshare -n: no network.
            r = subprocess.run(["unshare", "-n", *command], stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            with open(log) as f:
                sys.exit(f"build_packages: dpkg-buildpackage failed in {folder} (log {log}):\n{f.read()[-5000:]}")
        print(f"built in {folder} under umask {umask} in {time.monotonic() - started:.0f} s", flush=True)
        os.makedirs(out)
        for path in glob.glob(root.file(f"{folder}/*")):
            if os.path.isfile(path):
                shutil.copy(path, out)
    return out


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def modes_wrong(deb):
    """The entries of a package whose mode is not Debian's: folders 0755,
    files 0644, programs (under usr/bin) 0755."""
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    wrong = []
    with tarfile.open(fileobj=io.BytesIO(data)) as t:
        for entry in t:
            mode = entry.mode & 0o7777
            if entry.issym():
                continue
            want = 0o755 if entry.isdir() or re.match(r"\./usr/bin/[^/]+$", entry.name) else 0o644
            if mode != want or entry.uid != 0 or entry.gid != 0:
                wrong.append(f"{entry.name} {mode:o} {entry.uid}:{entry.gid}")
    return wrong


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dsc", required=True, help="the source package's .dsc, beside its files")
    parser.add_argument("--source", required=True, help="the unpacked source the .dsc was made of")
    parser.add_argument("--cache", required=True, help="where the roots' tarballs and apt's downloads are kept")
    parser.add_argument("--out", required=True, help="where the packages go once they passed")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2),
                        help="the parallel jobs of each of the two builds")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("build_packages: needs root (it makes a Debian root and enters it with chroot)")
    started = time.monotonic()
    cache = os.path.abspath(args.cache)
    os.makedirs(cache, exist_ok=True)
    dsc = os.path.abspath(args.dsc)
    # The packages of an earlier run go first: after a failed run there are none.
    for old in glob.glob(os.path.join(args.out, "*.deb")) + glob.glob(os.path.join(args.out, "*.dsc")) + \
            glob.glob(os.path.join(args.out, "*.tar.xz")):
        os.remove(old)
    tarball = build_root(cache, args.source)

    with concurrent.futures.ThreadPoolExecutor(len(BUILDS)) as pool:
        built = list(pool.map(lambda b: build(tarball, cache, dsc, b[0], b[1], args.jobs), BUILDS))
    print(f"the two builds took {time.monotonic() - started:.0f} s", flush=True)

    failures = []
    debs = [sorted(os.path.basename(p) for p in glob.glob(os.path.join(folder, "*.deb"))) for folder in built]
    if debs[0] != debs[1] or not debs[0]:
        failures.append(f"the builds made different packages: {debs}")
    for name in debs[0]:
        sums = [sha256(os.path.join(folder, name)) for folder in built if os.path.exists(os.path.join(folder, name))]
        same = len(sums) == len(built) and len(set(sums)) == 1
        print(("ok   " if same else "FAIL ") + f"{name} is the same in both builds: {' '.join(s[:16] for s in sums)}")
        if not same:
            failures.append(f"{name} differs between the builds (diffoscope shows how)")
    for name in debs[0]:
        for folder in built:
            wrong = modes_wrong(os.path.join(folder, name))
            if wrong:
                failures.append(f"{os.path.relpath(folder, cache)}/{name}: modes not Debian's: {wrong[:10]}")

    # lintian on the host, whose lintian is Debian 12's. Every tag counts,
    # an overridden one too, but for those debian/source/lintian-overrides
    # explains (lintian names one that no longer matches: unused-override).
    packages = [dsc] + [os.path.join(built[0], name) for name in debs[0]]
    r = subprocess.run(["lintian", "--pedantic", "-I", "-E", "--show-overrides", "--tag-display-limit", "0",
                        *packages], capture_output=True, text=True)
    print(r.stdout, end="")
    tags = [line for line in r.stdout.splitlines() if re.match(r"^[EWIPXC]: ", line)]
    overridden = [line for line in r.stdout.splitlines() if line.startswith("O: ")]
    explained = [line for line in overridden if line.startswith("O: rqv-player source: ")]
    if tags or overridden != explained or r.returncode != 0:
        failures.append(f"lintian: {len(tags)} tags, {len(overridden) - len(explained)} overridden in a binary "
                        f"package, exit {r.returncode}")
    else:
        print(f"ok   lintian --pedantic -I -E: no tag on {len(packages)} packages "
              f"({len(explained)} of the source package's overridden, see debian/source/lintian-overrides)")

    if failures:
        for failure in failures:
            print("FAIL " + failure)
        return 1
    os.makedirs(args.out, exist_ok=True)
    for path in [os.path.join(built[0], name) for name in debs[0]] + source_files(dsc):
        shutil.copy(path, args.out)
    print(f"the packages are in {args.out}; made and checked in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
