// SPDX-License-Identifier: BSD-3-Clause
#include "lib/song_rendering.h"

#include "lib/openmp_threads.h"

#include "platform/posix/soundfont.h"
#include "platform/posix/synth.h"
#include "platform/posix/synth_renderer.h"
#include "playback/offline_stream.h"
#include "playback/sound_module.h"
#include "rqv/rqv.h"
#include "song/catalogue.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// A release after the player's stop lasts at most this long, and a cut
// fades out over SPAN_CUT_FADE_US: rqvplay's figures.
constexpr std::uint64_t RELEASE_MAX_US = 5'000'000;
// A seek renders this long before its target unheard.
constexpr std::uint64_t SEEK_PREROLL_US = 2'000'000;
// The most frames synthesized in one go.
constexpr std::uint64_t CHUNK_FRAMES = 8192;

// Making a synthesizer, loading its font and deleting it go through
// FluidSynth's process-wide state (its first-time set-up, its sample
// cache, whose count of users FluidSynth 2.3 raises outside its own lock);
// one at a time, while the synthesizers made render at once.
std::mutex synthMaking;
std::atomic<std::uint64_t> synthesizersMade{0};

// What the device does next, in the order it does it: a message for the
// synthesizer at its event's frame, the player's stop, or the plan's end.
struct Step {
    enum Kind { Short, Sysex, Stop, PlanEnd } kind;
    std::uint64_t frame;  // the event's, the stop's or the plan's end
    std::uint32_t message = 0;
    // A system-exclusive message, F0 to F7: where it lies in the
    // rendering's sysex bytes.
    std::size_t bytesAt = 0;
    std::size_t byteCount = 0;
};

// Room the steps of one event and their messages take: kept from event to
// event, so that reading allocates nothing once they have grown to it.
constexpr std::size_t STEPS_RESERVED = 256;
constexpr std::size_t SYSEX_BYTES_RESERVED = 4096;

enum class Phase { Playing, Releasing, Done };

}  // namespace

struct SongRendering {
    SongImage* song = nullptr;
    RenderSettings settings;
    SynthOptions synthOptions;
    RouteTimes times{};
    RenderSpan span{};
    fluid_settings_t* fluidSettings = nullptr;
    // The synthesizer that loaded the font, which renders until it has
    // been used; after that each start again renders on a new one that
    // shares its font, so that it begins as fresh as the first.
    fluid_synth_t* owner = nullptr;
    fluid_synth_t* sharing = nullptr;
    bool ownerUsed = false;
    SynthRenderer renderer;
    OfflineStream stream;
    // Where the stream starts in the song (a seek's target); the stream's
    // times count from there.
    std::uint64_t originUs = 0;
    bool seeking = false;
    Phase phase = Phase::Done;
    // The steps of one event, taken from nextStep on; emptied (keeping
    // their room) when all are taken.
    std::vector<Step> steps;
    std::size_t nextStep = 0;
    std::vector<std::uint8_t> sysexBytes;
    // The first step's, once it has come up: the frame the output reaches
    // before the step is taken.
    bool reachKnown = false;
    std::uint64_t reach = 0;
    RendererRelease release;
    std::vector<float> releaseFrames;
    std::size_t releaseOffset = 0;  // frames of it read
    bool firstNoteKnown = false;
    std::uint64_t firstNoteFrame = 0;
    // With loop points: the frames of the rendering left out of what is
    // read, [skipFrom, skipTo), rendered into `skipped`.
    std::uint64_t skipFrom = 0;
    std::uint64_t skipTo = 0;
    std::vector<float> skipped;
};

