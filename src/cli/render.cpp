// Rendering a song with the synthesizer into an audio file.
#include "cli/commands.h"
#include "cli/output.h"
#include "cli/outputs.h"
#include "platform/posix/soundfont.h"
#include "platform/posix/synth.h"
#include "platform/posix/synth_render.h"
#include "playback/player.h"
#include "playback/route.h"

#include <cstdio>
#include <limits>
#include <string>

namespace {
const MidiOutputDriver* const renderDrivers[] = {&synthRenderDriver};
}

int RunRender(const Options& options) {
    const char* outPath = options.words[0].c_str();
    const char* path = options.words[1].c_str();
    SetSynthOptions({options.soundFont});
    SetMidiOutputDrivers(renderDrivers, 1);
    if (int failed = LoadSongOrFail(path)) return failed;
    if (!options.maxMs && WalkSongRoute().loops) {
        PlayerShutdown();
        return UsageError(std::string(path) + " loops for ever: --render needs --max-ms T");
    }
    if (int failed = CheckSoundFont()) {
        PlayerShutdown();
        return failed;
    }
    std::string error;
    ResultCode r = BeginRendering(
        outPath, options.maxMs ? *options.maxMs * 1000u : std::numeric_limits<std::uint64_t>::max(), &error);
    if (r != RESULT_OK) {
        PlayerShutdown();
        std::string font = FindSoundFont(CurrentSynthOptions().soundFont);
        return Fail(r == RESULT_DEVICE_BUSY ? font.c_str() : outPath, r);
    }
    // A song without sound renders as the release tail alone.
    if (WalkSongRoute().sendsEvents) {
        SetOutputDevice(MIDI_MAPPER);
        r = StartPlayback();
    }
    // Waits in real time: the clock service is the rendering's own now.
    while (r == RESULT_OK && IsPlaying() && !WaitRenderingHeld(100)) {}
    PlayerShutdown();
    ResultCode finished = FinishRendering(nullptr);
    if (r != RESULT_OK) return Fail(path, r);
    if (finished != RESULT_OK) return Fail(outPath, finished);
    return 0;
}
