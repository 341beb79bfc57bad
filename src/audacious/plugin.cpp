// SPDX-License-Identifier: BSD-3-Clause
// The Audacious input plugin: RQV songs through librqv's public API. What
// it asks of the library stays in the few functions at the top, so that a
// change of the API touches them alone.
#include "rqv_conf.h"

#include <rqv/rqv.h>

#include <libaudcore/audstrings.h>
#include <libaudcore/i18n.h>
#include <libaudcore/plugin.h>
#include <libaudcore/preferences.h>
#include <libaudcore/runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plays RQV songs in Audacious by rendering them through librqv as 16-bit stereo at 44100 Hz. At
// start-up the user's settings file supplies the defaults of the plugin's preferences; reading a
// tag and playing then each take a fresh, clamped copy of those preferences. Both open the song
// from the whole file in memory, put the settings on its handle and ask for the stream's length.
// Playback then renders block by block, looking for a stop or a seek before each one. The caller
// of OpenSong owns the handle and closes it on every way out.
constexpr const char* SECTION = "rqv";
constexpr int RATE = 44100;
// 46 ms: a stop or a seek is heard at once.
constexpr std::size_t FRAMES_PER_WRITE = 2048;
constexpr std::uint32_t LOOPS_MOST = 1000;

// ---- The library ----------------------------------------------------------

struct SongSettings {
    // Used only when `endless` is false; otherwise the library is told to loop for ever.
    std::uint32_t loops;
    double fadeSeconds;
    double gain;
    std::string soundFont;
    bool endless;
};

// Opens the song from its bytes; on failure logs the library's reason.
rqv_song* OpenSong(const char* filename, const Index<char>& bytes) {
    rqv_song* song = nullptr;
    char* message = nullptr;
    int code = rqv_open_memory(bytes.begin(), static_cast<std::size_t>(bytes.len()), &song, &message);
    // The library's own message is preferred and the text for the code stands in when there is
    // none. The message is released here once it is logged.
    if (code != RQV_OK) {
        AUDERR("%s: %s\n", filename, message ? message : rqv_error_string(code));
        rqv_free(message);
        return nullptr;
    }
    return song;
}

// The settings on the handle; the library's code.
int SetLibrarySettings(rqv_song* song, const SongSettings& s) {
    // Each call runs only if the ones before it succeeded, so the code returned is that of the
    // first failure.
    int code = rqv_set_sample_rate(song, RATE);
    if (code == RQV_OK) code = rqv_set_loops(song, s.endless ? RQV_LOOPS_FOREVER : s.loops);
    if (code == RQV_OK) code = rqv_set_fade(song, s.fadeSeconds);
    if (code == RQV_OK) code = rqv_set_gain(song, s.gain);
    if (code == RQV_OK) code = rqv_set_sound_font(song, s.soundFont.empty() ? nullptr : s.soundFont.c_str());
    return code;
}

// The stream's length in frames: the longest a song that ends runs,
// silence filling it up to there, so that the length shown is the one
// played; RQV_LENGTH_UNKNOWN for ever, 0 when it cannot be worked out.
std::uint64_t StreamFrames(rqv_song* song, const SongSettings& s) {
    std::uint64_t most = 0;
    return SetLibrarySettings(song, s) == RQV_OK && rqv_render_length(song, nullptr, &most) == RQV_OK ? most : 0;
}

// Applies the settings and starts the render; a failure is logged with the handle's last message.
// The handle stays open either way, so the caller still has to close it.
bool StartRendering(rqv_song* song, const SongSettings& s, const char* filename) {
    if (SetLibrarySettings(song, s) == RQV_OK && rqv_render_start(song) == RQV_OK) return true;
    AUDERR("%s: %s\n", filename, rqv_last_message(song));
    return false;
}

// ---- Audacious ------------------------------------------------------------

// The user's settings file gives the preferences' defaults.
std::vector<std::string> defaultTexts;
// Points into the strings of defaultTexts, so it has to be rebuilt whenever that vector is
// assigned.
std::vector<const char*> defaultList;