namespace {

fluid_synth_t* Sounding(const SongRendering& r) { return r.sharing ? r.sharing : r.owner; }

void DropSharing(SongRendering& r) {
    if (r.sharing) DeleteSharingSynth(r.sharing);
    r.sharing = nullptr;
}

// A synthesizer as fresh as a new one: the owner if it has not played
// yet, else one that shares its font.
bool FreshSynth(SongRendering& r, std::string* error) {
    std::lock_guard<std::mutex> lock(synthMaking);
    DropSharing(r);
    if (!r.ownerUsed) return true;
    r.sharing = NewSharingSynth(r.fluidSettings, r.owner, r.synthOptions, error);
    if (r.sharing) synthesizersMade.fetch_add(1);
    return r.sharing != nullptr;
}

// The stream from the song's start, or from a seek's target, as the
// player starts its playbacks.
int StartStream(SongRendering& r, std::uint64_t frame, std::string* error) {
    const std::uint32_t rate = r.settings.rate;
    // The earliest time that falls in the frame, so that the position is
    // the frame itself.
    const std::uint64_t us = frame == 0 ? 0 : (frame * 1'000'000u + rate - 1) / rate;
    r.originUs = us;
    r.seeking = frame != 0;
    r.steps.clear();
    r.nextStep = 0;
    r.sysexBytes.clear();
    r.reachKnown = false;
    r.releaseFrames.clear();
    r.releaseOffset = 0;
    r.stream.time = {0, 0};
    r.phase = Phase::Done;
    // A fade started by hand ends with the stream: the settings' plan again.
    r.span = SpanOfSettings(r.times, r.settings);
    r.skipFrom = r.skipTo = 0;
    if (r.settings.loopPoints && r.times.loops) {
        const LoopPointFrames loop = LoopPointsOf(r.times, rate);
        r.skipFrom = loop.start;
        r.skipTo = loop.first;
    }
    if (!FreshSynth(r, error)) return RQV_ERROR_SYNTHESIZER;
    r.ownerUsed = true;
    StartRenderer(r.renderer, Sounding(r), rate, frame, r.span.endUs, r.span.fadeStartUs, r.span.endIsCut,
                  SPAN_CUT_FADE_US);
    const bool ended = r.times.loops ? frame >= r.renderer.endFrame : us >= r.span.stopUs;
    if (ended) {
        EndOfflineStream(r.stream);
        r.phase = Phase::Done;
        return RQV_OK;
    }
    r.phase = Phase::Playing;
    // A song without a sound is not played at all: the player's wait alone.
    if (!WalkSongRoute(*r.song, PLAYER_BUFFER_SIZE).sendsEvents) {
        EndOfflineStream(r.stream);
        return RQV_OK;
    }
    const ResultCode started = StartOfflineStream(r.stream, *r.song, r.seeking, us);
    if (started != RESULT_OK) r.phase = Phase::Done;
    switch (started) {
        case RESULT_OK: return RQV_OK;
        case RESULT_DEVICE_ERROR:
            *error = "the MIDI stream refuses the song's timebase of " + std::to_string(r.song->timebase);
            return RQV_ERROR_DEVICE;
        default: return RQV_ERROR_OUT_OF_MEMORY;
    }
}

std::uint64_t FrameOfStreamUs(const SongRendering& r, std::uint64_t streamUs) {
    const std::uint64_t us = streamUs > SPAN_NO_TIME - r.originUs ? SPAN_NO_TIME - 1 : r.originUs + streamUs;
    return FrameAtUs(us, r.settings.rate);
}

// What the device does when the player stops it at `frame`.
void QueueSilence(SongRendering& r, std::uint64_t frame) {
    SilenceOfflineStream(r.stream, [&r, frame](std::uint32_t message) {
        r.steps.push_back({Step::Short, frame, message});
    });
}

// The steps of the next event the device plays, or of the end: the
// player's stop after a song that ends, the plan's end of one cut or
// faded out.
void QueueNextSteps(SongRendering& r) {
    const std::uint64_t horizon = r.span.endUs == SPAN_NO_TIME ? SPAN_NO_TIME
                                  : r.span.endUs > r.originUs  ? r.span.endUs - r.originUs
                                                               : 0;
    PlayedEvent event{};
    while (r.nextStep == r.steps.size()) {
        if (!NextOfflineEvent(r.stream, &event)) {
            // The player stops the song PLAYER_END_DELAY_MS after its last
            // event; after a seek, where the song itself would stop.
            const std::uint64_t stopUs =
                r.seeking ? r.span.stopUs : r.stream.time.us + std::uint64_t{PLAYER_END_DELAY_MS} * 1000u;
            const std::uint64_t frame = r.seeking ? FrameAtUs(stopUs, r.settings.rate) : FrameOfStreamUs(r, stopUs);
            QueueSilence(r, frame);
            r.steps.push_back({Step::Stop, frame});
            EndOfflineStream(r.stream);
            return;
        }
        // The plan ends before the event; the event stays queued behind
        // the end, for a change of plan that moves the end past it.
        if (event.timeUs > horizon) r.steps.push_back({Step::PlanEnd, r.renderer.endFrame});
        const std::uint64_t frame = FrameOfStreamUs(r, event.timeUs);
        SendOfflineEvent(
            r.stream, event,
            [&r, frame](std::uint32_t message) {
                r.steps.push_back({Step::Short, frame, message});
            },
            [&r, frame](const std::uint8_t* bytes, std::uint32_t size) {
                r.steps.push_back({Step::Sysex, frame, 0, r.sysexBytes.size(), size});
                r.sysexBytes.insert(r.sysexBytes.end(), bytes, bytes + size);
            });
    }
}

// The frame the output reaches before the first step is taken.
std::uint64_t ReachOf(const SongRendering& r, const Step& step) {
    switch (step.kind) {
        case Step::Short: return FrameBeforeMessage(r.renderer, step.frame, IsNoteOn(step.message));
        case Step::Sysex: return FrameBeforeMessage(r.renderer, step.frame, false);
        case Step::Stop:
        case Step::PlanEnd: return std::max(r.renderer.frames, std::min(step.frame, r.renderer.endFrame));
    }
    return r.renderer.frames;
}

void TakeStep(SongRendering& r, const Step& step) {
    switch (step.kind) {
        case Step::Short:
            TakeMessageAt(r.renderer, IsNoteOn(step.message));
            SynthShortMessage(Sounding(r), step.message);
            break;
        case Step::Sysex:
            TakeMessageAt(r.renderer, false);
            SynthSysex(Sounding(r), r.sysexBytes.data() + step.bytesAt, static_cast<std::uint32_t>(step.byteCount));
            break;
        case Step::Stop:
            BeginRelease(r.renderer, r.release, step.frame, FrameAtUs(RELEASE_MAX_US, r.settings.rate),
                         FrameAtUs(SPAN_CUT_FADE_US, r.settings.rate));
            r.phase = Phase::Releasing;
            break;
        case Step::PlanEnd: r.phase = Phase::Done; break;
    }
}

// A font from memory as FluidSynth reads it, opened by its name.
struct FontReader {
    std::shared_ptr<const FontBytes> font;
    std::size_t at = 0;
};

void* OpenFont(const char* name) {
    std::shared_ptr<const FontBytes> font = FindKeptFontBytes(name);
    return font ? new (std::nothrow) FontReader{std::move(font)} : nullptr;
}

int ReadFont(void* buffer, fluid_long_long_t count, void* handle) {
    auto* r = static_cast<FontReader*>(handle);
    const std::size_t size = r->font->bytes.size();
    if (count < 0 || static_cast<std::uint64_t>(count) > size - r->at) return FLUID_FAILED;
    std::memcpy(buffer, r->font->bytes.data() + r->at, static_cast<std::size_t>(count));
    r->at += static_cast<std::size_t>(count);
    return FLUID_OK;
}

int SeekFont(void* handle, fluid_long_long_t offset, int origin) {
    auto* r = static_cast<FontReader*>(handle);
    const auto size = static_cast<fluid_long_long_t>(r->font->bytes.size());
    const fluid_long_long_t base = origin == SEEK_SET   ? 0
                                   : origin == SEEK_CUR ? static_cast<fluid_long_long_t>(r->at)
                                                        : size;
    if (offset < -base || offset > size - base) return FLUID_FAILED;
    r->at = static_cast<std::size_t>(base + offset);
    return FLUID_OK;
}

fluid_long_long_t TellFont(void* handle) {
    return static_cast<fluid_long_long_t>(static_cast<FontReader*>(handle)->at);
}

int CloseFont(void* handle) {
    delete static_cast<FontReader*>(handle);
    return FLUID_OK;
}

// Whether a font's first bytes say SoundFont 2 (uncompressed samples),
// by the version in its first chunk, "ifil".
bool UncompressedFont(const std::uint8_t* head, std::size_t size) {
    return size >= 34 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "sfbkLIST", 8) == 0 &&
           std::memcmp(head + 20, "INFOifil", 8) == 0 && head[32] == 2 && head[33] == 0;
}

