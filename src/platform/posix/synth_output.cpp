// The embedded software synthesizer: live through an audio driver, or
// rendering into a WAV file in virtual time.
#include "platform/clock.h"
#include "platform/posix/linux_midi.h"
#include "song/bytes.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// The order is the preference: ChosenSoundFont takes the first entry that exists as a regular file
// and looks no further.
constexpr const char* systemSoundFonts[] = {
    "/usr/share/sounds/sf2/FluidR3_GM.sf2",
    "/usr/share/sounds/sf2/TimGM6mb.sf2",
    "/usr/share/sounds/sf2/default-GM.sf2",
};

// While this is empty, ChosenSoundFont falls back to the system's list. The pointer it returns
// points into this string, so setting the path again invalidates a pointer still held.
std::string soundFontPath;  // set by the command line, before any stream

// stat follows symbolic links, so a link to a font counts as a file, while a directory or a
// dangling link does not.
bool IsFile(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void Quiet(int, const char*, void*) {}
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// FluidSynth, and ALSA under its audio driver, report to stderr by
// default; a player shows its own errors.
void SilenceFluidLog() {
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) {
        fluid_set_log_function(level, Quiet, nullptr);
    }
    snd_lib_error_set_handler(QuietAlsa);
}

// The status byte is the lowest, then the two data bytes, each masked to 7 bits so the synthesizer
// gets 0 to 127. For example 0x00643C91 is a note-on (0x90) on channel 1, key 0x3C = 60, velocity
// 0x64 = 100.
void SynthShort(fluid_synth_t* synth, std::uint32_t message) {
    int channel = static_cast<int>(message & 0x0Fu);
    int data1 = static_cast<int>((message >> 8) & 0x7Fu);
    int data2 = static_cast<int>((message >> 16) & 0x7Fu);
    switch (message & 0xF0u) {
        case 0x80: fluid_synth_noteoff(synth, channel, data1); break;
        case 0x90: fluid_synth_noteon(synth, channel, data1, data2); break;
        case 0xA0: fluid_synth_key_pressure(synth, channel, data1, data2); break;
        case 0xB0: fluid_synth_cc(synth, channel, data1, data2); break;
        case 0xC0: fluid_synth_program_change(synth, channel, data1); break;
        case 0xD0: fluid_synth_channel_pressure(synth, channel, data1); break;
        // The first data byte holds the low 7 bits and the second the high 7, giving 0 to 16383.
        // Bytes 0x00 and 0x40 give 0x40 << 7 = 8192, the centre, where the pitch is not bent.
        case 0xE0: fluid_synth_pitch_bend(synth, channel, data1 | (data2 << 7)); break;
        default:
            // For system messages the low nibble is no channel but part of the status, so the
            // whole byte is compared. Only FF, the reset, has an effect here.
            if ((message & 0xFFu) == 0xFF) fluid_synth_system_reset(synth);
            break;
    }
}

void SynthSysex(fluid_synth_t* synth, const std::uint8_t* bytes, std::uint32_t size) {
    // Without this, size - 2 would wrap round for an empty or one-byte message, as size is
    // unsigned.
    if (size < 2) return;
    // FluidSynth wants the message without its F0 and F7, so the first byte is skipped and the
    // length is two less: F0 7E 7F 09 01 F7 goes in as the four bytes 7E 7F 09 01. The null
    // arguments mean that no reply is collected.
    fluid_synth_sysex(synth, reinterpret_cast<const char*>(bytes + 1), static_cast<int>(size - 2), nullptr, nullptr,
                      nullptr, 0);
}

// A synthesizer with the chosen sound font; null when it cannot be had.
fluid_synth_t* NewSynth(fluid_settings_t* settings) {
    const char* font = ChosenSoundFont();
    // Checked first: the loader complains on stderr about other files.
    if (!font || !fluid_is_soundfont(font)) return nullptr;
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (!synth) return nullptr;
    // The 1 makes the channels pick their presets anew from the font just loaded.
    if (fluid_synth_sfload(synth, font, 1) == FLUID_FAILED) {
        delete_fluid_synth(synth);
        return nullptr;
    }
    // The synthesizer goes on using `settings`, which stays the caller's and must be deleted after
    // it.
    return synth;
}

// --- live ------------------------------------------------------------------

struct LiveSynth {
    // One live stream's objects, all owned by it. OpenLive makes them in this order, each needing
    // the ones before, and ReleaseLive takes them down in reverse.
    fluid_settings_t* settings;
    fluid_synth_t* synth;
    fluid_audio_driver_t* driver;
};

void LiveShort(void* context, std::uint32_t message) { SynthShort(static_cast<LiveSynth*>(context)->synth, message); }
void LiveSysex(void* context, const std::uint8_t* bytes, std::uint32_t size) {
    SynthSysex(static_cast<LiveSynth*>(context)->synth, bytes, size);
}

