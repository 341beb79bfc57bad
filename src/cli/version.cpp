// SPDX-License-Identifier: BSD-3-Clause
#include "cli/commands.h"
#include "rqv/rqv.h"

#include <cstdio>

#if RQV_WITH_FLUIDSYNTH
#include <fluidsynth.h>
#endif

int RunVersion() {
    // The library it is built on is of the same version.
    std::printf("rqvplay %s\n", rqv_version_string());
#if RQV_WITH_FLUIDSYNTH
    std::printf("FluidSynth %s\n", fluid_version_str());
#else
    std::printf("FluidSynth: not built in\n");
#endif
    return 0;
}