// Gives the system the memory freed in the C library's arenas. Loading a
// font builds and frees the tables it reads, on the thread of the
// handle's start: each of 16 handles started on threads of their own
// leaves them in an arena of its own (34 MB of 183 MB with TimGM6mb).
void GiveBackFreedMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// What NewSynth of the player makes, with the log left to the host: the
// font checked here rather than by FluidSynth, which reports on the log.
fluid_synth_t* NewOwnerSynth(fluid_settings_t* settings, const SynthOptions& options, const FontBytes* bytes,
                             std::string* error) {
    const std::string& font = bytes ? bytes->name : options.soundFont;
    bool uncompressed = false;
    if (!bytes) {
        std::FILE* file = std::fopen(font.c_str(), "rb");
        if (!file) {
            *error = font + ": the file does not exist or cannot be read";
            return nullptr;
        }
        std::uint8_t head[34] = {};
        const std::size_t got = std::fread(head, 1, sizeof head, file);
        const bool isFont = got >= 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "sfbk", 4) == 0;
        (void)std::fclose(file);
        if (!isFont) {
            *error = font + ": not a SoundFont 2 file";
            return nullptr;
        }
        uncompressed = UncompressedFont(head, got);
    } else {
        uncompressed = UncompressedFont(bytes->bytes.data(), bytes->bytes.size());
    }
    fluid_settings_setint(settings, "synth.device-id", SYNTH_DEVICE_ID);
    fluid_settings_setstr(settings, "synth.midi-bank-select", options.bankSelect.c_str());
    fluid_settings_setnum(settings, "synth.gain", options.gain);
    std::lock_guard<std::mutex> lock(synthMaking);
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (synth && bytes) {
        fluid_sfloader_t* loader = new_fluid_defsfloader(settings);
        if (loader &&
            fluid_sfloader_set_callbacks(loader, OpenFont, ReadFont, SeekFont, TellFont, CloseFont) == FLUID_OK) {
            // Tried first: FluidSynth's own loaders would look for a file.
            fluid_synth_add_sfloader(synth, loader);
        } else {
            if (loader) delete_fluid_sfloader(loader);
            delete_fluid_synth(synth);
            synth = nullptr;
        }
    }
    if (!synth) {
        *error = "the synthesizer could not be made";
        return nullptr;
    }
    int loaded = FLUID_FAILED;
    {
        const OneOpenMpThread team(uncompressed);
        loaded = fluid_synth_sfload(synth, font.c_str(), 1);
    }
    GiveBackFreedMemory();
    if (loaded == FLUID_FAILED) {
        delete_fluid_synth(synth);
        *error = (bytes ? std::string("the sound font from memory") : font) + ": the sound font could not be loaded";
        return nullptr;
    }
    return synth;
}

}  // namespace

