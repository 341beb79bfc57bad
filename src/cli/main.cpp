// rqvplay: the command-line player.
//
//   rqvplay --info FILE             what the main window shows for FILE
//   rqvplay --events FILE [--max-ms T]
//                                   play FILE on the simulated device in
//                                   virtual time and list every event
//   rqvplay [--play] FILE [--device N] [--soundfont SF2]
//                                   play FILE in real time
//   rqvplay --render OUT.wav FILE [--max-ms T] [--soundfont SF2]
//                                   render FILE with the synthesizer
//   rqvplay --list-devices          the MIDI output devices
#include "cli/commands.h"
#include "platform/midi_stream.h"
#include "platform/posix/linux_midi.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr int EXIT_USAGE = 2;

const char* const usageText =
    "usage: rqvplay --info FILE\n"
    "       rqvplay --events FILE [--max-ms T]\n"
    "       rqvplay [--play] FILE [--device N] [--soundfont SF2]\n"
    "       rqvplay --render OUT.wav FILE [--max-ms T] [--soundfont SF2]\n"
    "       rqvplay --list-devices\n"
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
    "                   then the ALSA sequencer ports\n";

bool ParseMs(const char* text, std::uint64_t* value) {
    if (!*text) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 10);
    if (errno || *end || text[0] == '-') return false;
    if (v > std::numeric_limits<std::uint64_t>::max() / 1000u) return false;
    *value = v;
    return true;
}

// The options of the forms that play: positional words go to `words`.
const char* ParsePlayOptions(int argc, char** argv, int from, std::vector<const char*>* words, std::uint32_t* device,
                             std::uint64_t* maxMs, bool takesDevice, bool takesMaxMs) {
    for (int i = from; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--soundfont") {
            if (!hasValue) return "--soundfont takes a FILE";
            SetSoundFontPath(argv[++i]);
        } else if (arg == "--device" && takesDevice) {
            std::uint64_t n = 0;
            if (!hasValue || !ParseMs(argv[i + 1], &n) || n >= MIDI_MAPPER) return "--device takes a device number";
            *device = static_cast<std::uint32_t>(n);
            ++i;
        } else if (arg == "--max-ms" && takesMaxMs) {
            if (!hasValue || !ParseMs(argv[i + 1], maxMs)) return "--max-ms takes a whole number of milliseconds";
            ++i;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return "unknown option";
        } else {
            words->push_back(argv[i]);
        }
    }
    return nullptr;
}

}  // namespace

int Usage(const char* message) {
    if (message) std::fprintf(stderr, "rqvplay: %s\n", message);
    std::fputs(usageText, stderr);
    return EXIT_USAGE;
}

int main(int argc, char** argv) {
    if (argc < 2) return Usage(nullptr);
    std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(usageText, stdout);
        return 0;
    }
    if (command == "--info") {
        if (argc != 3) return Usage("--info takes one FILE");
        return Info(argv[2]);
    }
    if (command == "--events") {
        if (argc != 3 && argc != 5) return Usage("--events takes FILE and an optional --max-ms T");
        std::uint64_t maxMs = std::numeric_limits<std::uint64_t>::max();
        if (argc == 5) {
            if (std::strcmp(argv[3], "--max-ms") != 0) return Usage("unknown option after FILE");
            if (!ParseMs(argv[4], &maxMs)) return Usage("--max-ms takes a whole number of milliseconds");
        }
        return Events(argv[2], maxMs);
    }
    if (command == "--list-devices") {
        if (argc != 2) return Usage("--list-devices takes nothing more");
        return ListDevices();
    }
    std::vector<const char*> words;
    std::uint32_t device = MIDI_MAPPER;
    std::uint64_t maxMs = std::numeric_limits<std::uint64_t>::max();
    if (command == "--render") {
        const char* error = ParsePlayOptions(argc, argv, 2, &words, &device, &maxMs, false, true);
        if (error) return Usage(error);
        if (words.size() != 2) return Usage("--render takes OUT.wav and FILE");
        return Render(words[0], words[1], maxMs);
    }
    bool play = command == "--play" || command == "--device" || command == "--soundfont" || command[0] != '-';
    if (!play) return Usage(("unknown command: " + command).c_str());
    const char* error = ParsePlayOptions(argc, argv, command == "--play" ? 2 : 1, &words, &device, &maxMs, true, false);
    if (error) return Usage(error);
    if (words.size() != 1) return Usage("play takes one FILE");
    if (device != MIDI_MAPPER && device >= MidiOutputDeviceCount()) return Usage("no such device; see --list-devices");
    return Play(words[0], device);
}
