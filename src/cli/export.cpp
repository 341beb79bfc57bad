// --export-smf: what the device receives, as a Standard MIDI File.
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/played.h"
#include "cli/text.h"
#include "forms/midi_file.h"
#include "forms/song_facts.h"
#include "playback/player.h"
#include "song/song.h"

#include <cstdio>
#include <string>
#include <vector>

int RunExportSmf(const Options& options) {
    const std::string& outPath = options.words[0];
    const char* path = options.words[1].c_str();
    // Refused before the song is played; BeginOutputFile looks again.
    if (int refused = CheckOutputTarget(outPath, {{path, "the song"}}, options.force)) return refused;
    PlayedSong played;
    if (int failed = PlaySongSilently(path, options.loops.value_or(1), &played)) return failed;
    // A file's division is 15 bits of ticks per quarter note; the stream
    // refuses the same timebases, so only a song that sends nothing gets here
    // with one.
    const std::uint32_t timebase = GetSongTimebase();
    if (timebase == 0 || timebase > 0x7FFF) {
        PlayerShutdown();
        std::fprintf(stderr, "rqvplay: %s: a timebase of %u is no MIDI file's division\n", ShownName(path).c_str(),
                     static_cast<unsigned>(timebase));
        return 1;
    }
    std::uint64_t size = 0;
    const std::vector<std::uint8_t> smf = BuildMidiFile(played.layout, played.events, options.loops.value_or(1),
                                                        SongTrackName(FindSongNames(songImage)), timebase, &size);
    PlayerShutdown();
    if (smf.empty()) {
        std::fprintf(stderr, "rqvplay: %s: the MIDI file would have %llu bytes; an export writes at most %llu\n",
                     ShownName(outPath).c_str(), static_cast<unsigned long long>(size),
                     static_cast<unsigned long long>(MIDI_FILE_MAX_BYTES));
        return 1;
    }
    OutputFile out;
    if (int failed = BeginOutputFile(outPath, {{path, "the song"}}, options.force, &out)) return failed;
    WriteOutput(&out, smf.data(), smf.size());
    return CommitOutputFile(&out);
}
