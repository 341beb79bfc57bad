// SPDX-License-Identifier: BSD-3-Clause
// Any bytes as an RQV file, through librqv's C API: opened from memory
// with the loader's verdict (worked out independently), what is known of
// it, the events of its first half second, its MIDI file, its rendering's
// length, a short render, a seek and a read after it, a change of the
// loops and the fade while it plays and a fade-out to its end. Every
// answer is one the header promises, times keep their order and limits,
// the 16-bit samples are the floats rounded, and nothing is left behind.
// The synthesizer plays a sound font of one short sample, made here, with
// few voices and no effects, so that a render costs little more than the
// song's own work.
#include "fuzz_support.h"

#include "rqv/rqv.h"
#include "support/temp_folder.h"

#include <dlfcn.h>
#include <fluidsynth.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t EVENTS_US = 500'000;
// The render budget of an input: each read at most this (at 8 kHz: an
// eighth of a second), the seek within the first seconds.
constexpr std::size_t RENDER_FRAMES = 1024;
constexpr std::uint64_t SEEK_FRAMES_MAX = std::uint64_t{4} * 8000;
// Events and a render are asked of a looping song only where a pass of
// its loop is long enough that what is asked holds few passes.
constexpr std::uint64_t MIN_PASS_US = 1000;
// The fade-out asked at the end, and its frames at 8 kHz.
constexpr double FADE_OUT_SECONDS = 0.05;
constexpr std::uint64_t FADE_OUT_FRAMES = 400;
// A looping song is read to its end at once where what is left is at
// most this long (half a second).
constexpr std::uint64_t NEAR_END_FRAMES = 4000;
// A song that ends may be in its release when the fade-out is asked,
// which it finishes: at most 5 s.
constexpr std::uint64_t RELEASE_FRAMES_MAX = std::uint64_t{5} * 8000;

// What picks the input's changes while it plays, spread over its bytes.
std::uint64_t Mix(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
    return h;
}

void Put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
}

void PutName(std::vector<std::uint8_t>& out, const char* name) {
    char field[20] = {};
    std::strncpy(field, name, sizeof field - 1);
    out.insert(out.end(), field, field + sizeof field);
}

