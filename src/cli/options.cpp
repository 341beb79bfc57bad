#include "cli/options.h"

#include "platform/midi_stream.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

const char* const usageText =
    "usage: rqvplay --info FILE\n"
    "       rqvplay --events FILE [--max-ms T]\n"
    "       rqvplay [--play] FILE [--device N] [--soundfont SF2] [--audio-driver NAME]\n"
    "               [--loops N [--fade S]] [--gain G]\n"
    "       rqvplay --render OUT FILE [--max-ms T] [--loops N] [--fade S] [--loop-points]\n"
    "               [--gain G] [--normalize] [--format F] [--rate HZ] [--threads N]\n"
    "               [--soundfont SF2]\n"
    "       rqvplay --list-devices [--soundfont SF2]\n"
    "       rqvplay --help\n"
    "\n"
    "  --info FILE      check FILE and print its path, game, title, module\n"
    "                   type, timebase and total time, one line each\n"
    "  --events FILE    play FILE through the stream player on a simulated\n"
    "                   device in virtual time and print each event it\n"
    "                   receives: time in microseconds, delta ticks, event\n"
    "                   word, and a long event's parameter bytes\n"
    "  --max-ms T       stop before the first event later than T ms; with\n"
    "                   --render, the file lasts at most T ms and fades out\n"
    "                   over its last 20 ms when cut\n"
    "  --play FILE      play FILE in real time on the default device (the\n"
    "                   synthesizer), showing its six --info lines and the\n"
    "                   elapsed time; Ctrl+C stops. Without an audio output\n"
    "                   it plays on in silence\n"
    "  --device N       play on device N of --list-devices instead\n"
    "  --audio-driver NAME\n"
    "                   the synthesizer's audio output, one of FluidSynth's\n"
    "                   drivers (pulseaudio, alsa, jack, sdl2, oss, file, ...);\n"
    "                   default: the first that opens\n"
    "  --render OUT FILE\n"
    "                   render FILE with the synthesizer into OUT, as fast as\n"
    "                   it goes: WAV, FLAC, Ogg Vorbis or Ogg Opus by OUT's\n"
    "                   name (.wav, .flac, .ogg, .opus), 16-bit stereo at\n"
    "                   44100 Hz (Opus 48000 Hz); OUT - writes WAV to\n"
    "                   standard output. A song that ends: to its last event,\n"
    "                   400 ms and its release; one that loops: 2 loops and\n"
    "                   an 8 s fade. Title and album come from the catalogue\n"
    "  --loops N        play the intro and N passes of the loop, then fade\n"
    "                   out (live play otherwise loops until stopped)\n"
    "  --fade S         the fade after the last loop, in seconds (default 8)\n"
    "  --loop-points    render the intro and one pass of the loop, and mark\n"
    "                   the loop in the file (WAV smpl loop, LOOPSTART and\n"
    "                   LOOPLENGTH comments in FLAC and Ogg)\n"
    "  --gain G         the synthesizer's gain, 0 to 10 (default 0.2, the\n"
    "                   level of FluidSynth's own player)\n"
    "  --normalize      scale the rendered file so that its peak is -1 dBFS\n"
    "  --format F       wav, flac, ogg or opus, whatever OUT is called\n"
    "  --rate HZ        the rendered file's sample rate, 8000 to 96000\n"
    "  --threads N      synthesizer threads for --render (default: up to 4\n"
    "                   for dense music, else 1); the samples are the same\n"
    "  --soundfont SF2  the General MIDI sound font the synthesizer loads\n"
    "                   (default: the first of\n"
    "                   /usr/share/sounds/sf2/{FluidR3_GM,TimGM6mb,default-GM}.sf2)\n"
    "  --list-devices   list the MIDI output devices: 0 is the synthesizer,\n"
    "                   then the ALSA sequencer ports\n"
    "\n"
    "Options may stand anywhere; -- ends them.\n";

// A whole number, digits only.
bool ParseWhole(const std::string& text, std::uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno) return false;
    *value = v;
    return true;
}

// What each command takes besides its words.
struct Form {
    Command command;
    const char* name;
    std::size_t words;
    const char* wordsText;  // for the message when they do not agree
    bool maxMs;
    bool device;
    bool soundFont;
};

constexpr Form forms[] = {
    {Command::Info, "--info", 1, "--info takes one FILE", false, false, false},
    {Command::Events, "--events", 1, "--events takes one FILE", true, false, false},
    {Command::Play, "--play", 1, "play takes one FILE", false, true, true},
    {Command::Render, "--render", 2, "--render takes OUT and FILE", true, false, true},
    {Command::ListDevices, "--list-devices", 0, "--list-devices takes no FILE", false, false, true},
};

// --- How the song sounds and ends, and the rendered file ---------------

