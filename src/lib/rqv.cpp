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
#include "playback/work_budget.h"
#include "song/song.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <vector>

struct rqv_song {
    SongImage song{};
    // The offline player the song was loaded with: only its buffer size
    // counts, which every walk of the route reads with.
    PlayerState player{};
    std::string message;
    bool factsKnown = false;
    SongFacts facts{};
    SongRendering* rendering = nullptr;
    EventCursor* cursor = nullptr;
    std::vector<std::uint8_t> cursorBytes;  // the last read's long events
    std::uint32_t cursorLoops = 2;
    std::uint64_t cursorFadeUs = 0;
};

namespace {

std::atomic<std::uint64_t> exportLimit{MIDI_FILE_MAX_BYTES};

}  // namespace

void SetMidiExportLimit(std::uint64_t bytes) { exportLimit.store(bytes); }

namespace {

// A copy the caller frees with rqv_free; null when there is no memory.
char* CopyText(const std::string& text) {
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy) std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// Runs `body`, which answers a result code, turning whatever it throws
// into one, with the message kept on the handle where there is one.
template <typename Body>
int Guarded(rqv_song* song, Body body) noexcept {
    try {
        if (song) song->message.clear();
        return body();
    } catch (const std::bad_alloc&) {
        if (song) song->message = rqv_error_string(RQV_ERROR_OUT_OF_MEMORY);
        return RQV_ERROR_OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        if (song) song->message = e.what();
        return RQV_ERROR_INTERNAL;
    } catch (...) {
        if (song) song->message = rqv_error_string(RQV_ERROR_INTERNAL);
        return RQV_ERROR_INTERNAL;
    }
}

// Keeps the code's own text as the message when the call gave none.
int Failed(rqv_song* song, int code) {
    if (code != RQV_OK && song->message.empty()) song->message = rqv_error_string(code);
    return code;
}

void Close(rqv_song* song) {
    if (song->cursor) EndEventCursor(*song->cursor);
    delete song->cursor;
    DeleteSongRendering(song->rendering);
    UnloadSong(song->song, song->player);
    OfflinePlayerRelease(song->player);
    delete song;
}

template <typename Load>
int Open(Load load, const std::string& prefix, rqv_song** out, char** message) noexcept {
    if (message) *message = nullptr;
    if (!out) return RQV_ERROR_INVALID_ARGUMENT;
    *out = nullptr;
    std::string why;
    int code = RQV_OK;
    try {
        auto* song = new rqv_song;
        ClearSongImage(song->song);
        code = OfflinePlayerInit(song->player, song->song);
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
    if (message) *message = CopyText(why.empty() ? prefix + rqv_error_string(code) : why);
    return code;
}

const SongFacts& Facts(rqv_song* song) {
    if (!song->factsKnown) {
        song->facts = GatherSongFacts(song->song, song->player.bufferSize);
        song->factsKnown = true;
    }
    return song->facts;
}

int ToSettings(const rqv_render_settings* given, RenderSettings* settings) {
    if (!given) return RQV_OK;
    settings->rate = given->sample_rate;
    settings->loops = given->loops;
    settings->fadeSeconds = given->fade_seconds;
    settings->gain = given->gain;
    settings->soundFont = given->sound_font ? given->sound_font : "";
    return RQV_OK;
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
        code = RQV_ERROR_OUT_OF_MEMORY;
    }
    PlayedEvent event{};
    std::uint64_t count = 0;
    while (code == RQV_OK && count < maxCount && NextOfflineEvent(stream, &event) && event.timeUs <= maxUs) {
        if (++count > RQV_EVENTS_MAX) {
            song->message = "more than " + std::to_string(RQV_EVENTS_MAX) + " events";
            code = RQV_ERROR_TOO_LONG;
            break;
        }
        keep(event);
    }
    EndOfflineStream(stream);
    return code;
}

// RQV_ERROR_TOO_LONG with the budget's message when playing up to
// `endUs` asks more work than the budget (playback/work_budget.h).
int RefuseOverBudget(rqv_song* song, std::uint64_t endUs) {
    const RouteTimes times = WalkRouteTimes(song->song, song->player.bufferSize);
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
    if (route.loops && maxUs == RQV_NO_LIMIT) {
        song->message = "the song loops for ever: its events need a limit in time";
        return RQV_ERROR_TOO_LONG;
    }
    if (int code = RefuseOverBudget(song, maxUs); code != RQV_OK) return code;
    return PlayEvents(song, maxUs, std::numeric_limits<std::uint64_t>::max(), keep);
}

}  // namespace

