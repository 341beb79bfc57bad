// SPDX-License-Identifier: BSD-3-Clause
#include "platform/posix/soundfont.h"

#include <sys/stat.h>

// Picks the first listed path that stat reports as a regular file, following symbolic links; a
// chosen path is returned unchecked, even if nothing is there.
const char* const systemSoundFonts[3] = {
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "/usr/share/sounds/sf2/default-GM.sf2",
};

namespace {
bool IsFile(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
}  // namespace

std::string FindSoundFont(const std::string& chosen) {
    if (!chosen.empty()) return chosen;
    for (const char* path : systemSoundFonts) {
        if (IsFile(path)) return path;
    }
    return {};
}
