// SPDX-License-Identifier: BSD-3-Clause
// The C API of librqv (include/rqv/rqv.h.in) on the core: each handle a
// song of its own with an offline player, nothing shared between handles
// but what the core shares safely. No exception crosses the boundary.
#include "rqv/rqv.h"

#include "forms/event_lines.h"
#include "forms/midi_file.h"
#include "forms/result_text.h"
#include "forms/song_facts.h"
#include "lib/event_cursor.h"
#include "lib/export_limit.h"
#include "lib/song_rendering.h"
#include "lib/song_structure.h"
#include "platform/pcm16.h"
#include "playback/offline_stream.h"
#include "playback/player.h"
#include "playback/route.h"
#include "playback/route_layout.h"
#include "playback/sound_module.h"
#include "playback/work_budget.h"
#include "song/catalogue.h"
#include "song/song.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

// Puts the core behind a C interface, with everything a caller holds kept in one handle: the song,
// the settings, and a rendering and an event cursor once started. Opening loads the song, and
// closing releases it after what was made from it. The calls that can fail check their arguments,
// then run their work under a guard that turns exceptions into codes and keeps the reason as the
// handle's message. Samples can be read only after rqv_render_start, and cursor events only after
// rqv_events_start; the event lists and the MIDI export play the song afresh at each call.
struct rqv_song {
    SongImage song{};
    // The offline player the song was loaded with: only its buffer size
    // counts, which every walk of the route reads with.
    PlayerState player{};
    // rqv_last_message gives out a pointer into this string, so a later failure on the handle can
    // end the life of a pointer given before.
    std::string message;
    // True once `facts` is filled. A handle's song is loaded once, at opening, so the facts need
    // no second gathering.
    bool factsKnown = false;
    SongFacts facts{};
    RenderSettings settings;
    // Null until rqv_render_start succeeds, and null again when a later start fails; the calls
    // that need a rendering test it.
    SongRendering* rendering = nullptr;
    // The floats a 16-bit read converts, made at the start so that reads
    // allocate nothing.
    std::vector<float> s16Floats;
    // Null means no log. `logUser` is handed back to the callback as its first argument and is not
    // otherwise used.
    rqv_log_callback log = nullptr;
    void* logUser = nullptr;
    // Made by the first rqv_events_start, started anew by later starts and seeks, and freed when
    // the handle closes.
    EventCursor* cursor = nullptr;
    std::vector<std::uint8_t> cursorBytes;  // the last read's long events
    // The loops and fade of the last rqv_events_start, kept because rqv_events_seek is given only
    // a time and has to begin again with the same plan.
    std::uint32_t cursorLoops = 2;
    std::uint64_t cursorFadeUs = 0;
};

namespace {

// One value for the whole process, read by exports on whatever threads their handles are used,
// hence atomic.
std::atomic<std::uint64_t> exportLimit{MIDI_FILE_MAX_BYTES};

}  // namespace

void SetMidiExportLimit(std::uint64_t bytes) { exportLimit.store(bytes); }

