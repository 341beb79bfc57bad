#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The 32-bit probe of scripts/lib/wine-loaders.sh, with stand-in loaders:
# each case names a loader and whether the 32-bit suites would run, or the
# reason printed for skipping them.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# What a kernel without 32-bit support makes of an i386 program: an ELF
# file it cannot execute.
printf '\177ELF\001\001\001\000\000\000\000\000\000\000\000\000\002\000\003\000' >"$work/foreign-elf"
chmod +x "$work/foreign-elf"
printf '#!/bin/sh\necho wine-8.0\n' >"$work/working-loader"
chmod +x "$work/working-loader"
# A loader the kernel runs but that fails: a broken Wine, which the suites
# are to report rather than be skipped.
printf '#!/bin/sh\necho "error while loading shared libraries" >&2\nexit 127\n' >"$work/broken-loader"
chmod +x "$work/broken-loader"

failures=0
check() {
  local loader=$1 want=$2 got
  got=$(RQV_WINE32_LOADER=$loader bash -c 'source "$1"; wine32_usable && echo run' _ \
    "$here/../../scripts/lib/wine-loaders.sh")
  if [ "$got" = "$want" ]; then
    echo "ok: $(basename "$loader"): $got"
  else
    echo "FAILED: $(basename "$loader"): want '$want', got '$got'"
    failures=$((failures + 1))
  fi
}

check "$work/foreign-elf" "this kernel cannot run 32-bit programs"
check "$work/missing" "Wine's 32-bit part is not installed ($work/missing is missing)"
check "$work/working-loader" "run"
check "$work/broken-loader" "run"

# The 64-bit runner goes through the 64-bit loader whatever the 32-bit one
# is, and tells Wine to start further programs through it too.
got=$(RQV_WINE64_LOADER=$work/print-args RQV_WINE32_LOADER=$work/foreign-elf bash -c '
  printf "#!/bin/sh\necho \"\$WINELOADER \$0 \$*\"\n" >"$2"; chmod +x "$2"
  source "$1"; wine64_run prog.exe a b' _ "$here/../../scripts/lib/wine-loaders.sh" "$work/print-args")
if [ "$got" = "$work/print-args $work/print-args prog.exe a b" ]; then
  echo "ok: wine64_run: $got"
else
  echo "FAILED: wine64_run: got '$got'"
  failures=$((failures + 1))
fi

[ "$failures" -eq 0 ]
