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
#include "cli/text.h"
#include "platform/clock.h"
#include "platform/posix/linux_midi.h"
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "song/catalogue.h"
#include "song/bytes.h"
#include "song/song.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <csignal>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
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

const char* ResultText(ResultCode code) {
    switch (code) {
        case RESULT_FILE_NOT_FOUND: return "the file does not exist";
        case RESULT_OUT_OF_MEMORY: return "not enough memory";
        case RESULT_FILE_ERROR: return "the file could not be opened or read";
        case RESULT_NOT_LOADED: return "no song is loaded";
        case RESULT_NOT_RQV: return "not an RQV file";
        case RESULT_BAD_RQV: return "invalid RQV file: its sizes or blocks do not agree";
        case RESULT_DEVICE_BUSY: return "the MIDI device could not be opened";
        case RESULT_DEVICE_ERROR: return "MIDI device error";
        default: return "failed";
    }
}

int Fail(const char* path, ResultCode code) {
    std::fprintf(stderr, "rqvplay: %s: %s (0x%02X)\n", path, ResultText(code), static_cast<unsigned>(code));
    return 1;
}

int Usage(const char* message) {
    if (message) std::fprintf(stderr, "rqvplay: %s\n", message);
    std::fputs(usageText, stderr);
    return EXIT_USAGE;
}

// Prints the six lines of --info for the loaded song.
void PrintInfo(const char* path) {
    const CatalogueEntry* entry = FindCatalogueEntry(GetSongData(), GetSongSize());
    std::string game = entry && entry->game ? Cp932ToUtf8(entry->game) : "";
    std::string title = entry && entry->title ? Cp932ToUtf8(entry->title) : "";
    std::string type = entry ? moduleTypeNames[entry->moduleType] : "";
    std::uint32_t total = ComputeTotalTime();
    std::printf("%s\n", path);
    std::printf(" GAME : %s\n", game.c_str());
    std::printf("TITLE : %s\n", title.c_str());
    std::printf(" TYPE : %s\n", type.c_str());
    std::printf("TIMEBASE : %d\n", static_cast<int>(GetSongTimebase()));
    // "%.3d" prints what the window's "%0.3d" does.
    std::printf("TOTALTIME : %d.%.3d\n", static_cast<int>(total / 1000), static_cast<int>(total % 1000));
}

int Info(const char* path) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    PrintInfo(path);
    PlayerShutdown();
    return 0;
}

// Whether the song has nothing the device would receive (no blocks, or only
// held-back events). The player answers such a song with a device error
// after its end-of-song wait; here it is simply a song without sound.
bool SongIsSilent() {
    std::vector<std::uint8_t> scratch(playerState.bufferSize);
    playerState.cursorBlock = 0;
    playerState.cursorOffset = 0;
    playerState.cursorCarry = 0;
    return FillStreamBuffer(scratch.data()) == 0;
}

void PrintEvent(const SimulatedEvent& e, void*) {
    char line[64];
    std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu32 " %08" PRIX32, e.timeUs, e.deltaTicks, e.eventWord);
    std::fputs(line, stdout);
    if ((e.eventWord & MEVT_F_LONG) && !e.parameters.empty()) {
        std::fputc(' ', stdout);
        for (std::uint8_t b : e.parameters) std::printf("%02X", b);
    }
    std::fputc('\n', stdout);
}

int Events(const char* path, std::uint64_t maxMs) {
    SimulatedMidiInstall();
    SimulatedMidiReset();
    SimulatedMidiSetHorizonUs(maxMs == std::numeric_limits<std::uint64_t>::max() ? maxMs : maxMs * 1000u);
    SimulatedMidiSetSink(PrintEvent, nullptr);

    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r == RESULT_OK && SongIsSilent()) {
        PlayerShutdown();
        return 0;
    }
    if (r == RESULT_OK) {
        SetOutputDevice(MIDI_MAPPER);
        r = StartPlayback();
    }
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    while (IsPlaying()) {
        if (SimulatedMidiWaitHeldOrClosed(100) && SimulatedMidiHeld()) break;
    }
    PlayerShutdown();
    std::fflush(stdout);
    return 0;
}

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