std::vector<std::uint8_t> Chunk(const char* id, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> out(id, id + 4);
    Put32(out, static_cast<std::uint32_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    if (body.size() % 2) out.push_back(0);
    return out;
}

std::vector<std::uint8_t> List(const char* type, const std::vector<std::vector<std::uint8_t>>& chunks) {
    std::vector<std::uint8_t> body(type, type + 4);
    for (const auto& c : chunks) body.insert(body.end(), c.begin(), c.end());
    return Chunk("LIST", body);
}

// A SoundFont 2 file of one preset (bank 0, program 0) playing one looped
// sample of a 64-step triangle.
std::vector<std::uint8_t> TinySoundFont() {
    std::vector<std::uint8_t> ifil, samples, phdr, pbag, pmod(10, 0), pgen, inst, ibag, imod(10, 0), igen, shdr;
    Put16(ifil, 2);
    Put16(ifil, 1);
    for (int i = 0; i < 64; ++i) {
        const auto level = static_cast<std::int16_t>((i < 32 ? i : 64 - i) * 900 - 14400);
        Put16(samples, static_cast<std::uint16_t>(level));
    }
    // The 46 silent samples the format asks after each.
    samples.resize(samples.size() + std::size_t{46} * 2, 0);
    for (const char* name : {"tiny", "EOP"}) {
        PutName(phdr, name);
        Put16(phdr, 0);                                 // preset
        Put16(phdr, 0);                                 // bank
        Put16(phdr, std::strcmp(name, "EOP") ? 0 : 1);  // bag index
        phdr.resize(phdr.size() + 12, 0);
    }
    Put16(pbag, 0);
    Put16(pbag, 0);
    Put16(pbag, 1);
    Put16(pbag, 0);
    Put16(pgen, 41);  // instrument 0
    Put16(pgen, 0);
    Put32(pgen, 0);
    for (const char* name : {"tiny", "EOI"}) {
        PutName(inst, name);
        Put16(inst, std::strcmp(name, "EOI") ? 0 : 1);
    }
    Put16(ibag, 0);
    Put16(ibag, 0);
    Put16(ibag, 2);
    Put16(ibag, 0);
    Put16(igen, 54);  // sample modes: loop
    Put16(igen, 1);
    Put16(igen, 53);  // sample 0
    Put16(igen, 0);
    Put32(igen, 0);
    for (const char* name : {"triangle", "EOS"}) {
        const bool last = std::strcmp(name, "EOS") == 0;
        PutName(shdr, name);
        for (std::uint32_t v : {0u, 64u, 8u, 56u, 44100u}) Put32(shdr, last ? 0 : v);
        shdr.push_back(last ? 0 : 60);
        shdr.push_back(0);
        Put16(shdr, 0);
        Put16(shdr, last ? 0 : 1);
    }
    std::vector<std::uint8_t> isng = {'E', 'M', 'U', '8', '0', '0', '0', 0}, name = {'t', 'i', 'n', 'y', 0, 0};
    std::vector<std::uint8_t> body = {'s', 'f', 'b', 'k'};
    for (const auto& part : {List("INFO", {Chunk("ifil", ifil), Chunk("isng", isng), Chunk("INAM", name)}),
                             List("sdta", {Chunk("smpl", samples)}),
                             List("pdta", {Chunk("phdr", phdr), Chunk("pbag", pbag), Chunk("pmod", pmod),
                                           Chunk("pgen", pgen), Chunk("inst", inst), Chunk("ibag", ibag),
                                           Chunk("imod", imod), Chunk("igen", igen), Chunk("shdr", shdr)})}) {
        body.insert(body.end(), part.begin(), part.end());
    }
    return Chunk("RIFF", body);
}

TempFolder* folder = nullptr;
std::string soundFont;

bool OneOf(int code, std::initializer_list<int> codes) {
    for (int c : codes) {
        if (c == code) return true;
    }
    return false;
}

void CheckEvents(rqv_song* song) {
    rqv_event* events = nullptr;
    std::size_t count = 0;
    const int code = rqv_get_events(song, EVENTS_US, sizeof(rqv_event), &events, &count);
    FUZZ_CHECK(OneOf(code, {RQV_OK, RQV_ERROR_DEVICE, RQV_ERROR_TOO_LONG}));
    FUZZ_CHECK(code == RQV_OK || (events == nullptr && count == 0));
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < count; ++i) {
        FUZZ_CHECK(events[i].time_us >= last && events[i].time_us <= EVENTS_US);
        FUZZ_CHECK((events[i].event_word & 0xFFu) != 0xFFu);
        FUZZ_CHECK((events[i].parameters != nullptr) == (events[i].parameter_bytes != 0));
        FUZZ_CHECK(events[i].parameter_bytes == 0 || events[i].parameter_bytes == (events[i].event_word & 0xFFFFFFu));
        last = events[i].time_us;
    }
    char* text = nullptr;
    std::size_t size = 0;
    FUZZ_CHECK(rqv_get_events_text(song, EVENTS_US, &text, &size) == code);
    std::size_t lines = 0;
    for (std::size_t i = 0; text && i < size; ++i) lines += text[i] == '\n';
    FUZZ_CHECK(lines == count);
    rqv_free(text);
    rqv_free(events);
}

void CheckMidiFile(rqv_song* song) {
    std::uint8_t* data = nullptr;
    std::size_t size = 0;
    const int code = rqv_export_midi(song, 2, &data, &size);
    FUZZ_CHECK(OneOf(code, {RQV_OK, RQV_ERROR_DEVICE, RQV_ERROR_TOO_LONG}));
    FUZZ_CHECK(code != RQV_OK || (size >= 22 && std::memcmp(data, "MThd", 4) == 0));
    rqv_free(data);
}