namespace {

// A copy the caller frees with rqv_free; null when there is no memory.
char* CopyText(const std::string& text) {
    // One byte more than the text, for the ending zero that c_str() supplies. It is malloc's and
    // not new's because rqv_free releases it with free.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

void Report(rqv_song* song, int level, const std::string& text) {
    if (song->log) song->log(song->logUser, level, text.c_str());
}

// A failure: its text (the code's own when the call gave none) becomes
// the handle's last message and goes to its log.
int Failed(rqv_song* song, int code) {
    // Success passes through without touching the message or the log.
    if (code == RQV_OK) return code;
    if (song->message.empty()) song->message = rqv_error_string(code);
    Report(song, RQV_LOG_ERROR, song->message);
    return code;
}

// An argument refused before anything is done, with its reason.
int Refused(rqv_song* song, const char* why) {
    song->message = why;
    return Failed(song, RQV_ERROR_INVALID_ARGUMENT);
}

// Runs `body`, which answers a result code and may write its reason in
// the message, turning whatever it throws into a code. A failure leaves
// its reason as the last message; a success leaves the last failure's.
// Moving the texts allocates nothing, so a read that succeeds does not.
template <typename Body>
int Guarded(rqv_song* song, Body body) noexcept {
    // The old message is set aside and the current one emptied, so that Failed can tell whether
    // the body wrote a reason: when it is still empty, the code's own text is used.
    std::string previous = std::move(song->message);
    song->message.clear();
    int code = RQV_OK;
    try {
        code = body();
    } catch (const std::bad_alloc&) {
        // A reason half written before memory ran out is dropped, and Failed then puts in the
        // code's own text.
        song->message.clear();
        code = RQV_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        code = RQV_ERROR_INTERNAL;
        // Copying the exception's text may itself throw. The message is then left empty, which
        // again means the code's own text.
        try {
            song->message = e.what();
        } catch (...) {
            song->message.clear();
        }
    } catch (...) {
        code = RQV_ERROR_INTERNAL;
    }
    if (code == RQV_OK) {
        song->message = std::move(previous);
        return code;
    }
    try {
        // Failed may allocate, and it calls the log callback, which is the caller's code. Whatever
        // either throws has to stop here, because the function is noexcept and would otherwise end
        // the process.
        return Failed(song, code);
    } catch (...) {
        // No memory for the text: the code says it.
        return code;
    }
}

void Close(rqv_song* song) {
    // The cursor holds a pointer to the song, so it and the rendering go before the song is
    // unloaded. A handle whose loading failed comes here too, with neither of them made;
    // DeleteSongRendering therefore has to accept null.
    if (song->cursor) EndEventCursor(*song->cursor);
    delete song->cursor;
    DeleteSongRendering(song->rendering);
    UnloadSong(song->song, song->player);
    OfflinePlayerRelease(song->player);
    delete song;
}

template <typename Load>
int Open(Load load, const std::string& prefix, rqv_song** out, char** message) noexcept {
    // The message and the handle are set to null before the loading begins, so after a failure the
    // caller can pass either to rqv_free or rqv_close without harm.
    if (message) *message = nullptr;
    if (!out) {
        if (message) *message = CopyText(prefix + "no handle pointer was given");
        return RQV_ERROR_INVALID_ARGUMENT;
    }
    *out = nullptr;
    // Filled only when the player or the loader answers with a failure. After an exception it is
    // still empty, and the last lines use the code's general text instead.
    std::string why;
    int code = RQV_OK;
    try {
        auto* song = new rqv_song;
        // The image is made empty before the player is set up on it, because a failure at any
        // later step goes through Close, which unloads the image whatever it holds.
        ClearSongImage(song->song);
        code = OfflinePlayerInit(song->player, song->song);
        // The loader runs only on a player that was set up. Its ResultCode is returned to the
        // caller as the API's code without translation, so the two sets of codes must keep the
        // same numbers.
        if (code == RESULT_OK) code = load(song->song, song->player);
        if (code == RESULT_OK) {
            *out = song;
            return RQV_OK;
        }
        Close(song);
        why = prefix + ResultCodeText(code);
    } catch (const std::bad_alloc&) {
        code = RQV_ERROR_OUT_OF_MEMORY;
    } catch (...) {
        code = RQV_ERROR_INTERNAL;
    }
    // The prefix (a file's path, or nothing for bytes) stands before the reason in both cases.
    if (message) *message = CopyText(why.empty() ? prefix + rqv_error_string(code) : why);
    return code;
}

// Gathers the facts at the first request and answers from the handle afterwards. The reference is
// good for as long as the handle is open.
const SongFacts& Facts(rqv_song* song) {
    if (!song->factsKnown) {
        song->facts = GatherSongFacts(song->song, song->player.bufferSize);
        // Set after the gathering has returned: if that throws, the next call tries again instead
        // of answering with half-filled facts.
        song->factsKnown = true;
    }
    return song->facts;
}

// Both ends belong to the range. Infinities and NaN are refused, so a setting that passes can be
// used in arithmetic without another test.
bool InRange(double value, double low, double high) { return std::isfinite(value) && value >= low && value <= high; }

// Sets one setting after checking it, for each rqv_set_*.
template <typename Set>
int SetChecked(rqv_song* song, bool valid, const char* why, Set set) {
    // Without a handle there is nowhere to keep a message, so the caller gets the code alone.
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!valid) return Refused(song, why);
    return Guarded(song, [&] {
        set(song->settings);
        return RQV_OK;
    });
}

// What the device receives from the start: those at or before `maxUs`,
// at most `maxCount` of them, with `keep(event)` for each. RQV_OK, or why
// not.
template <typename Keep>
int PlayEvents(rqv_song* song, std::uint64_t maxUs, std::uint64_t maxCount, Keep keep) {
    OfflineStream stream;
    const ResultCode started = StartOfflineStream(stream, song->song, false, 0);
    int code = RQV_OK;
    if (started == RESULT_DEVICE_ERROR) {
        song->message = "the MIDI stream refuses the song's timebase of " + std::to_string(song->song.timebase);
        code = RQV_ERROR_DEVICE;
    } else if (started != RESULT_OK) {
        // Beside the refused timebase, a failed start is taken as a lack of memory.
        code = RQV_ERROR_OUT_OF_MEMORY;
    }
    // `keep` may throw (no memory): the stream is ended either way.
    struct Ending {
        // The guard is made whether or not the start succeeded, so the stream is ended after a
        // failed start as well.
        OfflineStream& stream;
        ~Ending() { EndOfflineStream(stream); }
    } ending{stream};
    PlayedEvent event{};
    std::uint64_t count = 0;
    // The count is tested before the stream is asked, so with a `maxCount` of 3 the fourth event
    // is never read. The time is tested after: the first event later than `maxUs` is read,
    // dropped, and ends the list.
    while (code == RQV_OK && count < maxCount && NextOfflineEvent(stream, &event) && event.timeUs <= maxUs) {
        // The event numbered RQV_EVENTS_MAX is still kept; the one after it fails the call. By
        // then `keep` has seen the earlier ones, so callers must discard what they gathered when
        // the code is not RQV_OK.
        if (++count > RQV_EVENTS_MAX) {
            song->message = "more than " + std::to_string(RQV_EVENTS_MAX) + " events";
            code = RQV_ERROR_TOO_LONG;
            break;
        }
        // The same `event` is filled again on the next turn, so `keep` has to copy what it wants
        // to hold.
        keep(event);
    }
    return code;
}

// The blocks come from realloc and may end up with the caller, who gives them to rqv_free, so they
// must be released with free and never with delete.
struct FreeBytes {
    void operator()(std::uint8_t* bytes) const { std::free(bytes); }
};

// Gives `block` `size` bytes, keeping what it holds; std::bad_alloc when
// there is no memory, when `block` is left as it was.
void GrowBlock(std::unique_ptr<std::uint8_t, FreeBytes>& block, std::size_t size) {
    // The first call passes null, for which realloc acts as malloc. The block may move, so
    // addresses into it must be taken again after each call.
    auto* grown = static_cast<std::uint8_t*>(std::realloc(block.get(), size));
    if (!grown) throw std::bad_alloc();
    // realloc has already freed or reused the old block. It is let go without freeing, because
    // reset alone would free it a second time.
    static_cast<void>(block.release());
    block.reset(grown);
}

// RQV_ERROR_TOO_LONG with the budget's message when playing up to
// `endUs` asks more work than the budget (playback/work_budget.h).
int RefuseOverBudget(rqv_song* song, std::uint64_t endUs) {
    // Counts the work from the song's route without playing it, so a song that asks too much is
    // refused before the cost is paid.
    const RouteTimes times = WalkRouteTimes(song->song, song->player.bufferSize);
    // An empty text means the work is within the budget; any other is the reason for refusing,
    // moved into the message.
    std::string refusal = WorkOverBudget(CountSongWork(song->song, song->player.bufferSize, times, endUs));
    if (refusal.empty()) return RQV_OK;
    song->message = std::move(refusal);
    return RQV_ERROR_TOO_LONG;
}

// The events the device receives up to `maxUs`, as --events lists them.
template <typename Keep>
int ListedEvents(rqv_song* song, std::uint64_t maxUs, Keep keep) {
    const SongRoute route = WalkSongRoute(song->song, song->player.bufferSize);
    // A song without a sound is not played: it sends nothing.
    if (!route.sendsEvents) return RQV_OK;
    // A looping song has no last event, so without a time it is refused before its work is even
    // counted. Given 60000000, the same song passes here and is listed for one minute.
    if (route.loops && maxUs == RQV_NO_LIMIT) {
        song->message = "the song loops for ever: its events need a limit in time";
        return RQV_ERROR_TOO_LONG;
    }
    if (int code = RefuseOverBudget(song, maxUs); code != RQV_OK) return code;
    // The largest count there is leaves the time and RQV_EVENTS_MAX as the only bounds.
    return PlayEvents(song, maxUs, std::numeric_limits<std::uint64_t>::max(), keep);
}

}  // namespace

