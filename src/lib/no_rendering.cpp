// SPDX-License-Identifier: BSD-3-Clause
// librqv built without the synthesizer: everything but rendering.
#include "lib/song_rendering.h"
#include "playback/player.h"
#include "rqv/rqv.h"

// Stands in for the synthesizer so that the rest of the library links and runs without one. Making
// a rendering still checks the settings, then answers RQV_ERROR_NO_SYNTHESIZER with the handle
// left null, so callers that test the handle go no further. The other calls ignore their rendering
// and answer with the same code or a fixed number.
struct SongRendering {};

int MakeSongRendering(SongImage& song, const RenderSettings& settings, SongRendering** rendering, std::string* error,
                      std::string*) {
    *rendering = nullptr;
    // The settings are checked as where it renders.
    RouteTimes times{};
    RenderSpan span{};
    // A fault in the settings comes first: the planner's own code and text are returned, and only
    // settings that can be planned get the fixed answer below.
    if (int code = PlanSongSpan(song, PLAYER_BUFFER_SIZE, settings, &times, &span, error); code != RQV_OK) return code;
    *error = "this build of librqv has no synthesizer (built without FluidSynth)";
    return RQV_ERROR_NO_SYNTHESIZER;
}

void DeleteSongRendering(SongRendering*) {}

int ReadSongRendering(SongRendering*, float*, std::size_t, std::size_t* got) {
    *got = 0;
    return RQV_ERROR_NO_SYNTHESIZER;
}

int SeekSongRendering(SongRendering*, std::uint64_t, std::string*) { return RQV_ERROR_NO_SYNTHESIZER; }

std::uint64_t SongRenderingPosition(const SongRendering*) { return 0; }

std::uint32_t SynthThreadsChosen() { return 1; }

std::uint64_t SynthesizersMade() { return 0; }

int ReplanSongRendering(SongRendering*, std::uint32_t, double, std::string*) { return RQV_ERROR_NO_SYNTHESIZER; }

int FadeOutSongRenderingNow(SongRendering*, double) { return RQV_ERROR_NO_SYNTHESIZER; }

std::uint64_t SongRenderingEnd(const SongRendering*) { return 0; }

std::uint32_t SongRenderingRate(const SongRendering*) { return 0; }

std::uint32_t RenderingLoops(const SongRendering*) { return 0; }

double RenderingFadeSeconds(const SongRendering*) { return 0; }

int SetSongRenderingGain(SongRendering*, double) { return RQV_ERROR_NO_SYNTHESIZER; }

std::uint32_t SongRenderingTempo(const SongRendering*) { return 0; }
