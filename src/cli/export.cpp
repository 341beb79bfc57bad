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
    rqv_info info{};
    rqv_route route{};
    route.struct_size = sizeof route;
    const bool known = rqv_get_info(song, &info) == RQV_OK && rqv_get_route(song, passes, &route) == RQV_OK;
    rqv_close(song);
    if (code == RQV_ERROR_DEVICE && known && route.events == 0) {
        // A file's division is 15 bits of ticks per quarter note; the
        // stream refuses the same timebases, so only a song that sends
        // nothing is refused for its division rather than by the stream.
        std::fprintf(stderr, "rqvplay: %s: %s\n", ShownName(path).c_str(), why.c_str());
        return 1;
    }
    if (code == RQV_ERROR_TOO_LONG) {
        std::fprintf(stderr, "rqvplay: %s: %s\n", ShownName(outPath).c_str(), why.c_str());
        return 1;
    }
    if (code != RQV_OK) return Fail(path, code);
    OutputFile out;
    int failed = BeginOutputFile(outPath, {{path, "the song"}}, options.force, &out);
    if (!failed) {
        WriteOutput(&out, smf, size);
        failed = CommitOutputFile(&out);
    }
    rqv_free(smf);
    return failed;
}