extern "C" {

uint32_t rqv_version(void) { return RQV_VERSION; }

const char* rqv_version_string(void) { return RQV_VERSION_STRING; }

const char* rqv_error_string(int code) {
    switch (code) {
        case RQV_OK: return "no error";
        // These codes have the same numbers as the core's result codes, so the core's texts serve
        // for them. The codes after them belong to the API alone and have their texts here.
        case RQV_ERROR_FILE_NOT_FOUND:
        case RQV_ERROR_OUT_OF_MEMORY:
        case RQV_ERROR_FILE:
        case RQV_ERROR_NOT_RQV:
        case RQV_ERROR_BAD_RQV:
        case RQV_ERROR_DEVICE: return ResultCodeText(code);
        case RQV_ERROR_SYNTHESIZER: return "the synthesizer could not be made or its sound font loaded";
        case RQV_ERROR_INVALID_ARGUMENT: return "an argument is missing or out of range";
        case RQV_ERROR_NOT_RENDERING: return "the rendering has not been started";
        case RQV_ERROR_NO_SYNTHESIZER: return "this build of librqv has no synthesizer";
        case RQV_ERROR_TOO_LONG: return "what was asked has no end or is too large";
        case RQV_ERROR_INTERNAL: return "an unexpected failure";
        default: return "unknown error";
    }
}

// The texts and event lists handed out are made with malloc or realloc, which free matches
// whichever allocator the caller's own program uses. Null is accepted, as free accepts it.
void rqv_free(void* memory) { std::free(memory); }

}  // extern "C"

namespace {

// A song from the caller's bytes, through `load` (a copy, or the bytes
// where they are).
template <typename Load>
int OpenBytes(const void* data, size_t size, Load load, rqv_song** song, char** message) {
    // Null with a size of 0 goes on to the loader, which judges it as a file without bytes. Null
    // with any other size would be read through, so it is refused here.
    if (!data && size != 0) {
        if (message) *message = CopyText(rqv_error_string(RQV_ERROR_INVALID_ARGUMENT));
        // Open, which otherwise clears the handle, is not reached on this path.
        if (song) *song = nullptr;
        return RQV_ERROR_INVALID_ARGUMENT;
    }
    return Open(
        [data, size, load](SongImage& image, PlayerState& player) -> ResultCode {
            // The loader takes the size in 32 bits. Without this test 4294967297 bytes would be
            // cut to 1 by the cast, and the song judged by its first byte.
            if (size > std::numeric_limits<std::uint32_t>::max()) return RESULT_FILE_ERROR;
            return load(image, player, static_cast<const std::uint8_t*>(data), static_cast<std::uint32_t>(size));
        },
        "", song, message);
}

}  // namespace

extern "C" {

int rqv_open_memory(const void* data, size_t size, rqv_song** song, char** message) {
    return OpenBytes(data, size, LoadSongFromMemory, song, message);
}

// The song goes on reading the caller's bytes where they lie, so they must stay there unchanged
// until rqv_close. rqv_open_memory works from a copy and asks nothing of the kind.
int rqv_open_memory_in_place(const void* data, size_t size, rqv_song** song, char** message) {
    return OpenBytes(data, size, LoadSongInPlace, song, message);
}

int rqv_open_file(const char* path, rqv_song** song, char** message) {
    if (!path) {
        if (message) *message = CopyText(rqv_error_string(RQV_ERROR_INVALID_ARGUMENT));
        if (song) *song = nullptr;
        return RQV_ERROR_INVALID_ARGUMENT;
    }
    // The path leads the message, so a failure on songs/a.rqv begins with "songs/a.rqv: ". The
    // lambda holds only the pointer, which is enough because Open runs it before returning.
    return Open([path](SongImage& image, PlayerState& player) { return LoadSong(image, player, path); },
                std::string(path) + ": ", song, message);
}

void rqv_close(rqv_song* song) {
    if (!song) return;
    try {
        Close(song);
    } catch (...) {
        // Nothing it releases throws; should it, the handle is given up.
    }
}

// The text belongs to the handle. To keep it past the next call that can fail, or past rqv_close,
// the caller has to copy it.
const char* rqv_last_message(const rqv_song* song) { return song ? song->message.c_str() : ""; }

// The callback runs on the calling thread, inside the call that reports, while that call is still
// using the handle; it must not close the handle. A null callback turns the log off.
int rqv_set_log_callback(rqv_song* song, rqv_log_callback callback, void* user) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    song->log = callback;
    song->logUser = user;
    return RQV_OK;
}

