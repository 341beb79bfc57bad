// SPDX-License-Identifier: BSD-3-Clause
// --export-smf: what the device receives, as a Standard MIDI File.
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/text.h"
#include "rqv/rqv.h"

#include <cstdint>
#include <cstdio>
#include <string>

int RunExportSmf(const Options& options) {
    const std::string& outPath = options.words[0];
    const char* path = options.words[1].c_str();
    // Refused before the song is played; BeginOutputFile looks again.
    if (int refused = CheckOutputTarget(outPath, {{path, "the song"}}, options.force)) return refused;
    rqv_song* song = nullptr;
    if (int code = rqv_open_file(path, &song, nullptr); code != RQV_OK) return Fail(path, code);
    const std::uint32_t passes = options.loops.value_or(1);
    std::uint8_t* smf = nullptr;
    std::size_t size = 0;
    const int code = rqv_export_midi(song, passes, &smf, &size);
    const std::string why = rqv_last_message(song);
    rqv_route route{};
    route.struct_size = sizeof route;
    const bool silent = code == RQV_ERROR_DEVICE && rqv_get_route(song, passes, &route) == RQV_OK && route.events == 0;
    int failed = 0;
    if (silent || (code == RQV_ERROR_TOO_LONG && why.rfind("the MIDI file would have", 0) == 0)) {
        // A file's division is 15 bits of ticks per quarter note; the
        // stream refuses the same timebases, so only a song that sends
        // nothing is refused for its division rather than by the stream.
        // Too large a file is told of the file.
        std::fprintf(stderr, "rqvplay: %s: %s\n", ShownName(silent ? path : outPath).c_str(), why.c_str());
        failed = 1;
    } else if (code != RQV_OK) {
        // More work than the budget is told of the song.
        failed = FailOnLibrary(path, code, why);
    }
    rqv_close(song);
    if (failed) return failed;
    OutputFile out;
    failed = BeginOutputFile(outPath, {{path, "the song"}}, options.force, &out);
    if (!failed) {
        WriteOutput(&out, smf, size);
        failed = CommitOutputFile(&out);
    }
    rqv_free(smf);
    return failed;
}
