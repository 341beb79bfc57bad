#include "cli/options.h"

#include "platform/midi_stream.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace {

const char* const usageText =
    "usage: rqvplay --info FILE\n"
    "       rqvplay --events FILE [--max-ms T]\n"
    "       rqvplay [--play] SONG... [--device N] [--soundfont SF2]\n"
    "               [--shuffle] [--repeat] [--recursive]\n"
    "       rqvplay --render OUT.wav FILE [--max-ms T] [--soundfont SF2]\n"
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
    "                   --render, the audio file lasts at most T ms\n"
    "  --play FILE      play FILE in real time on the default device (the\n"
    "                   synthesizer), showing its six --info lines and the\n"
    "                   elapsed time; Ctrl+C stops\n"
    "  --device N       play on device N of --list-devices instead\n"
    "  SONG...          RQV files, folders (their RQV files in name order)\n"
    "                   and M3U playlists, played one after another\n"
    "  --shuffle        play the songs in a random order\n"
    "  --repeat         start the list again after its last song\n"
    "  --recursive      take the RQV files of folders within folders too\n"
    "  keys while playing on a terminal: space pause/resume, r restart,\n"
    "  n/p next/previous song, +/- volume, left/right seek 10 s, q quit\n"
    "  --render OUT.wav FILE\n"
    "                   render FILE with the synthesizer into OUT.wav\n"
    "                   (16-bit stereo, 44100 Hz), as fast as it goes; the\n"
    "                   file holds the song, the 400 ms before the player\n"
    "                   stops and 1 s of release; a looping song needs\n"
    "                   --max-ms\n"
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
    // Several songs: `words` is the least count, and --shuffle, --repeat
    // and --recursive apply.
    bool playlist = false;
};

constexpr Form forms[] = {
    {Command::Info, "--info", 1, "--info takes one FILE", false, false, false},
    {Command::Events, "--events", 1, "--events takes one FILE", true, false, false},
    {Command::Play, "--play", 1, "play takes at least one SONG", false, true, true, true},
    {Command::Render, "--render", 2, "--render takes OUT.wav and FILE", true, false, true},
    {Command::ListDevices, "--list-devices", 0, "--list-devices takes no FILE", false, false, true},
};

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
    bool shuffle = false, repeat = false, recursive = false;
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
    app.add_flag("--shuffle", shuffle);
    app.add_flag("--repeat", repeat);
    app.add_flag("--recursive", recursive);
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
    if (form->playlist ? o.words.size() < form->words : o.words.size() != form->words) {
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
    if (shuffle || repeat || recursive) {
        if (!form->playlist) {
            parsed.usageError = std::string(form->name) + " does not take " +
                                (shuffle  ? "--shuffle"
                                 : repeat ? "--repeat"
                                          : "--recursive");
            return parsed;
        }
        o.shuffle = shuffle;
        o.repeat = repeat;
        o.recursive = recursive;
    }
    return parsed;
}