extern "C" {

uint32_t rqv_version(void) { return RQV_VERSION; }

const char* rqv_version_string(void) { return RQV_VERSION_STRING; }

const char* rqv_error_string(int code) {
    switch (code) {
        case RQV_OK: return "no error";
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

void rqv_free(void* memory) { std::free(memory); }

int rqv_open_memory(const void* data, size_t size, rqv_song** song, char** message) {
    if (!data && size != 0) {
        if (message) *message = CopyText(rqv_error_string(RQV_ERROR_INVALID_ARGUMENT));
        if (song) *song = nullptr;
        return RQV_ERROR_INVALID_ARGUMENT;
    }
    return Open(
        [data, size](SongImage& image, PlayerState& player) -> ResultCode {
            if (size > std::numeric_limits<std::uint32_t>::max()) return RESULT_FILE_ERROR;
            return LoadSongFromMemory(image, player, static_cast<const std::uint8_t*>(data),
                                      static_cast<std::uint32_t>(size));
        },
        "", song, message);
}

int rqv_open_file(const char* path, rqv_song** song, char** message) {
    if (!path) {
        if (message) *message = CopyText(rqv_error_string(RQV_ERROR_INVALID_ARGUMENT));
        if (song) *song = nullptr;
        return RQV_ERROR_INVALID_ARGUMENT;
    }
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

const char* rqv_last_message(const rqv_song* song) { return song ? song->message.c_str() : ""; }

int rqv_get_info(rqv_song* song, rqv_info* info) {
    if (!song || !info) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [song, info] {
                      const SongFacts& f = Facts(song);
                      info->size = f.size;
                      info->crc32 = f.crc32;
                      info->timebase = f.timebase;
                      info->total_ms = f.totalMs;
                      info->blocks = f.blocks;
                      info->loops = f.loops ? 1 : 0;
                      info->loop_start_us = f.loopStartUs;
                      info->loop_length_us = f.loopLengthUs;
                      info->game = f.game ? f.game->c_str() : nullptr;
                      info->title = f.title ? f.title->c_str() : nullptr;
                      info->type = f.type ? f.type->c_str() : nullptr;
                      return RQV_OK;
                  }));
}

void rqv_render_settings_default(rqv_render_settings* settings) {
    if (!settings) return;
    const RenderSettings defaults;
    settings->sample_rate = defaults.rate;
    settings->loops = defaults.loops;
    settings->fade_seconds = defaults.fadeSeconds;
    settings->gain = defaults.gain;
    settings->sound_font = nullptr;
}

int rqv_render_length(rqv_song* song, const rqv_render_settings* settings, uint64_t* frames, uint64_t* frames_at_most) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      RenderSettings chosen;
                      ToSettings(settings, &chosen);
                      RouteTimes times{};
                      RenderSpan span{};
                      int code =
                          PlanSongSpan(song->song, song->player.bufferSize, chosen, &times, &span, &song->message);
                      if (code != RQV_OK) return code;
                      std::uint64_t length = 0, most = 0;
                      SpanFrames(times, span, chosen.rate, &length, &most);
                      if (frames) *frames = length;
                      if (frames_at_most) *frames_at_most = most;
                      return RQV_OK;
                  }));
}

int rqv_render_start(rqv_song* song, const rqv_render_settings* settings) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      DeleteSongRendering(song->rendering);
                      song->rendering = nullptr;
                      RenderSettings chosen;
                      ToSettings(settings, &chosen);
                      return MakeSongRendering(song->song, chosen, &song->rendering, &song->message);
                  }));
}

int64_t rqv_render_read_float(rqv_song* song, float* samples, size_t frames) {
    if (!song) return -RQV_ERROR_INVALID_ARGUMENT;
    std::size_t got = 0;
    int code = Failed(song, Guarded(song, [&] {
                          if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
                          if (!samples && frames) return RQV_ERROR_INVALID_ARGUMENT;
                          return ReadSongRendering(song->rendering, samples, frames, &got);
                      }));
    return code == RQV_OK ? static_cast<int64_t>(got) : -code;
}

