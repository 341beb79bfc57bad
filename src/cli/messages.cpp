#include "cli/messages.h"

#include "cli/text.h"
#include "platform/midi_output.h"
#include "song/catalogue.h"
#include "song/song.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <fcntl.h>
#include <cstring>
#include <string>

const char* ResultText(ResultCode code) {
    switch (code) {
        case RESULT_FILE_NOT_FOUND: return "the file does not exist";
        case RESULT_OUT_OF_MEMORY: return "not enough memory";
        case RESULT_FILE_ERROR: return "the file could not be opened or read";
        case RESULT_NOT_LOADED: return "no song is loaded";
        case RESULT_NOT_RQV: return "not an RQV file";
        case RESULT_BAD_RQV: return "invalid RQV file: its sizes or blocks do not agree";
        case RESULT_DEVICE_BUSY: return "the output could not be opened";
        case RESULT_DEVICE_ERROR: return "MIDI device error";
        default: return "failed";
    }
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "rqvplay: %s\nsee rqvplay --help\n", ShownName(message).c_str());
    return 2;
}

namespace {

// Why a file could not be opened or read, in the system's words where it
// has them; empty when it opens now (a read that failed part-way).
std::string FileErrorReason(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return std::strerror(errno);
    if (S_ISDIR(st.st_mode)) return std::strerror(EISDIR);
    if (S_ISFIFO(st.st_mode)) return "a FIFO, not a regular file";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device, not a regular file";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return "";
}

}  // namespace

int Fail(const char* path, ResultCode code) {
    std::string reason = ResultText(code);
    if (code == RESULT_FILE_ERROR) {
        if (std::string why = FileErrorReason(path); !why.empty()) reason += ": " + why;
    }
    std::fprintf(stderr, "rqvplay: %s: %s (0x%02X)\n", ShownName(path).c_str(), reason.c_str(),
                 static_cast<unsigned>(code));
    return 1;
}

int FailSystem(const std::string& what, int error) {
    std::fprintf(stderr, "rqvplay: %s: %s\n", ShownName(what).c_str(), error ? std::strerror(error) : "write error");
    return 1;
}

int FinishStandardOutput(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    int error = errno;
    FailSystem("standard output", error);
    return status ? status : 1;
}

int FailBecause(const std::string& reason, ResultCode code) {
    std::fprintf(stderr, "rqvplay: %s (0x%02X)\n", ShownName(reason).c_str(), static_cast<unsigned>(code));
    return 1;
}

int FailOpen(const char* path, ResultCode code) {
    std::string reason = MidiOutputLastError();
    return reason.empty() ? Fail(path, code) : FailBecause(reason, code);
}

void PrintInfo(const char* path) {
    const CatalogueEntry* entry = FindCatalogueEntry(GetSongData(), GetSongSize());
    std::string game = entry && entry->game ? Cp932ToUtf8(entry->game) : "";
    std::string title = entry && entry->title ? Cp932ToUtf8(entry->title) : "";
    std::string type = entry ? moduleTypeNames[entry->moduleType] : "";
    std::uint32_t total = ComputeTotalTime();
    std::printf("%s\n", ShownName(path).c_str());
    std::printf(" GAME : %s\n", game.c_str());
    std::printf("TITLE : %s\n", title.c_str());
    std::printf(" TYPE : %s\n", type.c_str());
    std::printf("TIMEBASE : %d\n", static_cast<int>(GetSongTimebase()));
    // "%.3d" prints what the window's "%0.3d" does.
    std::printf("TOTALTIME : %d.%.3d\n", static_cast<int>(total / 1000), static_cast<int>(total % 1000));
}