// The commands that take each of these options.
struct SoundOptionForm {
    const char* name;
    bool play;
    bool render;
};

constexpr SoundOptionForm soundOptionForms[] = {
    {"--loops", true, true},         {"--fade", true, true},         {"--gain", true, true},
    {"--audio-driver", true, false}, {"--format", false, true},      {"--rate", false, true},
    {"--normalize", false, true},    {"--loop-points", false, true}, {"--threads", false, true},
};

bool TakesSoundOption(Command command, const std::string& name) {
    for (const SoundOptionForm& f : soundOptionForms) {
        if (name == f.name) return (command == Command::Play && f.play) || (command == Command::Render && f.render);
    }
    return false;
}

// A number of seconds or a gain: digits, optionally a point and more.
bool ParseDecimal(const std::string& text, double* value) {
    std::size_t point = text.find('.');
    std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& t) { return t.find_first_not_of("0123456789") == std::string::npos; };
    if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) ||
        (point != std::string::npos && fraction.empty()) || text.size() > 20) {
        return false;
    }
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

// The rendered file's format: --format, else OUT's name.
std::optional<std::string> RenderFormat(const std::string& out, const std::string& chosen, std::string* problem) {
    static const char* const formats[] = {"wav", "flac", "ogg", "opus"};
    if (!chosen.empty()) {
        for (const char* f : formats) {
            if (chosen == f) {
                if (out == "-" && chosen != "wav") break;
                return chosen;
            }
        }
        *problem =
            out == "-" ? "--render - writes WAV only" : "--format takes wav, flac, ogg or opus, not \"" + chosen + "\"";
        return std::nullopt;
    }
    if (out == "-") return std::string("wav");
    std::string name = out.substr(out.find_last_of('/') == std::string::npos ? 0 : out.find_last_of('/') + 1);
    std::size_t dot = name.find_last_of('.');
    std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "wav" || extension == "flac" || extension == "ogg" || extension == "opus") return extension;
    if (extension == "oga") return std::string("ogg");
    *problem =
        "--render cannot tell the format of \"" + out + "\": name it .wav, .flac, .ogg or .opus, or give --format";
    return std::nullopt;
}

struct SoundOptionTexts {
    std::optional<std::string> loops, fade, gain, audioDriver, format, rate, threads;
    bool normalize = false;
    bool loopPoints = false;
};

// Checks and takes the options of sound and file; the problem, if any.
std::optional<std::string> TakeSoundOptions(const SoundOptionTexts& t, Options* o) {
    const std::pair<const char*, bool> given[] = {
        {"--loops", t.loops.has_value()},     {"--fade", t.fade.has_value()},
        {"--gain", t.gain.has_value()},       {"--audio-driver", t.audioDriver.has_value()},
        {"--format", t.format.has_value()},   {"--rate", t.rate.has_value()},
        {"--normalize", t.normalize},         {"--loop-points", t.loopPoints},
        {"--threads", t.threads.has_value()},
    };
    const char* commandName = o->command == Command::Render   ? "--render"
                              : o->command == Command::Play   ? "play"
                              : o->command == Command::Events ? "--events"
                              : o->command == Command::Info   ? "--info"
                                                              : "--list-devices";
    for (const auto& [name, present] : given) {
        if (present && !TakesSoundOption(o->command, name)) return std::string(commandName) + " does not take " + name;
    }
    std::uint64_t whole = 0;
    double decimal = 0;
    if (t.loops) {
        if (!ParseWhole(*t.loops, &whole) || whole < 1 || whole > 1'000'000) {
            return "--loops takes a number of passes from 1 to 1000000, not \"" + *t.loops + "\"";
        }
        o->loops = static_cast<std::uint32_t>(whole);
    }
    if (t.fade) {
        if (!ParseDecimal(*t.fade, &decimal) || decimal > 3600) {
            return "--fade takes seconds from 0 to 3600, not \"" + *t.fade + "\"";
        }
        o->fadeSeconds = decimal;
    }
    if (t.gain) {
        if (!ParseDecimal(*t.gain, &decimal) || decimal > 10) return "--gain takes 0 to 10, not \"" + *t.gain + "\"";
        o->gain = decimal;
    }
    if (t.audioDriver) {
        if (t.audioDriver->empty()) return std::string("--audio-driver takes a driver's name");
        o->audioDriver = *t.audioDriver;
    }
    if (t.rate) {
        if (!ParseWhole(*t.rate, &whole) || whole < 8000 || whole > 96000) {
            return "--rate takes 8000 to 96000 samples a second, not \"" + *t.rate + "\"";
        }
        o->rate = static_cast<std::uint32_t>(whole);
    }
    if (t.threads) {
        if (!ParseWhole(*t.threads, &whole) || whole < 1 || whole > 256) {
            return "--threads takes 1 to 256, not \"" + *t.threads + "\"";
        }
        o->threads = static_cast<std::uint32_t>(whole);
    }
    o->normalize = t.normalize;
    o->loopPoints = t.loopPoints;
    if (o->command == Command::Play && o->fadeSeconds && !o->loops) {
        return std::string("--fade needs --loops when playing: a looping song plays until it is stopped");
    }
    if (o->loopPoints && (o->loops || o->fadeSeconds || o->maxMs)) {
        return std::string("--loop-points renders one pass of the loop: it takes no --loops, --fade or --max-ms");
    }
    if (o->command == Command::Render) {
        std::string problem;
        std::optional<std::string> format = RenderFormat(o->words[0], t.format.value_or(""), &problem);
        if (!format) return problem;
        o->format = *format;
        if (o->format == "opus" && o->rate && *o->rate != 8000 && *o->rate != 12000 && *o->rate != 16000 &&
            *o->rate != 24000 && *o->rate != 48000) {
            return std::string("--rate for Opus takes 8000, 12000, 16000, 24000 or 48000");
        }
    }
    return std::nullopt;
}

}  // namespace