std::uint32_t SynthThreadsChosen() {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::clamp(processors, 1u, 8u);
}

int MakeSongRendering(SongImage& song, const RenderSettings& settings, SongRendering** rendering, std::string* error,
                      std::string* font) {
    *rendering = nullptr;
    auto* r = new (std::nothrow) SongRendering;
    if (!r) return RQV_ERROR_OUT_OF_MEMORY;
    r->song = &song;
    r->settings = settings;
    r->steps.reserve(STEPS_RESERVED);
    r->sysexBytes.reserve(SYSEX_BYTES_RESERVED);
    if (settings.loopPoints) r->skipped.assign(std::size_t{2} * CHUNK_FRAMES, 0.0f);
    ReserveRelease(r->release, &r->releaseFrames);
    if (int code = PlanSongSpan(song, PLAYER_BUFFER_SIZE, settings, &r->times, &r->span, error); code != RQV_OK) {
        delete r;
        return code;
    }
    // The bank selects as the song's sound module reads them.
    const FontBytes* bytes = settings.fontBytes.get();
    if (!bytes) r->synthOptions.soundFont = FindSoundFont(settings.soundFont);
    r->synthOptions.gain = settings.gain;
    switch (SongSoundModule(song, PLAYER_BUFFER_SIZE, FindCatalogueEntry(song.fileData, song.fileSize))) {
        case SoundModule::Gm: r->synthOptions.bankSelect = "gm"; break;
        case SoundModule::Gs: r->synthOptions.bankSelect = "gs"; break;
        case SoundModule::Xg: r->synthOptions.bankSelect = "xg"; break;
    }
    if (!bytes && r->synthOptions.soundFont.empty()) {
        *error = "no General MIDI sound font found: install timgm6mb-soundfont or fluid-soundfont-gm, or name one";
    } else {
        *font = bytes ? "from memory" : r->synthOptions.soundFont;
        r->fluidSettings = new_fluid_settings();
        if (r->fluidSettings) {
            const std::uint32_t threads = settings.threads == 0 ? SynthThreadsChosen() : settings.threads;
            fluid_settings_setnum(r->fluidSettings, "synth.sample-rate", settings.rate);
            fluid_settings_setint(r->fluidSettings, "synth.cpu-cores", static_cast<int>(threads));
            r->owner = NewOwnerSynth(r->fluidSettings, r->synthOptions, bytes, error);
            if (r->owner) synthesizersMade.fetch_add(1);
        }
        // The bytes stay with the handle's settings; the loaded font no
        // longer needs them.
    }
    if (!r->owner) {
        const bool noMemory = !r->fluidSettings && error->empty();
        DeleteSongRendering(r);
        return noMemory ? RQV_ERROR_OUT_OF_MEMORY : RQV_ERROR_SYNTHESIZER;
    }
    if (int code = StartStream(*r, 0, error); code != RQV_OK) {
        DeleteSongRendering(r);
        return code;
    }
    *rendering = r;
    return RQV_OK;
}

