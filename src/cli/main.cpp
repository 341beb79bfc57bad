// rqvplay: the command-line player.
//
//   rqvplay --info FILE             what the main window shows for FILE
//   rqvplay --events FILE [--max-ms T]
//                                   play FILE on the simulated device in
//                                   virtual time and list every event
#include "cli/text.h"
#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "song/catalogue.h"
#include "song/song.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

constexpr int EXIT_USAGE = 2;

const char* const usageText =
    "usage: rqvplay --info FILE\n"
    "       rqvplay --events FILE [--max-ms T]\n"
    "       rqvplay --help\n"
    "\n"
    "  --info FILE      check FILE and print its path, game, title, module\n"
    "                   type, timebase and total time, one line each\n"
    "  --events FILE    play FILE through the stream player on a simulated\n"
    "                   device in virtual time and print each event it\n"
    "                   receives: time in microseconds, delta ticks, event\n"
    "                   word, and a long event's parameter bytes\n"
    "  --max-ms T       stop before the first event later than T ms\n";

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

int Info(const char* path) {
    ResultCode r = PlayerInit();
    if (r == RESULT_OK) r = LoadSong(path);
    if (r != RESULT_OK) {
        PlayerShutdown();
        return Fail(path, r);
    }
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
    PlayerShutdown();
    return 0;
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
    if (r == RESULT_OK) {
        SetOutputDevice(MIDI_MAPPER);
        r = StartPlayback();
    }
    if (r == RESULT_DEVICE_ERROR && SimulatedMidiStats().restarts == 0 && SimulatedMidiStats().startingTempo != 0) {
        // The device took the song's settings, but the song had nothing to
        // play: no events, and no error either.
        PlayerShutdown();
        return 0;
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
    return Usage(("unknown command: " + command).c_str());
}
