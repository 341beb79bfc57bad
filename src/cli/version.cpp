/*
 * Prints the player's version, then FluidSynth's or that it is not built in.
 */
#include "cli/commands.h"

#include <cstdio>

#if RQV_WITH_FLUIDSYNTH
#include <fluidsynth.h>
#endif

int RunVersion() {
    std::printf("rqvplay %s\n", RQVPLAY_VERSION);
#if RQV_WITH_FLUIDSYNTH
    std::printf("FluidSynth %s\n", fluid_version_str());
#else
    std::printf("FluidSynth: not built in\n");
#endif
    return 0;
}