int rqv_get_info(rqv_song* song, rqv_info* info) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!info) return Refused(song, "no rqv_info was given");
    // The caller sets struct_size to the size it was built with. A smaller struct is refused
    // because the fields below would be written past its end; a larger one is accepted, and what
    // it has beyond these fields is left alone.
    if (info->struct_size < sizeof(rqv_info)) return Refused(song, "rqv_info's struct_size is too small");
    return Guarded(song, [song, info] {
        const SongFacts& f = Facts(song);
        info->size = f.size;
        info->crc32 = f.crc32;
        info->timebase = f.timebase;
        info->total_ms = f.totalMs;
        info->blocks = f.blocks;
        info->loops = f.loops ? 1 : 0;
        info->loop_start_us = f.loopStartUs;
        info->loop_length_us = f.loopLengthUs;
        // These texts are not copied for the caller, so the pointers must not be used after
        // rqv_close. Null means that the song has no such fact.
        info->game = f.game ? f.game->c_str() : nullptr;
        info->title = f.title ? f.title->c_str() : nullptr;
        info->type = f.type ? f.type->c_str() : nullptr;
        return RQV_OK;
    });
}

// Only the setting changes. A rendering under way is not told, unlike with the loops, the fade and
// the gain.
int rqv_set_sample_rate(rqv_song* song, uint32_t rate) {
    return SetChecked(song, rate >= 8000 && rate <= 96000, "the sample rate must be 8000 to 96000",
                      [rate](RenderSettings& s) { s.rate = rate; });
}

uint32_t rqv_get_sample_rate(const rqv_song* song) { return song ? song->settings.rate : 0; }

int rqv_set_loops(rqv_song* song, uint32_t loops) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    // The validity test takes a fade as well; 0 is a valid one, so the answer depends on the loops
    // alone.
    if (!PlayingSettingsValid(loops, 0)) return Refused(song, "the loops must be 1 to 1000 or RQV_LOOPS_FOREVER");
    return Guarded(song, [=] {
        if (song->rendering) {
            // The running rendering is replanned first and the setting stored only when that
            // worked. After a failure the handle therefore still reports the loops the rendering
            // was planned with. The fade is passed as it stands, since a plan needs both.
            if (int code = ReplanSongRendering(song->rendering, loops, song->settings.fadeSeconds, &song->message);
                code != RQV_OK) {
                return code;
            }
        }
        song->settings.loops = loops;
        return RQV_OK;
    });
}

uint32_t rqv_get_loops(const rqv_song* song) { return song ? song->settings.loops : 0; }

int rqv_set_fade(rqv_song* song, double seconds) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!InRange(seconds, 0, 3600)) return Refused(song, "the fade must be 0 to 3600 seconds");
    return Guarded(song, [=] {
        if (song->rendering) {
            // The same order as in rqv_set_loops, this time with the loops held as they are: a
            // replanning that fails leaves the old fade in the settings.
            if (int code = ReplanSongRendering(song->rendering, song->settings.loops, seconds, &song->message);
                code != RQV_OK) {
                return code;
            }
        }
        song->settings.fadeSeconds = seconds;
        return RQV_OK;
    });
}

double rqv_get_fade(const rqv_song* song) { return song ? song->settings.fadeSeconds : 0; }

int rqv_set_gain(rqv_song* song, double gain) {
    return SetChecked(song, InRange(gain, 0, 10), "the gain must be 0 to 10", [song, gain](RenderSettings& s) {
        s.gain = gain;
        // A rendering under way is given the gain too; without one it waits in the settings for
        // the next start.
        if (song->rendering) SetSongRenderingGain(song->rendering, gain);
    });
}

double rqv_get_gain(const rqv_song* song) { return song ? song->settings.gain : 0; }

int rqv_set_synth_threads(rqv_song* song, uint32_t threads) {
    return SetChecked(song, threads <= SYNTH_THREADS_MAX, "the synthesizer threads must be 0 to 256",
                      [threads](RenderSettings& s) { s.threads = threads; });
}

uint32_t rqv_get_synth_threads(const rqv_song* song) { return song ? song->settings.threads : 0; }

int rqv_set_sound_font(rqv_song* song, const char* path) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Guarded(song, [song, path] {
        // A path and bytes exclude each other, so setting one clears the other, and a null path
        // leaves neither. The path is assigned first because that may throw; the bytes are dropped
        // only once it is in.
        song->settings.soundFont = path ? path : "";
        song->settings.fontBytes.reset();
        return RQV_OK;
    });
}

int rqv_set_sound_font_memory(rqv_song* song, const void* data, size_t size) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!data || size == 0) return Refused(song, "no sound font bytes were given");
    return Guarded(song, [=] {
        std::shared_ptr<const FontBytes> font;
        // KeepFontBytes copies the bytes or finds equal ones already kept for another handle, so
        // the caller may free its own after this call. When it refuses them, the font set before
        // stays.
        if (int code = KeepFontBytes(static_cast<const std::uint8_t*>(data), size, &font, &song->message);
            code != RQV_OK) {
            return code;
        }
        song->settings.fontBytes = std::move(font);
        song->settings.soundFont.clear();
        return RQV_OK;
    });
}

int rqv_render_length(rqv_song* song, uint64_t* frames, uint64_t* frames_at_most) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Guarded(song, [=] {
        RouteTimes times{};
        RenderSpan span{};
        // Planned from the settings as they are now, so a length can be asked for before any
        // rendering is started. Either result pointer may be null.
        int code = PlanSongSpan(song->song, song->player.bufferSize, song->settings, &times, &span, &song->message);
        if (code != RQV_OK) return code;
        std::uint64_t length = 0, most = 0;
        SpanFrames(times, span, song->settings, &length, &most);
        if (frames) *frames = length;
        if (frames_at_most) *frames_at_most = most;
        return RQV_OK;
    });
}