void DeleteSongRendering(SongRendering* r) {
    if (!r) return;
    EndOfflineStream(r->stream);
    {
        // Deleting a synthesizer goes through FluidSynth's process-wide
        // state too: the loaded fonts' samples, which it shares among the
        // synthesizers of one font and frees with the last, under a lock
        // of its own that ThreadSanitizer does not see.
        std::lock_guard<std::mutex> lock(synthMaking);
        DropSharing(*r);
        if (r->owner) delete_fluid_synth(r->owner);
        if (r->fluidSettings) delete_fluid_settings(r->fluidSettings);
    }
    delete r;
}

int ReadSongRendering(SongRendering* r, float* samples, std::size_t frames, std::size_t* got) {
    std::size_t done = 0;
    while (done < frames) {
        float* out = samples + 2 * done;
        const std::size_t wanted = frames - done;
        if (r->phase == Phase::Done) break;
        if (r->phase == Phase::Releasing) {
            const std::size_t held = r->releaseFrames.size() / 2 - r->releaseOffset;
            if (held == 0) {
                r->releaseOffset = 0;
                if (!NextReleaseFrames(r->renderer, r->release, &r->releaseFrames)) r->phase = Phase::Done;
                continue;
            }
            const std::size_t n = std::min(held, wanted);
            std::memcpy(out, r->releaseFrames.data() + 2 * r->releaseOffset, n * 2 * sizeof(float));
            r->releaseOffset += n;
            done += n;
            continue;
        }
        if (r->nextStep == r->steps.size()) {
            QueueNextSteps(*r);
            continue;
        }
        if (!r->reachKnown) {
            r->reach = ReachOf(*r, r->steps[r->nextStep]);
            r->reachKnown = true;
        }
        if (const std::uint64_t at = r->renderer.frames; at < r->reach) {
            std::uint64_t n = std::min<std::uint64_t>({r->reach - at, wanted, CHUNK_FRAMES});
            // Frames left out are rendered all the same, unread.
            const bool skipping = at >= r->skipFrom && at < r->skipTo;
            if (skipping) {
                n = std::min<std::uint64_t>({r->reach - at, r->skipTo - at, CHUNK_FRAMES});
                out = r->skipped.data();
            } else if (at < r->skipFrom) {
                n = std::min(n, r->skipFrom - at);
            }
            SynthesizeFrames(r->renderer, out, n);
            FadeAndCount(r->renderer, out, n);
            if (!skipping) done += static_cast<std::size_t>(n);
            continue;
        }
        const Step step = r->steps[r->nextStep++];
        r->reachKnown = false;
        TakeStep(*r, step);
        if (r->nextStep == r->steps.size()) {
            r->steps.clear();
            r->nextStep = 0;
            r->sysexBytes.clear();
        }
    }
    *got = done;
    return RQV_OK;
}