void ReleaseLive(void* context) {
    auto* live = static_cast<LiveSynth*>(context);
    // The driver's thread pulls audio from the synthesizer, so it has to stop before the
    // synthesizer is deleted.
    delete_fluid_audio_driver(live->driver);
    delete_fluid_synth(live->synth);
    delete_fluid_settings(live->settings);
    delete live;
}

bool HasAudioDriver(fluid_settings_t* settings, const std::string& name) {
    bool found = false;
    // The callback is a plain C function pointer and cannot capture, so the name sought and the
    // result travel through this struct.
    struct Look {
        const std::string* name;
        bool* found;
    } look{&name, &found};
    fluid_settings_foreach_option(settings, "audio.driver", &look, [](void* data, const char*, const char* option) {
        auto* l = static_cast<Look*>(data);
        if (*l->name == option) *l->found = true;
    });
    return found;
}

// PulseAudio first (it shares the sound card), then FluidSynth's own
// default, then the rest. Never the "file" driver: a live player does not
// leave files behind.
fluid_audio_driver_t* StartAudioDriver(fluid_settings_t* settings, fluid_synth_t* synth) {
    char* defaultDriver = nullptr;
    std::string fallback = "alsa";
    // Read before the loop below, which overwrites this same setting with each name it tries. The
    // string is a copy that FluidSynth allocated, hence fluid_free.
    if (fluid_settings_dupstr(settings, "audio.driver", &defaultDriver) == FLUID_OK && defaultDriver) {
        fallback = defaultDriver;
        fluid_free(defaultDriver);
    }
    // A missing JACK server must not be started on our behalf.
    setenv("JACK_NO_START_SERVER", "1", 0);
    // RQVPLAY_AUDIO_DRIVER names the one driver to use, "file" included
    // (it writes where FluidSynth's audio.file.name says).
    if (const char* forced = std::getenv("RQVPLAY_AUDIO_DRIVER"); forced && *forced) {
        // A forced driver has no fallback: if it does not open, the null returned here makes
        // OpenLive fail.
        fluid_settings_setstr(settings, "audio.driver", forced);
        return new_fluid_audio_driver(settings, synth);
    }
    std::vector<std::string> tried;
    for (const std::string& name : {std::string("pulseaudio"), fallback, std::string("alsa"), std::string("jack"),
                                    std::string("sdl2"), std::string("oss")}) {
        // The default is often also one of the fixed names, and a driver that has failed once is
        // not tried again.
        bool seen = false;
        for (const std::string& t : tried) seen = seen || t == name;
        if (seen || name == "file" || !HasAudioDriver(settings, name)) continue;
        tried.push_back(name);
        fluid_settings_setstr(settings, "audio.driver", name.c_str());
        if (fluid_audio_driver_t* driver = new_fluid_audio_driver(settings, synth)) return driver;
    }
    return nullptr;
}

bool OpenLive(MidiOutput* output) {
    SilenceFluidLog();
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings) return false;
    fluid_synth_t* synth = NewSynth(settings);
    fluid_audio_driver_t* driver = synth ? StartAudioDriver(settings, synth) : nullptr;
    // Covers both failures, no synthesizer and no driver, since the driver is only tried once
    // there is a synthesizer.
    if (!driver) {
        if (synth) delete_fluid_synth(synth);
        delete_fluid_settings(settings);
        return false;
    }
    auto* live = new LiveSynth{settings, synth, driver};
    output->sink = {live, LiveShort, LiveSysex};
    output->clock = MonotonicStreamClock();
    // Live play has no end of its own, unlike a rendering, whose horizon is maxUs.
    output->horizonUs = std::numeric_limits<std::uint64_t>::max();
    output->context = live;
    output->release = ReleaseLive;
    return true;
}

// --- rendering ---------------------------------------------------------------

constexpr std::uint32_t WAV_HEADER_SIZE = 44;
// The most frames synthesized in one go. It sizes both the sample buffer (1024 frames × 2 channels
// = 2048 samples) and the byte buffer (4096 bytes), so they must change together.
constexpr std::uint32_t CHUNK_FRAMES = 1024;

// The state of the one rendering at a time. While the stream runs, `m` guards nowUs and held,
// which the waiting thread and the stream share. The synthesizer, file, samples and framesWritten
// are used without the lock, which is why only one thread at a time may synthesize.
struct Rendering {
    std::mutex m;
    std::condition_variable heldSignal;
    bool active = false;
    // Set once the clock reaches maxUs, and kept until the next BeginRendering.
    bool held = false;
    bool writeFailed = false;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t nowUs = 0;  // the virtual time
    std::uint64_t maxUs = 0;
    std::uint64_t framesWritten = 0;
    std::vector<std::int16_t> samples;
};