// Loops and a fade from the input while the rendering plays: each change
// taken or refused whole. Then what is left is read to the end, which
// comes where rqv_render_end says: at once where the changes put it near,
// else after a fade-out asked from the position.
void CheckChangesWhilePlaying(rqv_song* song, const rqv_info& info, std::uint64_t mix) {
    const auto loops = static_cast<std::uint32_t>(1 + mix / 4 % 3);
    const double fade = static_cast<double>(mix / 12 % 5) * 0.05;
    const int looped = rqv_set_loops(song, loops);
    FUZZ_CHECK(OneOf(looped, {RQV_OK, RQV_ERROR_TOO_LONG}));
    FUZZ_CHECK(rqv_get_loops(song) == (looped == RQV_OK ? loops : 1));
    const int faded = rqv_set_fade(song, fade);
    FUZZ_CHECK(OneOf(faded, {RQV_OK, RQV_ERROR_TOO_LONG}));
    FUZZ_CHECK(rqv_get_fade(song) == (faded == RQV_OK ? fade : 0.1));
    const std::uint64_t at = rqv_render_position(song);
    std::uint64_t end = rqv_render_end(song);
    const bool playing = at < end;
    std::uint64_t most = NEAR_END_FRAMES;
    if (!info.loops || !playing || end - at > NEAR_END_FRAMES) {
        FUZZ_CHECK(rqv_render_fade_out_now(song, FADE_OUT_SECONDS) == RQV_OK);
        end = rqv_render_end(song);
        FUZZ_CHECK(!info.loops || !playing || (end > at && end - at <= FADE_OUT_FRAMES));
        most = playing ? FADE_OUT_FRAMES : RELEASE_FRAMES_MAX;
    }
    std::vector<float> rest(2 * RENDER_FRAMES / 4);
    std::uint64_t read = 0;
    for (;;) {
        const std::int64_t got = rqv_render_read_float(song, rest.data(), RENDER_FRAMES / 4);
        FUZZ_CHECK(got >= 0);
        if (got == 0) break;
        read += static_cast<std::uint64_t>(got);
        FUZZ_CHECK(read <= most && rqv_render_position(song) == at + read);
    }
    FUZZ_CHECK(!info.loops || at + read == std::max(at, end));
}

void CheckRendering(rqv_song* song, const rqv_info& info, std::uint64_t mix) {
    FUZZ_CHECK(rqv_set_sound_font(song, soundFont.c_str()) == RQV_OK);
    FUZZ_CHECK(rqv_set_sample_rate(song, 8000) == RQV_OK);
    FUZZ_CHECK(rqv_set_loops(song, 1) == RQV_OK);
    FUZZ_CHECK(rqv_set_fade(song, 0.1) == RQV_OK);
    // Now and then loud enough for the 16-bit samples to clip.
    const double gain = mix % 4 == 0 ? 10.0 : RQV_DEFAULT_GAIN;
    FUZZ_CHECK(rqv_set_gain(song, gain) == RQV_OK && rqv_get_gain(song) == gain);
    std::uint64_t frames = 0, most = 0;
    const int length = rqv_render_length(song, &frames, &most);
    FUZZ_CHECK(OneOf(length, {RQV_OK, RQV_ERROR_TOO_LONG}));
    FUZZ_CHECK(length != RQV_OK || frames <= most);
    if (length != RQV_OK || (info.loops && info.loop_length_us < MIN_PASS_US)) return;
    const int started = rqv_render_start(song);
    FUZZ_CHECK(OneOf(started, {RQV_OK, RQV_ERROR_DEVICE}));
    if (started != RQV_OK) return;
    std::vector<float> floats(2 * RENDER_FRAMES);
    const std::int64_t got = rqv_render_read_float(song, floats.data(), RENDER_FRAMES);
    FUZZ_CHECK(got >= 0 && static_cast<std::size_t>(got) <= RENDER_FRAMES);
    FUZZ_CHECK(rqv_render_position(song) == static_cast<std::uint64_t>(got));
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) * 2; ++i) FUZZ_CHECK(std::isfinite(floats[i]));
    // The same again from the start in 16 bits, then a seek into the song.
    FUZZ_CHECK(rqv_render_seek(song, 0) == RQV_OK);
    std::vector<std::int16_t> shorts(2 * RENDER_FRAMES);
    FUZZ_CHECK(rqv_render_read_s16(song, shorts.data(), RENDER_FRAMES) == got);
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) * 2; ++i) {
        FUZZ_CHECK(shorts[i] == static_cast<std::int16_t>(
                                    std::fmax(-32768.0f, std::fmin(32767.0f, std::nearbyint(floats[i] * 32767.0f)))));
    }
    // Into the middle, or a little before the end of a short song, where
    // a change of the plan can put the fade before the position.
    const std::uint64_t target =
        std::min(mix / 60 % 2 ? frames / 2 : frames - std::min(frames, FADE_OUT_FRAMES), SEEK_FRAMES_MAX);
    FUZZ_CHECK(rqv_render_seek(song, target) == RQV_OK);
    FUZZ_CHECK(rqv_render_position(song) == target);
    const std::int64_t after = rqv_render_read_float(song, floats.data(), RENDER_FRAMES / 4);
    FUZZ_CHECK(after >= 0 && rqv_render_position(song) == target + static_cast<std::uint64_t>(after));
    CheckChangesWhilePlaying(song, info, mix);
}