int rqv_render_start(rqv_song* song) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Guarded(song, [=] {
        // The old rendering goes before the new one is made, and the pointer is cleared at once,
        // so a failure below leaves the handle with no rendering instead of a deleted one.
        DeleteSongRendering(song->rendering);
        song->rendering = nullptr;
        // Two samples a frame. rqv_render_read_s16 relies on this size and never reads more than
        // S16_CHUNK_FRAMES frames at a time into it.
        song->s16Floats.assign(S16_CHUNK_FRAMES * 2, 0.0f);
        std::string font;
        const int code = MakeSongRendering(song->song, song->settings, &song->rendering, &song->message, &font);
        if (code == RQV_OK) Report(song, RQV_LOG_INFO, "rendering with the sound font " + font);
        return code;
    });
}

int64_t rqv_render_read_float(rqv_song* song, float* samples, size_t frames) {
    if (!song) return -RQV_ERROR_INVALID_ARGUMENT;
    std::size_t got = 0;
    const int code = Guarded(song, [&] {
        if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
        // A null buffer is accepted when no frames are asked for, which lets a caller test whether
        // a rendering is there.
        if (!samples && frames) return RQV_ERROR_INVALID_ARGUMENT;
        return ReadSongRendering(song->rendering, samples, frames, &got);
    });
    // One number carries both answers: frames when it is 0 or more, a failure's code with its sign
    // turned when it is negative.
    return code == RQV_OK ? static_cast<int64_t>(got) : -code;
}

int64_t rqv_render_read_s16(rqv_song* song, int16_t* samples, size_t frames) {
    if (!song) return -RQV_ERROR_INVALID_ARGUMENT;
    std::size_t done = 0;
    const int code = Guarded(song, [&] {
        if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
        if (!samples && frames) return RQV_ERROR_INVALID_ARGUMENT;
        float* floats = song->s16Floats.data();
        // Reads in chunks of the float buffer's size. A request of two chunks and 10 frames takes
        // three turns, the last one asking for 10.
        while (done < frames) {
            std::size_t got = 0;
            const std::size_t want = std::min(S16_CHUNK_FRAMES, frames - done);
            // A failure in a later chunk is returned as the code alone: frames already written to
            // `samples` are not counted in the answer.
            if (int r = ReadSongRendering(song->rendering, floats, want, &got); r != RQV_OK) return r;
            // `done` counts frames and the array holds samples, hence the doubling: after 100
            // frames the next sample goes to index 200.
            for (std::size_t i = 0; i < got * 2; ++i) samples[done * 2 + i] = Pcm16Sample(floats[i]);
            done += got;
            // Fewer frames than asked for means the rendering has come to its end, so another turn
            // would bring nothing.
            if (got < want) break;
        }
        return RQV_OK;
    });
    return code == RQV_OK ? static_cast<int64_t>(done) : -code;
}

int rqv_render_seek(rqv_song* song, uint64_t frame) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Guarded(song, [=] {
        if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
        return SeekSongRendering(song->rendering, frame, &song->message);
    });
}

// 0 is the answer both at the first frame and when nothing has been started.
uint64_t rqv_render_position(const rqv_song* song) {
    return song && song->rendering ? SongRenderingPosition(song->rendering) : 0;
}

int rqv_get_events(rqv_song* song, uint64_t max_us, size_t event_size, rqv_event** events, size_t* count) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!events || !count) return Refused(song, "no pointer for the events or their count was given");
    *events = nullptr;
    *count = 0;
    // The caller passes its own sizeof(rqv_event), which is the distance between the array's
    // elements. It must hold the fields known here, and be a multiple of the alignment so that
    // each element after the first is aligned too.
    if (event_size < sizeof(rqv_event) || event_size % alignof(rqv_event) != 0) {
        return Refused(song, "the event size must be sizeof(rqv_event)");
    }
    return Guarded(song, [=] {
        // One block of malloc's, grown as the events come (by remapping
        // its pages when large, so that the list is never held twice):
        // the array, then the long events' bytes it points to; what a
        // larger event of a newer header has beyond ours is zero.
        std::unique_ptr<std::uint8_t, FreeBytes> block;
        // Both count events, not bytes: those written, and those the block has space for.
        std::size_t listed = 0, room = 0;
        std::vector<std::uint8_t> bytes;
        int code = ListedEvents(song, max_us, [&](const PlayedEvent& e) {
            if (listed == room) {
                // Grows by half, and by at least 1024 events: 1024, 2048, 3072, then 4608. The
                // number of moves stays small however long the list.
                const std::size_t more = std::max<std::size_t>(room / 2, 1024);
                if (room > std::numeric_limits<std::size_t>::max() / event_size - more) throw std::bad_alloc();
                GrowBlock(block, (room + more) * event_size);
                room += more;
            }
            // The address of a long event's bytes stays null for now, since both the block and
            // `bytes` may still move. The count is kept in the slot for the pass that fills the
            // addresses in.
            const rqv_event event{
                static_cast<std::uint32_t>(event_size), e.deltaTicks, e.timeUs, e.eventWord, e.parameterBytes, nullptr};
            std::uint8_t* slot = block.get() + listed * event_size;
            std::memset(slot, 0, event_size);
            std::memcpy(slot, &event, sizeof event);
            ++listed;
            if (e.parameters) bytes.insert(bytes.end(), e.parameters, e.parameters + e.parameterBytes);
        });
        // No events is a success: the caller keeps the null list and the count of 0 set above.
        if (code != RQV_OK || listed == 0) return code;
        const std::size_t arrayBytes = listed * event_size;
        if (bytes.size() > std::numeric_limits<std::size_t>::max() - arrayBytes) return RQV_ERROR_OUT_OF_MEMORY;
        // Sets the final size, giving up the spare slots and adding the long events' bytes behind
        // the array. With an event size of 32, three events and 10 bytes come to 106, the bytes
        // starting at offset 96. From here on the block does not move, so addresses into it are
        // good.
        GrowBlock(block, arrayBytes + bytes.size());
        std::uint8_t* at = block.get() + arrayBytes;
        // The data pointer of an empty vector may be null, which memcpy does not allow even for a
        // length of 0.
        if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
        for (std::size_t i = 0; i < listed; ++i) {
            rqv_event e{};
            std::memcpy(&e, block.get() + i * event_size, sizeof e);
            // Long events take their bytes in the order in which they were gathered, `at` moving
            // on past each. Other events get a count of 0, so a reader never finds a count beside
            // a null address.
            if (e.parameter_bytes && (e.event_word & MEVT_F_LONG)) {
                e.parameters = at;
                at += e.parameter_bytes;
            } else {
                e.parameter_bytes = 0;
            }
            std::memcpy(block.get() + i * event_size, &e, sizeof e);
        }
        *events = reinterpret_cast<rqv_event*>(block.release());
        *count = listed;
        return RQV_OK;
    });
}