int64_t rqv_render_read_s16(rqv_song* song, int16_t* samples, size_t frames) {
    if (!song) return -RQV_ERROR_INVALID_ARGUMENT;
    std::size_t done = 0;
    int code = Failed(song, Guarded(song, [&] {
                          if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
                          if (!samples && frames) return RQV_ERROR_INVALID_ARGUMENT;
                          constexpr std::size_t CHUNK = 4096;
                          std::vector<float> floats(CHUNK * 2);
                          while (done < frames) {
                              std::size_t got = 0;
                              const std::size_t want = std::min(CHUNK, frames - done);
                              if (int r = ReadSongRendering(song->rendering, floats.data(), want, &got); r != RQV_OK) {
                                  return r;
                              }
                              for (std::size_t i = 0; i < got * 2; ++i) samples[done * 2 + i] = Pcm16Sample(floats[i]);
                              done += got;
                              if (got < want) break;
                          }
                          return RQV_OK;
                      }));
    return code == RQV_OK ? static_cast<int64_t>(done) : -code;
}

int rqv_render_seek(rqv_song* song, uint64_t frame) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
                      return SeekSongRendering(song->rendering, frame, &song->message);
                  }));
}

uint64_t rqv_render_position(const rqv_song* song) {
    return song && song->rendering ? SongRenderingPosition(song->rendering) : 0;
}

int rqv_get_events(rqv_song* song, uint64_t max_us, rqv_event** events, size_t* count) {
    if (!song || !events || !count) return RQV_ERROR_INVALID_ARGUMENT;
    *events = nullptr;
    *count = 0;
    return Failed(song, Guarded(song, [=] {
                      std::vector<rqv_event> list;
                      std::vector<std::uint8_t> bytes;
                      int code = ListedEvents(song, max_us, [&](const PlayedEvent& e) {
                          list.push_back({e.timeUs, e.deltaTicks, e.eventWord, nullptr, e.parameterBytes});
                          if (e.parameters) bytes.insert(bytes.end(), e.parameters, e.parameters + e.parameterBytes);
                      });
                      if (code != RQV_OK || list.empty()) return code;
                      // One block: the array, then the long events' bytes it points to.
                      const std::size_t arrayBytes = list.size() * sizeof(rqv_event);
                      auto* block = static_cast<std::uint8_t*>(std::malloc(arrayBytes + bytes.size()));
                      if (!block) return RQV_ERROR_OUT_OF_MEMORY;
                      std::uint8_t* at = block + arrayBytes;
                      if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
                      for (rqv_event& e : list) {
                          if (e.parameter_bytes && (e.event_word & MEVT_F_LONG)) {
                              e.parameters = at;
                              at += e.parameter_bytes;
                          } else {
                              e.parameter_bytes = 0;
                          }
                      }
                      std::memcpy(block, list.data(), arrayBytes);
                      *events = reinterpret_cast<rqv_event*>(block);
                      *count = list.size();
                      return RQV_OK;
                  }));
}

int rqv_get_events_text(rqv_song* song, uint64_t max_us, char** text, size_t* size) {
    if (!song || !text) return RQV_ERROR_INVALID_ARGUMENT;
    *text = nullptr;
    if (size) *size = 0;
    return Failed(song, Guarded(song, [=] {
                      std::string lines;
                      int code = ListedEvents(song, max_us, [&lines](const PlayedEvent& e) {
                          AppendEventLine(lines, e.timeUs, e.deltaTicks, e.eventWord, e.parameters, e.parameterBytes);
                      });
                      if (code != RQV_OK) return code;
                      *text = CopyText(lines);
                      if (!*text) return RQV_ERROR_OUT_OF_MEMORY;
                      if (size) *size = lines.size();
                      return RQV_OK;
                  }));
}