Rendering rendering;

// Counts from the start of the song rather than from the last event, so rounding down never adds
// up. At a rate of 44100, 500000 µs is frame 22050.
std::uint64_t FramesAt(std::uint64_t us) {
    // us × rate stays within 64 bits for 13 years of audio; beyond, the cap
    // of maxUs has long applied.
    if (us > std::numeric_limits<std::uint64_t>::max() / RENDER_SAMPLE_RATE) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return us * RENDER_SAMPLE_RATE / 1000000u;
}

// Synthesizes and writes the frames up to `us` on the virtual clock, no
// further than maxUs. Only the stream's thread, or the caller once the
// stream has closed, synthesizes.
void SynthesizeUntil(std::uint64_t us) {
    // A time already rendered gives a target no greater than framesWritten, and the loop does
    // nothing.
    std::uint64_t target = FramesAt(std::min(us, rendering.maxUs));
    while (rendering.framesWritten < target) {
        std::uint64_t left = target - rendering.framesWritten;
        // The last chunk may be short: 2500 frames go out as 1024, 1024 and 452.
        int frames = static_cast<int>(std::min<std::uint64_t>(left, CHUNK_FRAMES));
        std::int16_t* data = rendering.samples.data();
        // Both channels go into one buffer, left from index 0 and right from index 1, each in
        // steps of 2, which gives the interleaved order a WAV file needs.
        fluid_synth_write_s16(rendering.synth, frames, data, 0, 2, data, 1, 2);
        std::size_t count = static_cast<std::size_t>(frames) * 2u;
        // The file is little-endian whatever the host is.
        std::uint8_t bytes[CHUNK_FRAMES * 4];
        for (std::size_t i = 0; i < count; ++i) {
            auto v = static_cast<std::uint16_t>(data[i]);
            bytes[2 * i] = static_cast<std::uint8_t>(v);
            bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
        }
        // A failure is only noted here, and FinishRendering reports it. The frames are still
        // counted below, so the loop ends even on a full disk.
        if (std::fwrite(bytes, 1, count * 2u, rendering.file) != count * 2u) rendering.writeFailed = true;
        rendering.framesWritten += static_cast<std::uint64_t>(frames);
    }
}

std::uint64_t VirtualNow() {
    std::lock_guard<std::mutex> lock(rendering.m);
    return rendering.nowUs;
}

// Moves the virtual clock on; holds when it reaches the end of the file.
void AdvanceTo(std::uint64_t us) {
    std::lock_guard<std::mutex> lock(rendering.m);
    // The clock never runs backwards: a deadline already past leaves it as it is.
    if (us > rendering.nowUs) rendering.nowUs = us;
    if (rendering.nowUs >= rendering.maxUs && !rendering.held) {
        rendering.held = true;
        rendering.heldSignal.notify_all();
    }
}

void RenderShort(void*, std::uint32_t message) {
    // The audio before this moment must be made with the synthesizer's state as it was, so it is
    // rendered before the message changes that state.
    SynthesizeUntil(VirtualNow());
    SynthShort(rendering.synth, message);
}

void RenderSysex(void*, const std::uint8_t* bytes, std::uint32_t size) {
    SynthesizeUntil(VirtualNow());
    SynthSysex(rendering.synth, bytes, size);
}

std::uint64_t RenderNowUs(void*) { return VirtualNow(); }

// No waiting: the time simply comes. The audio up to it is synthesized
// when the next message arrives, or at the end.
void RenderWaitUntil(void*, std::uint64_t deadlineUs, std::condition_variable&, std::unique_lock<std::mutex>&) {
    AdvanceTo(deadlineUs);
}

// The stream owns nothing here; FinishRendering still needs the synthesizer and the file after the
// stream has closed.
void ReleaseRenderOutput(void*) {}

// Wraps to 0 after 2^32 ms, about 49.7 days of virtual time.
std::uint32_t RenderTickCount() { return static_cast<std::uint32_t>(VirtualNow() / 1000u); }
void RenderSleep(std::uint32_t milliseconds) {
    AdvanceTo(VirtualNow() + static_cast<std::uint64_t>(milliseconds) * 1000u);
}
const ClockService renderClock{RenderTickCount, RenderSleep};

void WriteWavHeader(std::uint8_t* h, std::uint64_t frames) {
    std::uint64_t dataBytes64 = frames * 4u;
    // The RIFF size below is 36 more than this, and the cap keeps that sum within 32 bits. Longer
    // audio is still written, but the header then states the largest size it can.
    auto dataBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes64, 0xFFFFFFFFu - 36u));
    std::memcpy(h, "RIFF", 4);
    WriteLe32(h + 4, 36u + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    WriteLe32(h + 16, 16);
    // Two 16-bit fields in one little-endian write: the low half comes first, so the bytes are 01
    // 00 02 00. The block align and bits per sample below are packed the same way.
    WriteLe32(h + 20, 1u | (2u << 16));  // PCM, two channels
    WriteLe32(h + 24, RENDER_SAMPLE_RATE);
    WriteLe32(h + 28, RENDER_SAMPLE_RATE * 4u);
    WriteLe32(h + 32, 4u | (16u << 16));  // block align, bits per sample
    std::memcpy(h + 36, "data", 4);
    WriteLe32(h + 40, dataBytes);
}