namespace {

// The frame of the song's first note from the start, where a rendering
// from the start starts its synthesizer; RENDERER_NO_FRAME for none up to
// `untilFrame`. The walk stops there: a looping song with no note would
// have it walk for ever.
std::uint64_t FirstNoteFrame(SongRendering& r, std::uint64_t untilFrame) {
    if (r.firstNoteKnown) return r.firstNoteFrame;
    OfflineStream walk;
    PlayedEvent event{};
    std::uint64_t first = RENDERER_NO_FRAME;
    bool ended = true;
    if (StartOfflineStream(walk, *r.song, false, 0) == RESULT_OK) {
        while (first == RENDERER_NO_FRAME) {
            if (!NextOfflineEvent(walk, &event)) break;
            if (FrameAtUs(event.timeUs, r.settings.rate) > untilFrame) {
                ended = false;
                break;
            }
            SendOfflineEvent(
                walk, event,
                [&](std::uint32_t message) {
                    if (IsNoteOn(message) && first == RENDERER_NO_FRAME)
                        first = FrameAtUs(event.timeUs, r.settings.rate);
                },
                [](const std::uint8_t*, std::uint32_t) {});
        }
    }
    EndOfflineStream(walk);
    // Known for good once found, or once the song has ended without one.
    r.firstNoteKnown = first != RENDERER_NO_FRAME || ended;
    r.firstNoteFrame = first;
    return first;
}

}  // namespace

namespace {

// The rendering's frames from the song's start, those left out included.
std::uint64_t RenderedPosition(const SongRendering* r) {
    // The release's frames are counted as they are made, a stretch ahead.
    return r->renderer.frames - (r->releaseFrames.size() / 2 - r->releaseOffset);
}

// A frame of the rendering as a frame of what is read, and back.
std::uint64_t ReadFrameOf(const SongRendering* r, std::uint64_t frame) {
    if (frame == RENDERER_NO_FRAME || frame <= r->skipFrom) return frame;
    return frame >= r->skipTo ? frame - (r->skipTo - r->skipFrom) : r->skipFrom;
}

std::uint64_t RenderedFrameOf(const SongRendering* r, std::uint64_t frame) {
    return frame >= r->skipFrom && r->skipTo > r->skipFrom ? frame + (r->skipTo - r->skipFrom) : frame;
}

int SeekRendered(SongRendering* r, std::uint64_t frame, std::string* error);

}  // namespace

int SeekSongRendering(SongRendering* r, std::uint64_t frame, std::string* error) {
    if (r->skipTo <= r->skipFrom) return SeekRendered(r, frame, error);
    // Loop points: the way up to the target is rendered whole, then the
    // part left out is left out again.
    const std::uint64_t target = RenderedFrameOf(r, frame);
    const int code = SeekRendered(r, target, error);
    const LoopPointFrames loop = LoopPointsOf(r->times, r->settings.rate);
    r->skipFrom = loop.start;
    r->skipTo = loop.first;
    return code;
}