int rqv_export_midi(rqv_song* song, uint32_t loops, uint8_t** data, size_t* size) {
    if (!song || !data || !size) return RQV_ERROR_INVALID_ARGUMENT;
    *data = nullptr;
    *size = 0;
    if (loops < 1 || loops > 1000) return Failed(song, RQV_ERROR_INVALID_ARGUMENT);
    return Failed(
        song, Guarded(song, [=] {
            const RouteTimes times = WalkRouteTimes(song->song, song->player.bufferSize);
            if (int code = RefuseOverBudget(song, times.loops ? RouteJumpTime(times, loops).us : RQV_NO_LIMIT);
                code != RQV_OK) {
                return code;
            }
            const RouteLayout layout = LayOutRoute(song->song, song->player.bufferSize, loops);
            std::vector<SimulatedEvent> events;
            // A song that sends nothing is not played.
            if (layout.records > 0) {
                // A looping song up to the layout's last record: the device
                // holds there, and records at the same moment from the
                // pass after it are left out.
                const std::uint64_t horizon = layout.loops ? layout.lastRecord.us : RQV_NO_LIMIT;
                const std::uint64_t most = layout.loops ? layout.records : std::numeric_limits<std::uint64_t>::max();
                int code = PlayEvents(song, horizon, most, [&events](const PlayedEvent& e) {
                    events.push_back({e.timeUs, e.deltaTicks, e.eventWord,
                                      std::vector<std::uint8_t>(e.parameters,
                                                                e.parameters + (e.parameters ? e.parameterBytes : 0))});
                });
                if (code != RQV_OK) return code;
            }
            const std::uint32_t timebase = song->song.timebase;
            if (timebase == 0 || timebase > 0x7FFF) {
                song->message = "a timebase of " + std::to_string(timebase) + " is no MIDI file's division";
                return RQV_ERROR_DEVICE;
            }
            std::uint64_t wouldHave = 0;
            const std::vector<std::uint8_t> smf = BuildMidiFile(layout, events, loops, SongTrackName(Facts(song)),
                                                                timebase, &wouldHave, exportLimit.load());
            if (smf.empty()) {
                song->message = "the MIDI file would have " + std::to_string(wouldHave) +
                                " bytes; an export writes at most " + std::to_string(exportLimit.load());
                return RQV_ERROR_TOO_LONG;
            }
            auto* copy = static_cast<std::uint8_t*>(std::malloc(smf.size()));
            if (!copy) return RQV_ERROR_OUT_OF_MEMORY;
            std::memcpy(copy, smf.data(), smf.size());
            *data = copy;
            *size = smf.size();
            return RQV_OK;
        }));
}

// --- Endless play, seeking and events -------------------------------------

int rqv_render_set_loops(rqv_song* song, uint32_t loops) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
                      return ReplanSongRendering(song->rendering, loops, RenderingFadeSeconds(song->rendering),
                                                 &song->message);
                  }));
}

int rqv_render_set_fade(rqv_song* song, double seconds) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
                      return ReplanSongRendering(song->rendering, RenderingLoops(song->rendering), seconds,
                                                 &song->message);
                  }));
}

int rqv_render_set_gain(rqv_song* song, double gain) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
                      return SetSongRenderingGain(song->rendering, gain);
                  }));
}

int rqv_render_fade_out_now(rqv_song* song, double seconds) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
                      return FadeOutSongRenderingNow(song->rendering, seconds);
                  }));
}

uint64_t rqv_render_end(const rqv_song* song) {
    return song && song->rendering ? SongRenderingEnd(song->rendering) : 0;
}

int rqv_render_seek_ms(rqv_song* song, uint64_t ms) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      if (!song->rendering) return RQV_ERROR_NOT_RENDERING;
                      const std::uint32_t rate = SongRenderingRate(song->rendering);
                      // The first frame at or after the time; saturating.
                      __extension__ typedef unsigned __int128 Wide;
                      const Wide frame = (static_cast<Wide>(ms) * rate + 999u) / 1000u;
                      const std::uint64_t most = std::numeric_limits<std::uint64_t>::max() - 1;
                      return SeekSongRendering(song->rendering, frame > most ? most : static_cast<std::uint64_t>(frame),
                                               &song->message);
                  }));
}

namespace {

int CursorCode(rqv_song* song, ResultCode started) {
    switch (started) {
        case RESULT_OK: return RQV_OK;
        case RESULT_DEVICE_ERROR:
            song->message = "the MIDI stream refuses the song's timebase of " + std::to_string(song->song.timebase);
            return RQV_ERROR_DEVICE;
        default: return RQV_ERROR_OUT_OF_MEMORY;
    }
}

}  // namespace