// Also the way out of a BeginRendering that failed halfway, hence the null checks. It does not
// close the file, which FinishRendering has done by then.
void EndRendering() {
    if (rendering.synth) delete_fluid_synth(rendering.synth);
    if (rendering.settings) delete_fluid_settings(rendering.settings);
    rendering.synth = nullptr;
    rendering.settings = nullptr;
    rendering.active = false;
    SetClockService(nullptr);
}

}  // namespace

void SetSoundFontPath(const char* path) { soundFontPath = path ? path : ""; }

const char* ChosenSoundFont() {
    // A path that was set is returned without looking whether it exists. NewSynth checks it, and
    // there is no falling back to the system's fonts.
    if (!soundFontPath.empty()) return soundFontPath.c_str();
    for (const char* path : systemSoundFonts) {
        if (IsFile(path)) return path;
    }
    return nullptr;
}

bool OpenSynthOutput(MidiOutput* output) {
    // BeginRendering must come before the stream opens, or the stream plays live.
    if (!rendering.active) return OpenLive(output);
    output->sink = {nullptr, RenderShort, RenderSysex};
    output->clock = {nullptr, RenderNowUs, RenderWaitUntil};
    output->horizonUs = rendering.maxUs;
    output->context = nullptr;
    output->release = ReleaseRenderOutput;
    return true;
}

ResultCode BeginRendering(const char* wavPath, std::uint64_t maxUs) {
    SilenceFluidLog();
    rendering.settings = new_fluid_settings();
    if (!rendering.settings) return RESULT_OUT_OF_MEMORY;
    fluid_settings_setnum(rendering.settings, "synth.sample-rate", RENDER_SAMPLE_RATE);
    // Synthesis on the calling thread only, so the result is the same each time.
    fluid_settings_setint(rendering.settings, "synth.cpu-cores", 1);
    rendering.synth = NewSynth(rendering.settings);
    if (!rendering.synth) {
        EndRendering();
        return RESULT_DEVICE_BUSY;
    }
    rendering.file = std::fopen(wavPath, "wb");
    if (!rendering.file) {
        EndRendering();
        return RESULT_FILE_ERROR;
    }
    std::uint8_t header[WAV_HEADER_SIZE];
    // Holds the place of the header, whose sizes are known only at the end. FinishRendering writes
    // over it.
    WriteWavHeader(header, 0);
    rendering.writeFailed = std::fwrite(header, 1, sizeof header, rendering.file) != sizeof header;
    rendering.samples.assign(std::size_t{CHUNK_FRAMES} * 2u, 0);
    rendering.nowUs = 0;
    rendering.maxUs = maxUs;
    rendering.framesWritten = 0;
    rendering.held = false;
    rendering.active = true;
    SetClockService(&renderClock);
    return RESULT_OK;
}

bool WaitRenderingHeld(int timeoutMs) {
    std::unique_lock<std::mutex> lock(rendering.m);
    // The condition is tested before waiting, so a hold that came earlier is not missed. False
    // means that the time ran out.
    return rendering.heldSignal.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return rendering.held; });
}

ResultCode FinishRendering(std::uint64_t* frames) {
    std::uint64_t now = VirtualNow();
    std::uint64_t tail = static_cast<std::uint64_t>(RENDER_TAIL_MS) * 1000u;
    // Lets the last notes ring out for RENDER_TAIL_MS, though SynthesizeUntil still stops at
    // maxUs. If adding the tail would overflow, it is left out.
    SynthesizeUntil(now > std::numeric_limits<std::uint64_t>::max() - tail ? now : now + tail);
    std::uint8_t header[WAV_HEADER_SIZE];
    WriteWavHeader(header, rendering.framesWritten);
    bool ok = !rendering.writeFailed && std::fseek(rendering.file, 0, SEEK_SET) == 0 &&
              std::fwrite(header, 1, sizeof header, rendering.file) == sizeof header;
    // fclose stands first so that it runs even after an earlier failure. Its own result counts
    // too, since buffered data may fail to reach the disk only then.
    ok = std::fclose(rendering.file) == 0 && ok;
    rendering.file = nullptr;
    if (frames) *frames = rendering.framesWritten;
    EndRendering();
    return ok ? RESULT_OK : RESULT_FILE_ERROR;
}