int rqv_get_events_text(rqv_song* song, uint64_t max_us, char** text, size_t* size) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!text) return Refused(song, "no pointer for the text was given");
    *text = nullptr;
    // The size is optional because the text ends in a zero; the text pointer is not.
    if (size) *size = 0;
    return Guarded(song, [=] {
        // Written line by line into the block handed over, grown as the
        // list's is, so that the text is never held twice.
        std::unique_ptr<std::uint8_t, FreeBytes> block;
        std::size_t used = 0, room = 0;
        std::string line;
        auto put = [&](const char* bytes, std::size_t n) {
            // `used` never exceeds `room`, so the subtraction cannot wrap.
            if (n > room - used) {
                // Keeps used + n within half of what size_t holds. `room` is smaller than that sum
                // whenever the block has to grow, so neither sum on the next line can wrap.
                if (n > std::numeric_limits<std::size_t>::max() / 2 - used) throw std::bad_alloc();
                // At least 4096 bytes, then half as much again: 4096, 6144, 9216. A line that
                // needs more than that gets exactly what it needs.
                room = std::max({used + n, room + room / 2, std::size_t{4096}});
                GrowBlock(block, room);
            }
            std::memcpy(block.get() + used, bytes, n);
            used += n;
        };
        int code = ListedEvents(song, max_us, [&](const PlayedEvent& e) {
            // Cleared and not made anew, so the string's memory serves again for each line.
            line.clear();
            AppendEventLine(line, e.timeUs, e.deltaTicks, e.eventWord, e.parameters, e.parameterBytes);
            put(line.data(), line.size());
        });
        if (code != RQV_OK) return code;
        // Taken before the ending zero is added, so the size given out does not count it: 100
        // characters give a size of 100 in a block of 101.
        const std::size_t length = used;
        // Adds one byte, the ending zero. It also makes sure there is a block when no event was
        // listed, so that case gives an empty text and not null.
        put("", 1);
        GrowBlock(block, used);
        *text = reinterpret_cast<char*>(block.release());
        if (size) *size = length;
        return RQV_OK;
    });
}

int rqv_export_midi(rqv_song* song, uint32_t loops, uint8_t** data, size_t* size) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!data || !size) return Refused(song, "no pointer for the file or its size was given");
    *data = nullptr;
    *size = 0;
    // A file has to end, so RQV_LOOPS_FOREVER is not accepted here as it is for a rendering.
    if (loops < 1 || loops > 1000) return Refused(song, "the loops must be 1 to 1000");
    return Guarded(song, [=] {
        const RouteTimes times = WalkRouteTimes(song->song, song->player.bufferSize);
        // The work is counted up to the jump that ends the last pass asked for; a song that does
        // not loop is counted to its end.
        if (int code = RefuseOverBudget(song, times.loops ? RouteJumpTime(times, loops).us : RQV_NO_LIMIT);
            code != RQV_OK) {
            return code;
        }
        const std::uint32_t timebase = song->song.timebase;
        // Worked out before anything is played, because the file's start needs the loop's and the
        // end's places and the playing below needs to know where to stop.
        const RouteLayoutEnds layout = LayOutRouteEnds(song->song, song->player.bufferSize, loops);
        // The file is written as the events are played, none of them kept.
        MidiFileBuild build{};
        StartMidiFile(&build, {layout.loops, layout.lastPassRecord, layout.lastPassTick, layout.endTick},
                      SongTrackName(Facts(song)), exportLimit.load());
        // A song that sends nothing is not played.
        if (layout.records > 0) {
            // A looping song up to the layout's last record: the device
            // holds there, and records at the same moment from the
            // pass after it are left out.
            const std::uint64_t horizon = layout.loops ? layout.lastRecord.us : RQV_NO_LIMIT;
            const std::uint64_t most = layout.loops ? layout.records : std::numeric_limits<std::uint64_t>::max();
            int code = PlayEvents(song, horizon, most, [&build](const PlayedEvent& e) {
                AddMidiFileEvent(&build, e.deltaTicks, e.eventWord, e.parameters, e.parameterBytes);
            });
            if (code != RQV_OK) return code;
        }
        // A MIDI file's division has 15 bits for ticks a quarter note; the top bit would mark it
        // as SMPTE time. The test comes after the playing, so a timebase the stream refuses is
        // reported by PlayEvents first, and a song that sends nothing is still tested here.
        if (timebase == 0 || timebase > 0x7FFF) {
            song->message = "a timebase of " + std::to_string(timebase) + " is no MIDI file's division";
            return RQV_ERROR_DEVICE;
        }
        std::uint64_t wouldHave = 0;
        // Null means the file would pass the limit. `wouldHave` is set either way: the file's size
        // on success, and the size it would have needed for the message.
        std::uint8_t* smf = FinishMidiFile(&build, timebase, &wouldHave);
        if (!smf) {
            song->message = "the MIDI file would have " + std::to_string(wouldHave) +
                            " bytes; an export writes at most " + std::to_string(exportLimit.load());
            return RQV_ERROR_TOO_LONG;
        }
        *data = smf;
        // Within the limit, which is far below SIZE_MAX.
        *size = static_cast<std::size_t>(wouldHave);
        return RQV_OK;
    });
}