// Whether playback from the first block ever jumps back, as the packer
// follows the links: then the song plays for ever.
bool SongLoops() {
    std::uint32_t current = 0;
    while (current < songImage.blockCount) {
        std::uint32_t link = ReadLe32(BlockAt(current) + BLOCK_HEADER_LINK);
        for (std::uint32_t i = 0; i < current; ++i) {
            if (ReadLe32(BlockAt(i) + BLOCK_HEADER_ID) == link) return true;
        }
        ++current;
    }
    return false;
}

bool FileExists(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0;
}

// The synthesizer's sound font, before anything is played: one line on
// stderr and the exit status when there is none.
int CheckSoundFont() {
    const char* font = ChosenSoundFont();
    if (!font) {
        std::fputs("rqvplay: no General MIDI sound font found: install timgm6mb-soundfont or "
                   "fluid-soundfont-gm, or give --soundfont FILE\n",
                   stderr);
        return 1;
    }
    if (!FileExists(font)) return Fail(font, RESULT_FILE_NOT_FOUND);
    return 0;
}

volatile std::sig_atomic_t interrupted = 0;
void OnSignal(int) { interrupted = 1; }

int ListDevices() {
    std::uint32_t count = MidiOutputDeviceCount();
    for (std::uint32_t id = 0; id < count; ++id) {
        char name[MIDI_DEVICE_NAME_SIZE] = "";
        if (MidiOutputDeviceName(id, name) == 0) std::printf("%u %s\n", static_cast<unsigned>(id), name);
    }
    return 0;
}

int Play(const char* path, std::uint32_t deviceId) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    if (deviceId == MIDI_MAPPER || deviceId == 0) {
        if (int failed = CheckSoundFont()) {
            PlayerShutdown();
            return failed;
        }
    }
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    PrintInfo(path);
    std::fflush(stdout);
    if (SongIsSilent()) {
        PlayerShutdown();
        return 0;
    }
    SetOutputDevice(deviceId);
    r = StartPlayback();
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    bool terminal = isatty(STDOUT_FILENO) != 0;
    std::uint32_t start = GetTickCount32();
    std::uint32_t shown = 0xFFFFFFFFu;
    while (IsPlaying() && !interrupted) {
        std::uint32_t seconds = (GetTickCount32() - start) / 1000u;
        if (terminal && seconds != shown) {
            shown = seconds;
            std::printf("\rTIME : %.2u:%.2u", seconds / 60u, seconds % 60u);
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    PlayerShutdown();
    if (terminal) std::fputc('\n', stdout);
    return 0;
}

int Render(const char* wavPath, const char* path, std::uint64_t maxMs) {
    bool limited = maxMs != std::numeric_limits<std::uint64_t>::max();
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
    if (!limited && SongLoops()) {
        PlayerShutdown();
        return Usage("FILE loops for ever: --render needs --max-ms T");
    }
    if (int failed = CheckSoundFont()) {
        PlayerShutdown();
        return failed;
    }
    r = BeginRendering(wavPath, limited ? maxMs * 1000u : std::numeric_limits<std::uint64_t>::max());
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(r == RESULT_DEVICE_BUSY ? ChosenSoundFont() : wavPath, r);
    }
    // A song without sound renders as the release tail alone.
    if (!SongIsSilent()) {
        SetOutputDevice(MIDI_MAPPER);
        r = StartPlayback();
    }
    // Waits in real time: the clock service is the rendering's own now.
    while (r == RESULT_OK && IsPlaying() && !WaitRenderingHeld(100)) {
    }
    PlayerShutdown();
    ResultCode finished = FinishRendering(nullptr);
    if (r != RESULT_OK) return Fail(path, r);
    if (finished != RESULT_OK) return Fail(wavPath, finished);
    return 0;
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
