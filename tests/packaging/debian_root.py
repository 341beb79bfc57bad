# SPDX-License-Identifier: BSD-3-Clause
"""Fresh Debian 12 roots for the package check, made by mmdebstrap from
Debian's own packages and kept as tarballs under the cache: made again each
week or when what they hold changes, each use unpacks a fresh copy. apt's
downloads, mmdebstrap's as well as those in the roots, are kept under the
cache between runs. Needs root (the roots are made, entered with chroot and
given /proc).
"""
import datetime
import glob
import hashlib
import os
import shutil
import subprocess
import sys
import time

SUITE = "bookworm"
ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": "/root", "LANG": "C.UTF-8",
       "DEBIAN_FRONTEND": "noninteractive"}


def host_sources():
    """The host's Debian sources, so the root uses the same mirror."""
    for path in ["/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"]:
        if os.path.isfile(path) and SUITE in open(path).read():
            return path
    return None


def archives(cache):
    path = os.path.join(cache, "apt-archives")
    os.makedirs(os.path.join(path, "partial"), exist_ok=True)
    return path


def tarball(cache, name, what, options):
    """The tarball of a root called name, made by mmdebstrap with options
    unless one of the same what (a text: the packages, a file's contents)
    was made this week."""
    sources = host_sources()
    key = "\n".join([SUITE, what, *options, open(sources).read() if sources else "",
                     datetime.date.today().strftime("%G-%V")])
    made = os.path.join(cache, f"{name}-{hashlib.sha256(key.encode()).hexdigest()[:12]}.tar")
    if os.path.exists(made):
        return made
    for old in glob.glob(os.path.join(cache, f"{name}-*.tar")):
        os.remove(old)
    started = time.monotonic()
    cached = archives(cache)
    command = ["mmdebstrap", "--skip=essential/unlink", "--format=tar",
               "--setup-hook=mkdir -p \"$1\"/var/cache/apt/archives", f"--setup-hook=sync-in {cached} /var/cache/apt/archives/",
               *options,
               f"--customize-hook=sync-out /var/cache/apt/archives {cached}",
               SUITE, made + ".part"] + ([sources] if sources else [])
    r = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if r.returncode != 0:
        sys.exit(f"mmdebstrap failed ({name}):\n{r.stderr[-3000:]}")
    # apt's partial downloads are not kept.
    shutil.rmtree(os.path.join(cached, "partial"), ignore_errors=True)
    archives(cache)
    os.rename(made + ".part", made)
    print(f"made the Debian {SUITE} root {name} in {time.monotonic() - started:.0f} s", flush=True)
    return made


class Root:
    """A fresh root unpacked from a tarball at path, /proc mounted and apt's
    downloads kept under the cache between runs."""

    def __init__(self, tarball, cache, path):
        self.path = path
        self.archives = archives(cache)
        self.mounts = []
        self.tarball = tarball

    def __enter__(self):
        self.remove()
        os.makedirs(self.path)
        subprocess.run(["tar", "-xf", self.tarball, "-C", self.path], check=True)
        shutil.copy("/etc/resolv.conf", os.path.join(self.path, "etc", "resolv.conf"))
        self.mount(["-t", "proc", "proc"], "proc")
        self.mount(["--bind", self.archives], "var/cache/apt/archives")
        return self

    def mount(self, how, where):
        target = os.path.join(self.path, where)
        subprocess.run(["mount", *how, target], check=True)
        self.mounts.append(target)

    def remove(self):
        for target in reversed(self.mounts):
            subprocess.run(["umount", "-l", target], check=False)
        self.mounts = []
        if os.path.isdir(self.path):
            # A root a run left behind may still have its mounts.
            for target in ("proc", "var/cache/apt/archives"):
                subprocess.run(["umount", "-l", os.path.join(self.path, target)], capture_output=True)
            with open("/proc/self/mounts") as mounts:
                if any(line.split()[1].startswith(self.path + "/") for line in mounts):
                    sys.exit(f"something is still mounted under {self.path}")
            shutil.rmtree(self.path)

    def __exit__(self, *_):
        self.remove()

    def command(self, *command, env=None):
        return ["chroot", self.path, "env", "-i", *[f"{k}={v}" for k, v in {**ENV, **(env or {})}.items()], *command]

    def run(self, *command, check=False, env=None, timeout=600):
        """Exit status, standard output and standard error of a command in the root."""
        r = subprocess.run(self.command(*command, env=env), capture_output=True, encoding="utf-8", errors="replace",
                           stdin=subprocess.DEVNULL, timeout=timeout)
        if check and r.returncode != 0:
            sys.exit(f"{' '.join(command)} failed in the root:\n{r.stdout[-2000:]}{r.stderr[-2000:]}")
        return r.returncode, r.stdout, r.stderr

    def installed(self):
        return set(self.run("dpkg-query", "-W", "-f", "${Package}\\n", check=True)[1].split())

    def file(self, path):
        return os.path.join(self.path, path.lstrip("/"))