void SetDefaults() {
    rqv_conf conf;
    rqv_conf_read(&conf);
    if (conf.problem) AUDWARN("%s (the line is skipped)\n", conf.problem);
    // "For ever" is a special value of the file's loop count. It becomes the separate "endless"
    // preference, and the pass count falls back to the library's default so that the spin button
    // holds an ordinary number.
    const bool forever = conf.has_loops && conf.loops == RQV_CONF_LOOPS_FOREVER;
    const std::uint32_t loops = conf.has_loops && !forever ? conf.loops : RQV_DEFAULT_LOOPS;
    // Names and values alternate. The strings are copies, so the sound font's path outlives
    // rqv_conf_clear below.
    defaultTexts = {"loops",      std::to_string(loops),
                    "fade",       std::to_string(conf.has_fade ? conf.fade_seconds : RQV_DEFAULT_FADE_SECONDS),
                    "gain",       std::to_string(conf.has_gain ? conf.gain : RQV_DEFAULT_GAIN),
                    "sound_font", conf.sound_font ? conf.sound_font : "",
                    "endless",    forever ? "TRUE" : "FALSE"};
    rqv_conf_clear(&conf);
    defaultList.clear();
    for (const std::string& text : defaultTexts) defaultList.push_back(text.c_str());
    // The null pointer marks the end of the list for Audacious.
    defaultList.push_back(nullptr);
    aud_config_set_defaults(SECTION, defaultList.data());
}

SongSettings ChosenSettings() {
    SongSettings s;
    // Clamped while still signed: a stored -1 becomes 1 pass, where a direct conversion to
    // unsigned would give about four thousand million.
    s.loops = static_cast<std::uint32_t>(aud::clamp(aud_get_int(SECTION, "loops"), 1, static_cast<int>(LOOPS_MOST)));
    s.fadeSeconds = aud::clamp(aud_get_double(SECTION, "fade"), 0.0, 3600.0);
    s.gain = aud::clamp(aud_get_double(SECTION, "gain"), 0.0, 10.0);
    s.soundFont = static_cast<const char*>(aud_get_str(SECTION, "sound_font"));
    s.endless = aud_get_bool(SECTION, "endless");
    return s;
}

// A file shorter than four bytes fails the length test, so the comparison sees only bytes that
// were read.
bool HasMagic(VFSFile& file) {
    char magic[4];
    return file.fread(magic, 1, sizeof magic) == sizeof magic && std::memcmp(magic, "WRQV", 4) == 0;
}

}  // namespace

class RqvInput : public InputPlugin {
public:
    static const char about[];
    static const char* const exts[];
    static const PreferencesWidget widgets[];
    static const PluginPreferences prefs;
    static constexpr PluginInfo info = {N_("RQV Songs"), nullptr, about, &prefs, 0};

    constexpr RqvInput() : InputPlugin(info, InputInfo().with_exts(exts)) {}

    bool init() override {
        SetDefaults();
        return true;
    }

    bool is_our_file(const char*, VFSFile& file) override { return HasMagic(file); }

    // Title, game and type are set only where the library knows them. A song whose length is
    // endless or cannot be worked out still gets a tag, just without a length.
    bool read_tag(const char* filename, VFSFile& file, Tuple& tuple, Index<char>*) override {
        rqv_song* song = OpenSong(filename, file.read_all());
        if (!song) return false;
        rqv_info facts{};
        facts.struct_size = sizeof facts;
        if (rqv_get_info(song, &facts) == RQV_OK) {
            if (facts.title) tuple.set_str(Tuple::Title, facts.title);
            if (facts.game) tuple.set_str(Tuple::Album, facts.game);
            if (facts.type) tuple.set_str(Tuple::Comment, str_concat({"Sound module: ", facts.type}));
        }
        const SongSettings s = ChosenSettings();
        const std::uint64_t frames = StreamFrames(song, s);
        // Frames to milliseconds: 441000 frames at 44100 Hz give 10000.
        if (frames > 0 && frames != RQV_LENGTH_UNKNOWN)
            tuple.set_int(Tuple::Length, static_cast<int>(frames * 1000 / RATE));
        tuple.set_format("RQV (MIDI stream events)", 2, RATE, 0);
        rqv_close(song);
        return true;
    }