// --- Endless play, seeking and events -------------------------------------

int rqv_render_fade_out_now(rqv_song* song, double seconds) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!InRange(seconds, 0, 3600)) return Refused(song, "the fade must be 0 to 3600 seconds");
    return Guarded(song, [=] {
        if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
        // Only the rendering is told. The fade in the settings stays as it was and applies again
        // at the next rqv_render_start.
        return FadeOutSongRenderingNow(song->rendering, seconds);
    });
}

uint64_t rqv_render_end(const rqv_song* song) {
    return song && song->rendering ? SongRenderingEnd(song->rendering) : 0;
}

int rqv_render_seek_ms(rqv_song* song, uint64_t ms) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Guarded(song, [=] {
        if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
        // The rate the rendering was made with, which may differ from the setting when that was
        // changed after the start.
        const std::uint32_t rate = SongRenderingRate(song->rendering);
        // The first frame at or after the time; saturating.
        __extension__ typedef unsigned __int128 Wide;
        // Rounded up: 1 ms at a rate of 44100 is 44.1 frames and gives 45, while 10 ms is 441
        // exactly and stays so. The product of a large time and the rate does not fit 64 bits,
        // hence the wider type.
        const Wide frame = (static_cast<Wide>(ms) * rate + 999u) / 1000u;
        const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() - 1;
        return SeekSongRendering(song->rendering, frame > most ? most : static_cast<std::uint64_t>(frame),
                                 &song->message);
    });
}

namespace {

// Turns the cursor's result into the API's code, with a message for the timebase. What is neither
// success nor that refusal is a lack of memory, the one other result a start gives.
int CursorCode(rqv_song* song, ResultCode started) {
    switch (started) {
        case RESULT_OK: return RQV_OK;
        case RESULT_DEVICE_ERROR:
            song->message = "the MIDI stream refuses the song's timebase of " + std::to_string(song->song.timebase);
            return RQV_ERROR_DEVICE;
        default: return RQV_ERROR_OUT_OF_MEMORY;
    }
}

// Room for the long events' bytes of one read, kept from read to read.
constexpr std::size_t CURSOR_BYTES_RESERVED = 4096;

}  // namespace

int rqv_events_start(rqv_song* song, uint32_t loops, double fade_seconds) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!PlayingSettingsValid(loops, fade_seconds)) {
        return Refused(song, "the loops must be 1 to 1000 or RQV_LOOPS_FOREVER, the fade 0 to 3600 seconds");
    }
    return Guarded(song, [=] {
        // A fresh set of settings, so only the loops and fade given here count; what the handle
        // has set for its renderings plays no part.
        RenderSettings plan;
        plan.loops = loops;
        plan.fadeSeconds = fade_seconds;
        const RouteTimes times = WalkRouteTimes(song->song, song->player.bufferSize);
        // Tested before the cursor is made or restarted, so a plan over the budget leaves a cursor
        // already running as it was.
        if (int code = RefuseOverBudget(song, SpanOfSettings(times, plan).endUs); code != RQV_OK) return code;
        if (!song->cursor) song->cursor = new EventCursor;
        // Reads whose long events fit in this room need not allocate for their bytes; a larger
        // read grows the vector, which keeps its size for later ones.
        song->cursorBytes.reserve(CURSOR_BYTES_RESERVED);
        // Seconds to microseconds, 2.5 becoming 2500000. Rounding matters because a product may
        // land just below a whole number, and cutting it would lose a microsecond.
        const auto fadeUs = static_cast<std::uint64_t>(std::llround(fade_seconds * 1e6));
        song->cursorLoops = loops;
        song->cursorFadeUs = fadeUs;
        return CursorCode(song, StartEventCursor(*song->cursor, song->song, loops, fadeUs, 0));
    });
}

int rqv_events_seek(rqv_song* song, uint64_t us) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Guarded(song, [=] {
        if (!song->cursor) return RQV_ERROR_NOT_RENDERING;
        return CursorCode(song,
                          StartEventCursor(*song->cursor, song->song, song->cursorLoops, song->cursorFadeUs, us, true));
    });
}

int rqv_events_read(rqv_song* song, uint64_t until_us, size_t event_size, rqv_event* events, size_t max,
                    size_t* count) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (count) *count = 0;
    // A null array is accepted when `max` is 0; the count is always needed.
    if (!count || (!events && max)) return Refused(song, "no pointer for the events or their count was given");
    if (event_size < sizeof(rqv_event) || event_size % alignof(rqv_event) != 0) {
        return Refused(song, "the event size must be sizeof(rqv_event)");
    }
    return Guarded(song, [=] {
        if (!song->cursor) return RQV_ERROR_NOT_RENDERING;
        std::vector<std::uint8_t>& bytes = song->cursorBytes;
        // Ends the life of the byte addresses given by the read before, even when this one finds
        // no event. A caller must use or copy them first.
        bytes.clear();
        auto* slots = reinterpret_cast<std::uint8_t*>(events);
        std::size_t n = 0;
        const CursorEvent* e = nullptr;
        // The room is tested before the cursor is asked, because asking takes the event. When the
        // array is full, the next event stays in the cursor for the next read.
        while (n < max && NextCursorEvent(*song->cursor, until_us, &e)) {
            rqv_event event{static_cast<std::uint32_t>(event_size), e->deltaTicks, e->timeUs, e->eventWord, 0, nullptr};
            // The cursor's bytes last only until its next call, so they are copied here. Other
            // events keep the count of 0, which the pass below takes as the sign to skip them.
            if ((e->eventWord & MEVT_F_LONG) && !e->bytes.empty()) {
                event.parameter_bytes = static_cast<std::uint32_t>(e->bytes.size());
                bytes.insert(bytes.end(), e->bytes.begin(), e->bytes.end());
            }
            // A newer header's larger event keeps what it has beyond ours.
            std::memcpy(slots + n * event_size, &event, sizeof event);
            ++n;
        }
        // Pointed to once they are all in: the bytes move as they grow.
        std::size_t at = 0;
        // Walks the slots in the order in which the bytes were added: two long events of 6 and 10
        // bytes, with short ones between them, get offsets 0 and 6.
        for (std::size_t i = 0; i < n; ++i) {
            auto* slot = reinterpret_cast<rqv_event*>(slots + i * event_size);
            if (!slot->parameter_bytes) continue;
            slot->parameters = bytes.data() + at;
            at += slot->parameter_bytes;
        }
        *count = n;
        // A count of 0 is a success too. It may mean that nothing is due by `until_us` yet or that
        // all has been given; rqv_events_ended tells which.
        return RQV_OK;
    });
}