// FluidSynth starts libinstpatch with its first synthesizer and stops it
// with its last, and each start loses about a kilobyte of type data: one
// synthesizer kept for the whole run makes that once, so that an input
// that renders loses nothing and libFuzzer need not scan for leaks after
// each (which cost more than the input).
rqv_song* kept = nullptr;  // for the run: reachable, so no leak

void KeepASynthesizer() {
    // Timebase 96, one block of one note-on, no link.
    static const std::uint8_t NOTE[] = {'W', 'R', 'Q', 'V', 96, 0, 0, 0, 0,    0,  0,   0, 28, 0, 0, 0,
                                        1,   0,   0,   0,                                                // header
                                        1,   0,   0,   0,   0,  0, 0, 0, 0,    0,  0,   0, 12, 0, 0, 0,  // block 1
                                        0,   0,   0,   0,   0,  0, 0, 0, 0x90, 60, 100, 0};              // note-on
    if (rqv_open_memory(NOTE, sizeof NOTE, &kept, nullptr) != RQV_OK ||
        rqv_set_sound_font(kept, soundFont.c_str()) != RQV_OK || rqv_render_start(kept) != RQV_OK) {
        (void)std::fputs("fuzz_library: the kept synthesizer could not be made\n", stderr);
        std::abort();
    }
}

}  // namespace

// The target's synthesizers, which the library makes with FluidSynth's
// defaults, are made small, the link wrapping new_fluid_synth: a few
// voices instead of 256 (the voices, and their event queue of 64 places a
// voice, are most of what a synthesizer costs to make) and no reverb or
// chorus (most of what its blocks cost to render). The library does the
// same work whatever FluidSynth's settings. The chorus keeps its speed's
// setting, which a seek reads for its period: at its fastest, a seek a
// little over two seconds into a song starts from a later period.
// Without the link's option __real_new_fluid_synth is missing, so the
// target does not link. The names are the linker's.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" fluid_synth_t* __real_new_fluid_synth(fluid_settings_t* settings);

// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" fluid_synth_t* __wrap_new_fluid_synth(fluid_settings_t* settings) {
    FUZZ_CHECK(fluid_settings_setint(settings, "synth.polyphony", 16) == FLUID_OK &&
               fluid_settings_setint(settings, "synth.reverb.active", 0) == FLUID_OK &&
               fluid_settings_setint(settings, "synth.chorus.active", 0) == FLUID_OK &&
               fluid_settings_setnum(settings, "synth.chorus.speed", 5.0) == FLUID_OK);
    return __real_new_fluid_synth(settings);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // FluidSynth loads a font's samples on an OpenMP team, whose idle
    // threads then spin on every core: with one thread each input's
    // synthesizer costs a fraction of a millisecond instead of ten.
    using SetThreads = void (*)(int);
    if (auto set = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "omp_set_num_threads"))) set(1);
    // As a host may: FluidSynth's reports (a missing preset at each
    // program change) not even formatted, let alone written to stderr.
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) {
        fluid_set_log_function(level, nullptr, nullptr);
    }
    folder = new TempFolder;
    soundFont = folder->Write("tiny.sf2", TinySoundFont());
    KeepASynthesizer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rqv_song* song = nullptr;
    char* message = nullptr;
    const int opened = rqv_open_memory(size ? data : nullptr, size, &song, &message);
    FUZZ_CHECK(opened == ExpectedLoadResult(data, size));
    FUZZ_CHECK((opened == RQV_OK) == (song != nullptr) && (opened == RQV_OK) == (message == nullptr));
    rqv_free(message);
    if (!song) return 0;
    rqv_info info{};
    info.struct_size = sizeof info;
    FUZZ_CHECK(rqv_get_info(song, &info) == RQV_OK);
    FUZZ_CHECK(info.size == size && (info.loop_length_us == 0 || info.loops));
    FUZZ_CHECK(info.loops || (info.loop_start_us == 0 && info.loop_length_us == 0));
    // A loop of next to no time would give millions of events in the
    // half second; what a player asks of such a song is its rendering's
    // refusal, tried below.
    if (!info.loops || info.loop_length_us >= MIN_PASS_US) CheckEvents(song);
    CheckMidiFile(song);
    CheckRendering(song, info, Mix(data, size));
    rqv_close(song);
    return 0;
}