int rqv_events_start(rqv_song* song, uint32_t loops, double fade_seconds) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      if (!PlayingSettingsValid(loops, fade_seconds)) return RQV_ERROR_INVALID_ARGUMENT;
                      RenderSettings plan;
                      plan.loops = loops;
                      plan.fadeSeconds = fade_seconds;
                      const RouteTimes times = WalkRouteTimes(song->song, song->player.bufferSize);
                      if (int code = RefuseOverBudget(song, SpanOfSettings(times, plan).endUs); code != RQV_OK) {
                          return code;
                      }
                      if (!song->cursor) song->cursor = new EventCursor;
                      const auto fadeUs = static_cast<std::uint64_t>(std::llround(fade_seconds * 1e6));
                      song->cursorLoops = loops;
                      song->cursorFadeUs = fadeUs;
                      return CursorCode(song, StartEventCursor(*song->cursor, song->song, loops, fadeUs, 0));
                  }));
}

int rqv_events_seek(rqv_song* song, uint64_t us) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    return Failed(song, Guarded(song, [=] {
                      if (!song->cursor) return RQV_ERROR_NOT_RENDERING;
                      return CursorCode(
                          song, StartEventCursor(*song->cursor, song->song, song->cursorLoops, song->cursorFadeUs, us));
                  }));
}

int rqv_events_read(rqv_song* song, uint64_t until_us, rqv_event* events, size_t max, size_t* count) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    if (count) *count = 0;
    return Failed(song, Guarded(song, [=] {
                      if (!count || (!events && max)) return RQV_ERROR_INVALID_ARGUMENT;
                      if (!song->cursor) return RQV_ERROR_NOT_RENDERING;
                      std::vector<std::uint8_t>& bytes = song->cursorBytes;
                      bytes.clear();
                      std::size_t n = 0;
                      const CursorEvent* e = nullptr;
                      while (n < max && NextCursorEvent(*song->cursor, until_us, &e)) {
                          events[n] = {e->timeUs, e->deltaTicks, e->eventWord, nullptr, 0};
                          if ((e->eventWord & MEVT_F_LONG) && !e->bytes.empty()) {
                              events[n].parameter_bytes = static_cast<std::uint32_t>(e->bytes.size());
                              bytes.insert(bytes.end(), e->bytes.begin(), e->bytes.end());
                          }
                          ++n;
                      }
                      // Pointed to once they are all in: the bytes move as they grow.
                      std::size_t at = 0;
                      for (std::size_t i = 0; i < n; ++i) {
                          if (!events[i].parameter_bytes) continue;
                          events[i].parameters = bytes.data() + at;
                          at += events[i].parameter_bytes;
                      }
                      *count = n;
                      return RQV_OK;
                  }));
}

uint64_t rqv_events_position(const rqv_song* song) { return song && song->cursor ? song->cursor->positionUs : 0; }

int rqv_events_ended(const rqv_song* song) { return song && song->cursor && EventCursorEnded(*song->cursor) ? 1 : 0; }

// ---- The song's structure (lib/song_structure.cpp) ----

int rqv_get_route(rqv_song* song, uint32_t passes, rqv_route* route) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    song->message.clear();
    if (!route || route->struct_size < sizeof(uint32_t) || passes < 1 || passes > 1000) {
        return Failed(song, RQV_ERROR_INVALID_ARGUMENT);
    }
    return Failed(song,
                  Guarded(song, [=] { return GetRouteSummary(song->song, song->player.bufferSize, passes, route); }));
}

int rqv_walk_route(rqv_song* song, uint32_t passes, const rqv_walk_handlers* handlers) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    song->message.clear();
    if (!handlers || handlers->struct_size < sizeof(uint32_t) || passes < 1 || passes > 1000) {
        return Failed(song, RQV_ERROR_INVALID_ARGUMENT);
    }
    return Failed(song, Guarded(song, [=] {
                      return WalkRouteParts(song->song, song->player.bufferSize, passes, *handlers, &song->message);
                  }));
}

int rqv_walk_events(rqv_song* song, uint64_t max_us, int (*each)(void* context, const rqv_event* event),
                    void* context) {
    if (!song) return RQV_ERROR_INVALID_ARGUMENT;
    song->message.clear();
    if (!each) return Failed(song, RQV_ERROR_INVALID_ARGUMENT);
    return Failed(song, Guarded(song, [=] {
                      return WalkListedEvents(song->song, song->player.bufferSize, max_us, each, context,
                                              &song->message);
                  }));
}

}  // extern "C"
