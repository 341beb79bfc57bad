#include "cli/options.h"

#include "platform/midi_stream.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

#ifndef RQV_WITH_FLUIDSYNTH
#define RQV_WITH_FLUIDSYNTH 0
#endif

namespace {

// The options that take part in some forms, as bits of Form::options.
enum OptionBit : unsigned {
    MAX_MS = 1,
    DEVICE = 2,
    SOUNDFONT = 4,
    LOOPS = 8,
    JSON = 16,
    SHUFFLE = 32,
    REPEAT = 64,
    RECURSIVE = 128,
    FADE = 256,
    GAIN = 512,
    AUDIO_DRIVER = 1024,
    FORMAT = 2048,
    RATE = 4096,
    NORMALIZE = 8192,
    LOOP_POINTS = 16384,
    THREADS = 32768,
};
// Those that play several songs.
constexpr unsigned PLAYLIST = SHUFFLE | REPEAT | RECURSIVE;

struct OptionEntry {
    OptionBit bit;
    const char* name;
    const char* value;  // null for a flag
    const char* help;
};

constexpr OptionEntry optionTable[] = {
    {MAX_MS, "--max-ms", "T",
     "stop before the first event later than T ms; with --render, the audio file lasts at most T ms"},
    {DEVICE, "--device", "N", "play on device N of --list-devices instead of the default"},
    {SOUNDFONT, "--soundfont", "SF2",
     "the General MIDI sound font the synthesizer loads (default: the first of "
     "/usr/share/sounds/sf2/{FluidR3_GM,TimGM6mb,default-GM}.sf2)"},
    {LOOPS, "--loops", "N",
     "passes through a looping song's loop, 1 to 1000: play and --render take the intro and N passes, then "
     "fade out (live play otherwise loops until stopped; a render's default is 2); --export-smf unrolls N "
     "passes (default 1)"},
    {FADE, "--fade", "S", "the fade after the last loop, in seconds (default 8)"},
    {GAIN, "--gain", "G", "the synthesizer's gain, 0 to 10 (default 0.2, the level of FluidSynth's own player)"},
    {AUDIO_DRIVER, "--audio-driver", "NAME",
     "the synthesizer's audio output, one of FluidSynth's drivers (pulseaudio, alsa, jack, sdl2, oss, file, "
     "...); default: the first that opens, else it plays on in silence"},
    {FORMAT, "--format", "F", "wav, flac, ogg or opus, whatever OUT is called"},
    {RATE, "--rate", "HZ", "the rendered file's sample rate, 8000 to 96000 (default 44100, Opus 48000)"},
    {NORMALIZE, "--normalize", nullptr, "scale the rendered file so that its peak is -1 dBFS"},
    {LOOP_POINTS, "--loop-points", nullptr,
     "render the intro and one pass of the loop, and mark the loop in the file (a WAV smpl loop, LOOPSTART "
     "and LOOPLENGTH comments in FLAC and Ogg)"},
    {THREADS, "--threads", "N",
     "synthesizer threads for --render, 1 to 256 (default: up to 4 for dense music, else 1); the samples are "
     "the same"},
    {JSON, "--json", nullptr,
     "with --info, one JSON object: path, size, crc32, timebase, totalMs, blocks, loops, loopStartMs, "
     "loopLengthMs, game, title and type, or path and error {code, message}; with --scan, one such object a line"},
    {SHUFFLE, "--shuffle", nullptr, "play the songs in a random order"},
    {REPEAT, "--repeat", nullptr, "start the list again after its last song"},
    {RECURSIVE, "--recursive", nullptr, "take the RQV files of folders within folders too"},
};

// Each command, with the words it takes and the options that apply to it.
struct Form {
    Command command;
    const char* flag;  // null for the commands of their own (help, version)
    const char* words;
    std::size_t wordCount;
    const char* wordsText;  // for the message when the words fall short
    unsigned options;
    const char* help;
    // Any number of words from wordCount on (the songs of a list).
    bool moreWords = false;
};

constexpr Form forms[] = {
    {Command::Play, "--play", "SONG...", 1, "a FILE to play",
     DEVICE | SOUNDFONT | PLAYLIST | LOOPS | FADE | GAIN | AUDIO_DRIVER,
     "play each SONG in real time on the default device (the synthesizer), showing its six --info lines "
     "and the elapsed time; a SONG is an RQV file, a folder (its RQV files in name order) or an M3U "
     "playlist; on a terminal the keys are space pause and resume, r restart, n and p next and previous "
     "song, + and - volume, left and right seek 10 s, q quit; Ctrl+C, SIGTERM or SIGHUP stops it with "
     "every note silenced; without an audio output it plays on in silence; --play may be left out",
     true},
    {Command::Info, "--info", "FILE", 1, "a FILE", JSON,
     "check FILE and print its path, game, title, module type, timebase and total time, one line each"},
    {Command::Events, "--events", "FILE", 1, "a FILE", MAX_MS,
     "play FILE through the stream player on a simulated device in virtual time and print each event it "
     "receives: time in microseconds, delta ticks, event word, and a long event's parameter bytes"},
    {Command::Render, "--render", "OUT FILE", 2, "OUT and FILE",
     MAX_MS | SOUNDFONT | LOOPS | FADE | GAIN | FORMAT | RATE | NORMALIZE | LOOP_POINTS | THREADS,
     "render FILE with the synthesizer into OUT, as fast as it goes: WAV, FLAC, Ogg Vorbis or Ogg Opus by "
     "OUT's name (.wav, .flac, .ogg, .opus), 16-bit stereo; OUT - writes WAV to standard output. A song that "
     "ends: to its last event, 400 ms and its release; one that loops: 2 loops and an 8 s fade; --max-ms T "
     "cuts it at T with a 20 ms fade. Title and album come from the catalogue"},
    {Command::ExportSmf, "--export-smf", "OUT.mid FILE", 2, "OUT.mid and FILE", LOOPS,
     "write what the device receives from FILE as a Standard MIDI File, format 0, the song's timebase "
     "as its division: short messages, tempo changes and system-exclusive messages at their ticks, "
     "held-back events' time kept; a looping song unrolled through --loops passes of its loop, the last "
     "pass between the markers \"loopStart\" and \"loopEnd\", with controller 111 at its start"},
    {Command::Map, "--map", "FILE OUT.svg|OUT.png", 2, "FILE and OUT.svg or OUT.png", 0,
     "draw FILE's song map into OUT.svg or OUT.png: the blocks along a time axis with their ids, the "
     "loop links as arcs, the tempo changes and the notes as a piano roll coloured by channel, with the "
     "title and the total time; a looping song shows its intro and one pass"},
    {Command::Scan, "--scan", "DIR", 1, "a DIR", JSON,
     "identify every .rqv file under DIR (and its subfolders), one line each in path order: CRC-32, "
     "size, total time, loop start and length, module type, path, game and title, or the error code "
     "and reason; exit status 1 when any file is bad"},
    {Command::ListDevices, "--list-devices", "", 0, "", SOUNDFONT,
     "list the MIDI output devices: 0 is the synthesizer, then the ALSA sequencer ports"},
    {Command::Help, "--help", "", 0, "", 0, "print this help (also -h)"},
    {Command::Version, "--version", "", 0, "", 0,
     "print the version of rqvplay, and of FluidSynth when it is built with it"},
};

const Form& FormOf(Command command) {
    for (const Form& f : forms) {
        if (f.command == command) return f;
    }
    return forms[0];
}

// A whole number, digits only.
bool ParseWhole(const std::string& text, std::uint64_t* value) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno) return false;
    *value = v;
    return true;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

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

