// SPDX-License-Identifier: BSD-3-Clause
#include "platform/posix/live_outputs.h"

#if RQV_WITH_FLUIDSYNTH
#include "platform/posix/synth_live.h"
#endif
#if RQV_WITH_ALSA
#include "platform/posix/alsa_port.h"
#endif

namespace {
// Lists the drivers compiled in, closed by a null that keeps the array non-empty when neither is
// built and that the returned count leaves out.
const MidiOutputDriver* const liveDrivers[] = {
#if RQV_WITH_FLUIDSYNTH
    &synthLiveDriver,
#endif
#if RQV_WITH_ALSA
    &alsaPortDriver,
#endif
    nullptr,
};
}  // namespace

const MidiOutputDriver* const* LiveOutputDrivers(std::size_t* count) {
    *count = sizeof liveDrivers / sizeof liveDrivers[0] - 1;
    return liveDrivers;
}
