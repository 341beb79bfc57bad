// SPDX-License-Identifier: BSD-3-Clause
#include "platform/posix/synth.h"

#include "platform/posix/soundfont.h"

#include <mutex>
#include <vector>

namespace {

// Builds FluidSynth synthesizers and feeds them MIDI. NewSynth loads a sound font from disk;
// NewSharingSynth makes a further synth that borrows the font of an existing one and must be taken
// down with DeleteSharingSynth while the owner still lives. The handler QuietSynthLogs installs
// keeps FluidSynth's latest error in lastError, from which failing calls take the reason for their
// own error text. Overloads without explicit options use the ones stored here.
SynthOptions options;

std::mutex errorLock;
std::string lastError;

// Each message replaces the one before, so only the latest is left for TakeSynthError.
void KeepError(int, const char* message, void*) {
    std::lock_guard<std::mutex> lock(errorLock);
    lastError = message ? message : "";
}

std::vector<std::string> AudioDrivers() {
    std::vector<std::string> names;
    // The option list belongs to a settings object, so a temporary one is made just to ask; the
    // names are copied out before it is deleted.
    fluid_settings_t* settings = new_fluid_settings();
    if (!settings) return names;
    fluid_settings_foreach_option(settings, "audio.driver", &names, [](void* data, const char*, const char* option) {
        static_cast<std::vector<std::string>*>(data)->push_back(option);
    });
    delete_fluid_settings(settings);
    return names;
}

}  // namespace

void SetSynthOptions(const SynthOptions& chosen) { options = chosen; }
const SynthOptions& CurrentSynthOptions() { return options; }

void QuietSynthLogs() {
    for (int level : {FLUID_PANIC, FLUID_ERR}) fluid_set_log_function(level, KeepError, nullptr);
    // None at all, rather than one that drops them: FluidSynth then does
    // not even format them (a missing preset is said at every program
    // change).
    for (int level : {FLUID_WARN, FLUID_INFO, FLUID_DBG}) fluid_set_log_function(level, nullptr, nullptr);
}

// Taking the message also clears it, so one failure's reason is not reported again for the next.
std::string TakeSynthError() {
    std::lock_guard<std::mutex> lock(errorLock);
    std::string text = lastError;
    lastError.clear();
    return text;
}

std::string SynthAudioDriverNames() {
    std::string names;
    for (const std::string& name : AudioDrivers()) names += (names.empty() ? "" : ", ") + name;
    return names;
}

bool SynthHasAudioDriver(const std::string& name) {
    for (const std::string& known : AudioDrivers()) {
        if (known == name) return true;
    }
    return false;
}

bool CheckSoundFontFile(const std::string& path, std::string* error) {
    // NewSynth relies on this call to have the log handlers in place before it makes a synth.
    QuietSynthLogs();
    // Checked first: the loader complains on stderr about other files.
    if (!fluid_is_soundfont(path.c_str())) {
        *error = path + ": not a SoundFont 2 file";
        return false;
    }
    return true;
}

namespace {

fluid_synth_t* NewEmptySynth(fluid_settings_t* settings, const SynthOptions& chosen, std::string* error) {
    // Set before new_fluid_synth, which reads these values as it builds the synth. The settings
    // object stays the caller's and must outlive the synth.
    fluid_settings_setint(settings, "synth.device-id", SYNTH_DEVICE_ID);
    fluid_settings_setstr(settings, "synth.midi-bank-select", chosen.bankSelect.c_str());
    fluid_settings_setnum(settings, "synth.gain", chosen.gain);
    fluid_synth_t* synth = new_fluid_synth(settings);
    if (!synth) {
        std::string why = TakeSynthError();
        *error = "the synthesizer could not be made" + (why.empty() ? "" : ": " + why);
        return nullptr;
    }
    // Drops anything logged on the way to success, so that a later failure does not quote it.
    TakeSynthError();
    return synth;
}

}  // namespace

fluid_synth_t* NewSharingSynth(fluid_settings_t* settings, fluid_synth_t* owner, std::string* error) {
    return NewSharingSynth(settings, owner, options, error);
}

fluid_synth_t* NewSharingSynth(fluid_settings_t* settings, fluid_synth_t* owner, const SynthOptions& chosen,
                               std::string* error) {
    // Index 0 is the top of the owner's font stack; fonts below it are not shared.
    fluid_sfont_t* font = fluid_synth_get_sfont(owner, 0);
    if (!font) {
        *error = "the synthesizer has no sound font to share";
        return nullptr;
    }
    fluid_synth_t* synth = NewEmptySynth(settings, chosen, error);
    if (!synth) return nullptr;
    if (fluid_synth_add_sfont(synth, font) == FLUID_FAILED) {
        // The font was not taken, so a plain delete cannot free the owner's copy.
        delete_fluid_synth(synth);
        *error = "the synthesizer could not take the sound font";
        return nullptr;
    }
    // Its channels take their programs from the font now there.
    fluid_synth_system_reset(synth);
    return synth;
}

// For synths from NewSharingSynth only; on one that loaded its own font, nothing here would free
// that font.
void DeleteSharingSynth(fluid_synth_t* synth) {
    // The font stays with its owner: taken off first, it is not freed here.
    while (fluid_sfont_t* font = fluid_synth_get_sfont(synth, 0)) fluid_synth_remove_sfont(synth, font);
    delete_fluid_synth(synth);
}

fluid_synth_t* NewSynth(fluid_settings_t* settings, std::string* error) { return NewSynth(settings, options, error); }

fluid_synth_t* NewSynth(fluid_settings_t* settings, const SynthOptions& chosen, std::string* error) {
    std::string font = FindSoundFont(chosen.soundFont);
    if (font.empty()) {
        *error = "no General MIDI sound font found";
        return nullptr;
    }
    if (!CheckSoundFontFile(font, error)) return nullptr;
    fluid_synth_t* synth = NewEmptySynth(settings, chosen, error);
    if (!synth) return nullptr;
    if (fluid_synth_sfload(synth, font.c_str(), 1) == FLUID_FAILED) {
        delete_fluid_synth(synth);
        // The loader's message outlives the deleted synth because KeepError copied it into
        // lastError. It is added in brackets when there is one.
        std::string why = TakeSynthError();
        *error = font + ": the sound font could not be loaded" + (why.empty() ? "" : " (" + why + ")");
        return nullptr;
    }
    return synth;
}

// The status is in the low byte, with the data bytes above it. 0x403C90 is a note-on for channel 0
// with key 0x3C (60) and velocity 0x40 (64).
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
        // Two 7-bit halves, low one first, make the 14-bit bend: data bytes 0 and 64 give 64 << 7
        // = 8192, the centre.
        case 0xE0: fluid_synth_pitch_bend(synth, channel, data1 | (data2 << 7)); break;
        default:
            // In the 0xF0 group the low four bits are not a channel. Only 0xFF, the reset, acts;
            // the rest are ignored.
            if ((message & 0xFFu) == 0xFF) fluid_synth_system_reset(synth);
            break;
    }
}

void SynthSysex(fluid_synth_t* synth, const std::uint8_t* bytes, std::uint32_t size) {
    // Below 2, the unsigned size - 2 further down would wrap.
    if (size < 2) return;
    // FluidSynth wants the message without its framing bytes, so the first and last are dropped
    // unexamined: 6 bytes in, F0 to F7, pass on the middle 4.
    fluid_synth_sysex(synth, reinterpret_cast<const char*>(bytes + 1), static_cast<int>(size - 2), nullptr, nullptr,
                      nullptr, 0);
}
