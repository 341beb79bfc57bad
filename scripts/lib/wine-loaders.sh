# SPDX-License-Identifier: BSD-3-Clause
# Wine's two loaders, for scripts that source this file.
#
# Debian's `wine` and `wineboot` wrappers run everything through the 32-bit
# loader as soon as Wine's 32-bit part is installed, and a kernel that cannot
# run 32-bit programs then fails every Wine command, the 64-bit ones too. So
# each program is started through the loader of its own width, and Wine's
# own set-up (wineboot, reg) through the 64-bit one. RQV_WINE64_LOADER and
# RQV_WINE32_LOADER name other loaders (a different Wine, or a test's).

RQV_WINE64_LOADER=${RQV_WINE64_LOADER:-/usr/lib/wine/wine64}
RQV_WINE32_LOADER=${RQV_WINE32_LOADER:-/usr/lib/wine/wine}
# Elsewhere than on Debian the `wine` on PATH is the loader itself.
if [ ! -x "$RQV_WINE64_LOADER" ] && command -v wine64 >/dev/null 2>&1; then
  RQV_WINE64_LOADER=$(command -v wine64)
fi

# Runs a 64-bit Windows program (or Wine's own tools) through the 64-bit
# loader. WINELOADER makes Wine start the programs it starts in turn
# through the same pair of loaders.
wine64_run() {
  WINELOADER=$RQV_WINE64_LOADER "$RQV_WINE64_LOADER" "$@"
}

# Whether this machine runs 32-bit Windows programs: Wine's 32-bit loader
# is there and the kernel executes it. The loader itself is asked, since
# that depends on how the kernel was built and set up, not on the
# machine's name. A loader that runs but fails is a broken Wine, which the
# 32-bit suites are left to report. Prints the reason to skip on standard
# output when it cannot.
wine32_usable() {
  local output status=0
  if [ ! -e "$RQV_WINE32_LOADER" ]; then
    echo "Wine's 32-bit part is not installed ($RQV_WINE32_LOADER is missing)"
    return 1
  fi
  # The shell's and the kernel's words, untranslated.
  output=$(LC_ALL=C "$RQV_WINE32_LOADER" --version 2>&1) || status=$?
  if [ "$status" -ne 0 ] && [[ $output == *"Exec format error"* ]]; then
    echo "this kernel cannot run 32-bit programs"
    return 1
  fi
  return 0
}