namespace {

int SeekRendered(SongRendering* r, std::uint64_t frame, std::string* error) {
    // The notes struck again at a target begin with their attack, where
    // the rendering from the start has them part-way through: so the seek
    // starts a while before the target and renders up to it unheard, and
    // the notes of that while sound at the target as they would have.
    const std::uint32_t rate = r->settings.rate;
    const std::uint64_t preroll = FrameAtUs(SEEK_PREROLL_US, rate);
    const RenderSpan span = SpanOfSettings(r->times, r->settings);
    const std::uint64_t end = r->times.loops ? FrameAtUs(span.endUs, rate) : FrameAtUs(span.stopUs, rate);
    if (frame >= end) return StartStream(*r, frame, error);
    // The chorus's modulation runs with the synthesizer's clock: the
    // unheard start lies a whole number of its periods after the first
    // note, where the rendering from the start started its synthesizer,
    // so that it stands at the target as it would have there.
    double speed = 0;
    if (fluid_synth_get_chorus_group_speed(Sounding(*r), -1, &speed) != FLUID_OK || !(speed > 0)) speed = 1;
    const auto period = static_cast<std::uint64_t>(std::llround(rate / speed));
    const std::uint64_t first = FirstNoteFrame(*r, frame);
    std::uint64_t from = 0;
    if (first != RENDERER_NO_FRAME && frame > first + preroll + period) {
        from = first + (frame - preroll - first) / period * period;
    }
    if (int code = StartStream(*r, from, error); code != RQV_OK) return code;
    if (from != 0) {
        r->renderer.synthStarted = true;
        r->renderer.synthStartFrame = from;
    }
    r->skipFrom = r->skipTo = 0;
    std::vector<float> unheard(std::size_t{2} * CHUNK_FRAMES);
    while (RenderedPosition(r) < frame) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(CHUNK_FRAMES, frame - RenderedPosition(r)));
        std::size_t got = 0;
        if (int code = ReadSongRendering(r, unheard.data(), want, &got); code != RQV_OK) return code;
        if (got == 0) break;
    }
    return RQV_OK;
}

}  // namespace

std::uint64_t SongRenderingPosition(const SongRendering* r) { return ReadFrameOf(r, RenderedPosition(r)); }

std::uint64_t SynthesizersMade() { return synthesizersMade.load(); }

namespace {

// The plan's end among the queued steps: before the first step past it.
void PlaceEnd(SongRendering& r) {
    const auto untaken = r.steps.begin() + static_cast<std::ptrdiff_t>(r.nextStep);
    r.steps.erase(std::remove_if(untaken, r.steps.end(), [](const Step& s) { return s.kind == Step::PlanEnd; }),
                  r.steps.end());
    r.reachKnown = false;
    if (r.renderer.endFrame == RENDERER_NO_FRAME) return;
    auto past = std::find_if(r.steps.begin() + static_cast<std::ptrdiff_t>(r.nextStep), r.steps.end(),
                             [&r](const Step& s) { return s.kind != Step::Stop && s.frame > r.renderer.endFrame; });
    if (past != r.steps.end()) r.steps.insert(past, {Step::PlanEnd, r.renderer.endFrame});
}

// How far the fade has come at `frame`, 0 before it, 1 at its end.
double FadeProgress(const SynthRenderer& renderer, std::uint64_t frame) {
    if (renderer.fadeStartFrame == RENDERER_NO_FRAME || frame <= renderer.fadeStartFrame) return 0;
    if (frame >= renderer.endFrame) return 1;
    return static_cast<double>(frame - renderer.fadeStartFrame) /
           static_cast<double>(renderer.endFrame - renderer.fadeStartFrame);
}

// A fade that reaches silence `remainingUs` from the position, going on
// from the level the output has there.
void FadeFromHere(SongRendering& r, std::uint64_t remainingUs) {
    const std::uint32_t rate = r.settings.rate;
    const std::uint64_t at = r.renderer.frames;
    const double done = FadeProgress(r.renderer, at);
    const std::uint64_t remaining = std::max(FrameAtUs(remainingUs, rate), FrameAtUs(SPAN_CUT_FADE_US, rate));
    // The curve's length such that its rest from `done` on lasts `remaining`.
    const auto length = static_cast<std::uint64_t>(static_cast<double>(remaining) / (1.0 - done));
    const auto into = static_cast<std::uint64_t>(done * static_cast<double>(length));
    r.renderer.fadeStartFrame = at - std::min(at, into);
    r.renderer.endFrame = at + remaining;
    r.renderer.endIsCut = false;
    r.renderer.cutStartFrame = r.renderer.cutEndFrame = RENDERER_NO_FRAME;
    // The latest time that falls in the end frame or before.
    r.span.endUs = (r.renderer.endFrame + 1) * 1'000'000u / rate - 1;
    r.span.fadeStartUs = r.renderer.fadeStartFrame * 1'000'000u / rate;
    r.span.endIsCut = false;
    PlaceEnd(r);
}

}  // namespace