const char* UsageText() { return usageText; }

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
    ParsedCommandLine parsed;
    if (argc < 2) {
        parsed.usageError = "";
        return parsed;
    }

    CLI::App app{"rqvplay"};
    app.set_help_flag();
    app.allow_extras();
    bool help = false, info = false, events = false, play = false, render = false, listDevices = false;
    std::optional<std::string> maxMs, device, soundFont;
    std::vector<std::string> words;
    app.add_flag("-h,--help", help);
    app.add_flag("--info", info);
    app.add_flag("--events", events);
    app.add_flag("--play", play);
    app.add_flag("--render", render);
    app.add_flag("--list-devices", listDevices);
    app.add_option("--max-ms", maxMs);
    app.add_option("--device", device);
    app.add_option("--soundfont", soundFont);
    app.add_option("words", words);
    SoundOptionTexts sound;
    app.add_option("--loops", sound.loops);
    app.add_option("--fade", sound.fade);
    app.add_option("--gain", sound.gain);
    app.add_option("--audio-driver", sound.audioDriver);
    app.add_option("--format", sound.format);
    app.add_option("--rate", sound.rate);
    app.add_option("--threads", sound.threads);
    app.add_flag("--normalize", sound.normalize);
    app.add_flag("--loop-points", sound.loopPoints);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        parsed.usageError = e.what();
        return parsed;
    }
    for (const std::string& extra : app.remaining()) {
        if (extra.size() > 1 && extra[0] == '-') {
            parsed.usageError = "unknown option " + extra;
            return parsed;
        }
    }

    Options& o = parsed.options;
    if (help) {
        o.command = Command::Help;
        return parsed;
    }
    int commands = int{info} + int{events} + int{play} + int{render} + int{listDevices};
    if (commands > 1) {
        parsed.usageError = "give one of --info, --events, --play, --render and --list-devices";
        return parsed;
    }
    o.command = info          ? Command::Info
                : events      ? Command::Events
                : render      ? Command::Render
                : listDevices ? Command::ListDevices
                              : Command::Play;
    const Form* form = nullptr;
    for (const Form& f : forms) {
        if (f.command == o.command) form = &f;
    }

    o.words = words;
    if (o.words.size() != form->words) {
        parsed.usageError = form->wordsText;
        return parsed;
    }
    if (maxMs) {
        std::uint64_t v = 0;
        if (!form->maxMs) {
            parsed.usageError = std::string(form->name) + " does not take --max-ms";
            return parsed;
        }
        if (!ParseWhole(*maxMs, &v) || v > std::numeric_limits<std::uint64_t>::max() / 1000u) {
            parsed.usageError = "--max-ms takes a whole number of milliseconds, not \"" + *maxMs + "\"";
            return parsed;
        }
        o.maxMs = v;
    }
    if (device) {
        std::uint64_t v = 0;
        if (!form->device) {
            parsed.usageError = std::string(form->name) + " does not take --device";
            return parsed;
        }
        if (!ParseWhole(*device, &v) || v >= MIDI_MAPPER) {
            parsed.usageError = "--device takes a device number, not \"" + *device + "\"";
            return parsed;
        }
        o.device = static_cast<std::uint32_t>(v);
    }
    if (soundFont) {
        if (!form->soundFont) {
            parsed.usageError = std::string(form->name) + " does not take --soundfont";
            return parsed;
        }
        o.soundFont = *soundFont;
    }
    if (std::optional<std::string> problem = TakeSoundOptions(sound, &o)) parsed.usageError = *problem;
    return parsed;
}