uint64_t rqv_events_position(const rqv_song* song) { return song && song->cursor ? song->cursor->positionUs : 0; }

// Also 0 when no cursor was started, so it cannot be used to find out whether one was.
int rqv_events_ended(const rqv_song* song) { return song && song->cursor && EventCursorEnded(*song->cursor) ? 1 : 0; }

// ---- The song's structure (lib/song_structure.cpp) ----

int rqv_get_route(rqv_song* song, uint32_t passes, rqv_route* route) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    // Only the size field itself is required here, unlike in rqv_get_info. The struct goes on with
    // its struct_size to GetRouteSummary.
    if (!route || route->struct_size < sizeof(uint32_t)) return Refused(song, "no rqv_route with its struct_size");
    if (passes < 1 || passes > 1000) return Refused(song, "the passes must be 1 to 1000");
    return Guarded(song, [=] { return GetRouteSummary(song->song, song->player.bufferSize, passes, route); });
}

int rqv_walk_route(rqv_song* song, uint32_t passes, const rqv_walk_handlers* handlers) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!handlers || handlers->struct_size < sizeof(uint32_t)) {
        return Refused(song, "no rqv_walk_handlers with its struct_size");
    }
    if (passes < 1 || passes > 1000) return Refused(song, "the passes must be 1 to 1000");
    return Guarded(
        song, [=] { return WalkRouteParts(song->song, song->player.bufferSize, passes, *handlers, &song->message); });
}

// Hands the events to the caller's function one at a time, so there is no list to free, unlike
// with rqv_get_events.
int rqv_walk_events(rqv_song* song, uint64_t max_us, int (*each)(void* context, const rqv_event* event),
                    void* context) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!each) return Refused(song, "no function for the events was given");
    return Guarded(song, [=] {
        return WalkListedEvents(song->song, song->player.bufferSize, max_us, each, context, &song->message);
    });
}

// ---- Live play ----

uint32_t rqv_render_tempo(const rqv_song* song) {
    return song && song->rendering ? SongRenderingTempo(song->rendering) : 0;
}

const char* rqv_sound_module(rqv_song* song) {
    if (!song) return nullptr;
    switch (SongSoundModule(song->song, song->player.bufferSize,
                            FindCatalogueEntry(song->song.fileData, song->song.fileSize))) {
        case SoundModule::Gm: return "GM";
        case SoundModule::Gs: return "GS";
        case SoundModule::Xg: return "XG";
    }
    // Reached only for a value outside the three above; it gives the function an answer on every
    // path.
    return "GS";
}

// ---- A time limit and loop points ----

int rqv_set_time_limit(rqv_song* song, uint64_t ms) {
    // The longest limit whose microseconds stay below SPAN_NO_TIME, which stands for no limit.
    // Were that value 5000, the most would be 4 ms, stored as 4000; 5 ms would be mistaken for no
    // limit at all.
    constexpr std::uint64_t most = (SPAN_NO_TIME - 1) / 1000u;
    return SetChecked(song, ms == RQV_NO_LIMIT || ms <= most, "the time limit is too large",
                      [ms](RenderSettings& s) { s.maxUs = ms == RQV_NO_LIMIT ? SPAN_NO_TIME : ms * 1000u; });
}

uint64_t rqv_get_time_limit(const rqv_song* song) {
    // Without a handle there is no limit to tell, so the answer is the same as for an unset one. A
    // limit that was set comes back exactly, since it was stored as whole milliseconds times 1000.
    if (!song || song->settings.maxUs == SPAN_NO_TIME) return RQV_NO_LIMIT;
    return song->settings.maxUs / 1000u;
}

int rqv_set_loop_points(rqv_song* song, int on) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (on != 0 && on != 1) return Refused(song, "loop points are 1 (on) or 0 (off)");
    return Guarded(song, [=] {
        // Only turning them on needs a song that loops; turning them off works for any song and
        // does not gather the facts.
        if (on && !Facts(song).loops) {
            song->message = "the song does not loop: loop points need a song that loops";
            return RQV_ERROR_INVALID_ARGUMENT;
        }
        song->settings.loopPoints = on != 0;
        return RQV_OK;
    });
}

int rqv_get_loop_points(const rqv_song* song) { return song && song->settings.loopPoints ? 1 : 0; }

int rqv_render_loop_frames(rqv_song* song, uint64_t* start, uint64_t* length) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (!start || !length) return Refused(song, "no pointer for the loop's start or length was given");
    if (!song->settings.loopPoints) return Refused(song, "loop points are not set (rqv_set_loop_points)");
    return Guarded(song, [=] {
        RouteTimes times{};
        RenderSpan span{};
        // The whole plan is made only to have the settings checked: those that could not be
        // rendered give the planner's code here instead of frame numbers.
        int code = PlanSongSpan(song->song, song->player.bufferSize, song->settings, &times, &span, &song->message);
        if (code != RQV_OK) return code;
        // The frames are counted at the rate in the settings. If that was changed after a
        // rendering was started, they fit the next rendering and not the one under way.
        const LoopPointFrames loop = LoopPointsOf(times, song->settings.rate);
        *start = loop.start;
        *length = loop.second - loop.first;
        return RQV_OK;
    });
}

}  // extern "C"