int ReplanSongRendering(SongRendering* r, std::uint32_t loops, double fadeSeconds, std::string* why) {
    if (!PlayingSettingsValid(loops, fadeSeconds)) return RQV_ERROR_INVALID_ARGUMENT;
    RenderSettings wanted = r->settings;
    wanted.loops = loops;
    wanted.fadeSeconds = fadeSeconds;
    RouteTimes times{};
    RenderSpan span{};
    if (int code = PlanSongSpan(*r->song, PLAYER_BUFFER_SIZE, wanted, &times, &span, why); code != RQV_OK) return code;
    r->settings = wanted;
    // A song that ends, and one whose end has come, keep their plan.
    if (!r->times.loops || r->phase != Phase::Playing) return RQV_OK;
    const std::uint64_t at = r->renderer.frames;
    const std::uint64_t fadeStart = FrameAtUs(span.fadeStartUs, r->settings.rate);
    if (fadeStart != RENDERER_NO_FRAME && fadeStart < at) {
        // The new plan's fade is due: it starts here, or goes on from here
        // over its new length.
        const auto fadeUs = static_cast<std::uint64_t>(std::llround(fadeSeconds * 1e6));
        FadeFromHere(*r,
                     static_cast<std::uint64_t>((1.0 - FadeProgress(r->renderer, at)) * static_cast<double>(fadeUs)));
        return RQV_OK;
    }
    r->span = span;
    // The plan's frames as StartRenderer sets them; the count and the
    // synthesizer's block grid go on as they were.
    SynthRenderer planned;
    StartRenderer(planned, nullptr, r->settings.rate, at, span.endUs, span.fadeStartUs, span.endIsCut,
                  SPAN_CUT_FADE_US);
    r->renderer.endFrame = planned.endFrame;
    r->renderer.fadeStartFrame = planned.fadeStartFrame;
    r->renderer.cutStartFrame = planned.cutStartFrame;
    r->renderer.cutEndFrame = planned.cutEndFrame;
    r->renderer.endIsCut = planned.endIsCut;
    PlaceEnd(*r);
    return RQV_OK;
}

int FadeOutSongRenderingNow(SongRendering* r, double seconds) {
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 3600) return RQV_ERROR_INVALID_ARGUMENT;
    if (r->phase != Phase::Playing) return RQV_OK;
    const auto us = static_cast<std::uint64_t>(std::llround(seconds * 1e6));
    // A plan that ends sooner keeps its end.
    const std::uint64_t end = r->renderer.endFrame;
    const std::uint64_t wanted = r->renderer.frames + FrameAtUs(std::max(us, SPAN_CUT_FADE_US), r->settings.rate);
    if (end != RENDERER_NO_FRAME && end <= wanted) return RQV_OK;
    FadeFromHere(*r, us);
    return RQV_OK;
}

std::uint64_t SongRenderingEnd(const SongRendering* r) {
    if (r->times.loops) return ReadFrameOf(r, r->renderer.endFrame);
    return FrameAtUs(r->span.stopUs, r->settings.rate);
}

std::uint32_t SongRenderingRate(const SongRendering* r) { return r->settings.rate; }

std::uint32_t RenderingLoops(const SongRendering* r) { return r->settings.loops; }

double RenderingFadeSeconds(const SongRendering* r) { return r->settings.fadeSeconds; }

std::uint32_t SongRenderingTempo(const SongRendering* r) { return r->stream.tempo; }

int SetSongRenderingGain(SongRendering* r, double gain) {
    if (!std::isfinite(gain) || gain < 0 || gain > 10) return RQV_ERROR_INVALID_ARGUMENT;
    r->settings.gain = gain;
    // The synthesizers a later seek makes take it from the options.
    r->synthOptions.gain = gain;
    fluid_synth_set_gain(Sounding(*r), static_cast<float>(gain));
    return RQV_OK;
}