// Words of `text` filled into lines of `width` columns, each after
// `indent` spaces; the first line continues after `first` columns.
std::string Wrap(const std::string& text, std::size_t first, std::size_t indent, std::size_t width) {
    std::string out;
    std::size_t column = first;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (column > indent && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        } else if (column < indent) {
            out += std::string(indent - column, ' ');
            column = indent;
        }
        out += word;
        column += word.size();
    }
    return out + "\n";
}

// "  NAME  help", the help from column 20 (on a line of its own under a
// long name).
std::string Entry(const std::string& name, const char* help) {
    constexpr std::size_t column = 20;
    std::string line = "  " + name;
    if (line.size() + 2 > column) return line + "\n" + Wrap(help, 0, column, 79);
    return line + Wrap(help, line.size(), column, 79);
}

std::string Synopsis(const Form& f) {
    std::string line = f.command == Command::Play ? "rqvplay [--play]" : std::string("rqvplay ") + f.flag;
    if (*f.words) line += std::string(" ") + f.words;
    for (const OptionEntry& o : optionTable) {
        if (f.options & o.bit) line += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
    }
    return line;
}

}  // namespace

std::string UsageText() {
    std::string text;
    const char* lead = "Usage: ";
    for (const Form& f : forms) {
        if (f.command == Command::Version) continue;
        text += lead + (f.command == Command::Help ? std::string("rqvplay --help | --version") : Synopsis(f)) + "\n";
        lead = "       ";
    }
    text += "\n";
    text += Wrap(
        "rqvplay plays RQV song files: game music kept as ready-made MIDI stream events in blocks chained "
        "by loop links. It checks a file, identifies the song in its catalogue by the file's CRC-32, and "
        "plays it, lists its events, renders it to audio, exports it to MIDI or draws its map.",
        0, 0, 79);
    text += "\nForms:\n";
    for (const Form& f : forms) {
        std::string name = f.command == Command::Play ? "[--play] SONG..." : std::string(f.flag);
        if (f.command != Command::Play && *f.words) name += std::string(" ") + f.words;
        text += Entry(name, f.help);
    }
    text += "\nOptions:\n";
    for (const OptionEntry& o : optionTable) {
        text += Entry(std::string(o.name) + (o.value ? std::string(" ") + o.value : ""), o.help);
    }
    text += "\nOptions may stand anywhere; -- ends them.\n";
    text += "\nExit status:\n";
    text += Entry("0", "done");
    text += Entry("1", "a song, a file, a device or the output failed; one line on standard error says why");
    text += Entry("2", "bad usage; one line on standard error names the option or the value");
    if (RQV_WITH_FLUIDSYNTH) {
        text += "\nEnvironment:\n";
        text += Entry("RQVPLAY_AUDIO_DRIVER",
                      "the one FluidSynth audio driver live play uses (\"file\" writes fluidsynth.wav in the "
                      "current folder)");
    }
    return text;
}

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
    ParsedCommandLine parsed;
    if (argc < 2) {
        parsed.usageError = "no FILE to play";
        return parsed;
    }

    // CLI11 lets a flag take "=value"; none of ours does.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        const std::string arg = argv[i];
        const std::size_t equals = arg.find('=');
        if (arg.rfind("--", 0) != 0 || equals == std::string::npos) continue;
        const std::string name = arg.substr(0, equals);
        bool flag = false;
        for (const OptionEntry& o : optionTable) flag = flag || (name == o.name && !o.value);
        for (const Form& f : forms) flag = flag || name == f.flag;
        if (flag) {
            parsed.usageError = name + " takes no value, not " + Quoted(arg.substr(equals + 1));
            return parsed;
        }
    }

    CLI::App app{"rqvplay"};
    app.set_help_flag();
    app.allow_extras();
    bool given[std::size(forms)] = {};
    for (std::size_t i = 0; i < std::size(forms); ++i) app.add_flag(forms[i].flag, given[i]);
    bool help = false;
    app.add_flag("-h", help);
    std::optional<std::string> values[std::size(optionTable)];
    bool flags[std::size(optionTable)] = {};
    for (std::size_t i = 0; i < std::size(optionTable); ++i) {
        const OptionEntry& o = optionTable[i];
        if (o.value) {
            app.add_option(o.name, values[i])->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        } else {
            app.add_flag(o.name, flags[i]);
        }
    }
    std::vector<std::string> words;
    app.add_option("words", words);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's own texts begin with the option's name.
        std::string what = e.what();
        std::string option = what.substr(0, what.find(':'));
        for (const OptionEntry& o : optionTable) {
            if (option == o.name) {
                parsed.usageError = option + " needs a value (" + o.value + ")";
                return parsed;
            }
        }
        parsed.usageError = what;
        return parsed;
    }
    for (const std::string& extra : app.remaining()) {
        if (extra != "--" && extra.size() > 1 && extra[0] == '-') {
            parsed.usageError = "unknown option " + Quoted(extra);
            return parsed;
        }
    }

    Options& o = parsed.options;
    o.command = Command::Play;
    const Form* chosen = nullptr;
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        if (forms[i].command == Command::Help) given[i] = given[i] || help;
    }
    // --help and --version answer whatever else is there.
    for (Command first : {Command::Help, Command::Version}) {
        for (std::size_t i = 0; i < std::size(forms); ++i) {
            if (forms[i].command == first && given[i]) {
                o.command = first;
                return parsed;
            }
        }
    }
    for (std::size_t i = 0; i < std::size(forms); ++i) {
        if (!given[i]) continue;
        if (chosen) {
            parsed.usageError = std::string(chosen->flag) + " and " + forms[i].flag + " cannot be given together";
            return parsed;
        }
        chosen = &forms[i];
    }
    const Form& form = chosen ? *chosen : FormOf(Command::Play);
    o.command = form.command;
    const std::string commandName = form.flag;

    o.words = words;
    if (o.words.size() < form.wordCount) {
        parsed.usageError =
            form.command == Command::Play ? std::string("no FILE to play") : commandName + " needs " + form.wordsText;
        return parsed;
    }
    if (o.words.size() > form.wordCount && !form.moreWords) {
        parsed.usageError = "unexpected " + Quoted(o.words[form.wordCount]) + ": " + commandName + " takes " +
                            (form.wordCount ? form.words : "no FILE");
        return parsed;
    }

    for (std::size_t i = 0; i < std::size(optionTable); ++i) {
        const OptionEntry& entry = optionTable[i];
        const bool present = entry.value ? values[i].has_value() : flags[i];
        if (present && !(form.options & entry.bit)) {
            parsed.usageError = commandName + " does not take " + entry.name;
            return parsed;
        }
    }
    auto value = [&values](OptionBit bit) -> const std::optional<std::string>& {
        std::size_t i = 0;
        while (optionTable[i].bit != bit) ++i;
        return values[i];
    };
    std::uint64_t v = 0;
    if (const auto& maxMs = value(MAX_MS)) {
        if (!ParseWhole(*maxMs, &v) || v > std::numeric_limits<std::uint64_t>::max() / 1000u) {
            parsed.usageError = "--max-ms takes a whole number of milliseconds, not " + Quoted(*maxMs);
            return parsed;
        }
        o.maxMs = v;
    }
    if (const auto& device = value(DEVICE)) {
        if (!ParseWhole(*device, &v) || v >= MIDI_MAPPER) {
            parsed.usageError = "--device takes a device number, not " + Quoted(*device);
            return parsed;
        }
        o.device = static_cast<std::uint32_t>(v);
    }
    if (const auto& soundFont = value(SOUNDFONT)) {
        if (soundFont->empty()) {
            parsed.usageError = "--soundfont takes a file, not \"\"";
            return parsed;
        }
        o.soundFont = *soundFont;
    }
    if (const auto& loops = value(LOOPS)) {
        if (!ParseWhole(*loops, &v) || v < 1 || v > MAX_LOOPS) {
            parsed.usageError =
                "--loops takes a number of passes from 1 to " + std::to_string(MAX_LOOPS) + ", not " + Quoted(*loops);
            return parsed;
        }
        o.loops = static_cast<std::uint32_t>(v);
    }
    double decimal = 0;
    if (const auto& fade = value(FADE)) {
        if (!ParseDecimal(*fade, &decimal) || decimal > 3600) {
            parsed.usageError = "--fade takes seconds from 0 to 3600, not " + Quoted(*fade);
            return parsed;
        }
        o.fadeSeconds = decimal;
    }
    if (const auto& gain = value(GAIN)) {
        if (!ParseDecimal(*gain, &decimal) || decimal > 10) {
            parsed.usageError = "--gain takes 0 to 10, not " + Quoted(*gain);
            return parsed;
        }
        o.gain = decimal;
    }
    if (const auto& driver = value(AUDIO_DRIVER)) {
        if (driver->empty()) {
            parsed.usageError = "--audio-driver takes a driver's name, not \"\"";
            return parsed;
        }
        o.audioDriver = *driver;
    }
    if (const auto& rate = value(RATE)) {
        if (!ParseWhole(*rate, &v) || v < 8000 || v > 96000) {
            parsed.usageError = "--rate takes 8000 to 96000 samples a second, not " + Quoted(*rate);
            return parsed;
        }
        o.rate = static_cast<std::uint32_t>(v);
    }
    if (const auto& threads = value(THREADS)) {
        if (!ParseWhole(*threads, &v) || v < 1 || v > 256) {
            parsed.usageError = "--threads takes 1 to 256, not " + Quoted(*threads);
            return parsed;
        }
        o.threads = static_cast<std::uint32_t>(v);
    }
    auto flag = [&flags](OptionBit bit) {
        std::size_t i = 0;
        while (optionTable[i].bit != bit) ++i;
        return flags[i];
    };
    o.json = flag(JSON);
    o.normalize = flag(NORMALIZE);
    o.loopPoints = flag(LOOP_POINTS);
    if (o.command == Command::Play && o.fadeSeconds && !o.loops) {
        parsed.usageError = "--fade needs --loops when playing: a looping song plays until it is stopped";
        return parsed;
    }
    if (o.loopPoints && (o.loops || o.fadeSeconds || o.maxMs)) {
        parsed.usageError = "--loop-points renders one pass of the loop: it takes no --loops, --fade or --max-ms";
        return parsed;
    }
    if (o.command == Command::Render) {
        std::string problem;
        std::optional<std::string> format = RenderFormat(o.words[0], value(FORMAT).value_or(""), &problem);
        if (!format) {
            parsed.usageError = problem;
            return parsed;
        }
        o.format = *format;
        if (o.format == "opus" && o.rate && *o.rate != 8000 && *o.rate != 12000 && *o.rate != 16000 &&
            *o.rate != 24000 && *o.rate != 48000) {
            parsed.usageError = "--rate for Opus takes 8000, 12000, 16000, 24000 or 48000";
            return parsed;
        }
    }
    o.shuffle = flag(SHUFFLE);
    o.repeat = flag(REPEAT);
    o.recursive = flag(RECURSIVE);

    if (o.command == Command::Map) {
        const std::string& out = o.words[1];
        std::string ending = out.size() >= 4 ? out.substr(out.size() - 4) : "";
        for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (ending != ".svg" && ending != ".png") {
            parsed.usageError = "--map writes OUT.svg or OUT.png, not " + Quoted(out);
            return parsed;
        }
    }
    return parsed;
}