    bool play(const char* filename, VFSFile& file) override {
        rqv_song* song = OpenSong(filename, file.read_all());
        if (!song) return false;
        const SongSettings s = ChosenSettings();
        const std::uint64_t frames = StreamFrames(song, s);
        // Zero frames means that the settings or the length failed, so nothing is started and the
        // audio output is not opened.
        if (frames == 0 || !StartRendering(song, s, filename)) {
            rqv_close(song);
            return false;
        }
        open_audio(FMT_S16_NE, RATE, 2);
        std::vector<std::int16_t> samples(2 * FRAMES_PER_WRITE);
        std::uint64_t frame = 0;
        bool ok = true;
        while (!check_stop()) {
            // A negative answer means no seek is waiting; otherwise it is a position in
            // milliseconds. 1500 becomes frame 66150, and a position past the end is held at the
            // end, which finishes the song below.
            int seek = check_seek();
            if (seek >= 0) {
                // For ever: the song has no end to stop a seek at.
                frame = std::min<std::uint64_t>(static_cast<std::uint64_t>(seek) * RATE / 1000, frames);
                if (rqv_render_seek(song, frame) != RQV_OK) {
                    AUDERR("%s: %s\n", filename, rqv_last_message(song));
                    ok = false;
                    break;
                }
            }
            if (frame >= frames) break;
            // The last block is cut to what remains: a stream of 5000 frames goes out as 2048,
            // 2048 and 904.
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(FRAMES_PER_WRITE, frames - frame));
            std::int64_t got = rqv_render_read_s16(song, samples.data(), want);
            if (got < 0) {
                AUDERR("%s: %s\n", filename, rqv_last_message(song));
                ok = false;
                break;
            }
            // An endless stream has no length to fill with silence, so a read of nothing ends it.
            if (got == 0 && frames == RQV_LENGTH_UNKNOWN) break;
            // The release has ended: silence to the length shown.
            std::fill(samples.begin() + 2 * got, samples.begin() + static_cast<std::ptrdiff_t>(2 * want), 0);
            // The block is `want` frames long even when fewer were rendered, which keeps the
            // played length equal to the one in the tag. The size is in bytes, four for each
            // stereo frame.
            write_audio(samples.data(), static_cast<int>(want * 2 * sizeof(std::int16_t)));
            frame += want;
        }
        rqv_close(song);
        return ok;
    }
};

const char RqvInput::about[] =
    "Plays RQV songs (game music of MIDI stream events) through librqv's synthesizer.\n\n"
    "The defaults come from ~/.config/rqv/rqv.conf where it sets them.";

const char* const RqvInput::exts[] = {"rqv", nullptr};

const PreferencesWidget RqvInput::widgets[] = {
    WidgetLabel(N_("<b>A looping song</b>")),
    WidgetSpin(N_("Passes of the loop:"), WidgetInt(SECTION, "loops"), {1, 1000, 1, nullptr}),
    WidgetSpin(N_("Fade:"), WidgetFloat(SECTION, "fade"), {0, 3600, 0.5, N_("seconds")}),
    WidgetCheck(N_("Loop for ever (until stopped)"), WidgetBool(SECTION, "endless")),
    WidgetLabel(N_("<b>Synthesizer</b>")),
    WidgetSpin(N_("Gain:"), WidgetFloat(SECTION, "gain"), {0, 10, 0.05, nullptr}),
    WidgetEntry(N_("Sound font (empty: the system's):"), WidgetString(SECTION, "sound_font")),
};

const PluginPreferences RqvInput::prefs = {{widgets}, nullptr, nullptr, nullptr};

// The one symbol Audacious looks for.
__attribute__((visibility("default"))) RqvInput aud_plugin_instance;
