#include "platform/posix/synth.h"

#include "platform/posix/soundfont.h"

#if RQV_HAVE_ALSA_HEADERS
#include <alsa/asoundlib.h>
#endif

namespace {

SynthOptions options;

void Quiet(int, const char*, void*) {}
#if RQV_HAVE_ALSA_HEADERS
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}
#endif

}  // namespace

void SetSynthOptions(const SynthOptions& chosen) { options = chosen; }
const SynthOptions& CurrentSynthOptions() { return options; }

void QuietSynthLogs() {
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) {
        fluid_set_log_function(level, Quiet, nullptr);
    }
#if RQV_HAVE_ALSA_HEADERS
    snd_lib_error_set_handler(QuietAlsa);
#endif
}

fluid_synth_t* NewSynth(fluid_settings_t* settings, std::string* error) {
    std::string font = FindSoundFont(options.soundFont);
    if (font.empty()) {
        *error = "no General MIDI sound font found";
        return nullptr;
    }
    // Checked first: the loader complains on stderr about other files.
    if (!fluid_is_soundfont(font.c_str())) {
        *error = font + ": not a sound font";
        return nullptr;
    }
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (!synth) {
        *error = "the synthesizer could not be made";
        return nullptr;
    }
    if (fluid_synth_sfload(synth, font.c_str(), 1) == FLUID_FAILED) {
        delete_fluid_synth(synth);
        *error = font + ": the sound font could not be loaded";
        return nullptr;
    }
    return synth;
}

void SynthShortMessage(fluid_synth_t* synth, std::uint32_t message) {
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
        case 0xE0: fluid_synth_pitch_bend(synth, channel, data1 | (data2 << 7)); break;
        default:
            if ((message & 0xFFu) == 0xFF) fluid_synth_system_reset(synth);
            break;
    }
}

void SynthSysex(fluid_synth_t* synth, const std::uint8_t* bytes, std::uint32_t size) {
    if (size < 2) return;
    fluid_synth_sysex(synth, reinterpret_cast<const char*>(bytes + 1), static_cast<int>(size - 2), nullptr, nullptr,
                      nullptr, 0);
}
