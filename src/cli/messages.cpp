// SPDX-License-Identifier: BSD-3-Clause
#include "cli/messages.h"

#include "cli/text.h"
#include "rqv/rqv.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <unistd.h>
#include <fcntl.h>
#include <cstring>
#include <string>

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

int Fail(const char* path, int code) { return Fail(path, code, rqv_error_string(code)); }

int FailOnLibrary(const char* path, int code, const rqv_song* song) {
    return FailOnLibrary(path, code, std::string(song ? rqv_last_message(song) : ""));
}

int FailOnLibrary(const char* path, int code, const std::string& why) {
    // The library says why in these cases ("the MIDI stream refuses the
    // song's timebase of 0"), where the code's own text says too little.
    if ((code == RQV_ERROR_TOO_LONG || code == RQV_ERROR_DEVICE) && !why.empty()) {
        return FailBecause(std::string(path) + ": " + why, code);
    }
    return Fail(path, code);
}

int Fail(const char* path, int code, const char* text) {
    std::string reason = text;
    if (code == RQV_ERROR_FILE) {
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

namespace {

// Why the last write that WriteStandardOutput saw fail failed: stdio
// drops the buffer it could not write, so a later flush may succeed and
// leave no reason of its own.
int standardOutputError = 0;

}  // namespace

bool WriteStandardOutput(const std::string& text) {
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && !std::ferror(stdout)) return true;
    if (errno) standardOutputError = errno;
    return false;
}

int FinishStandardOutput(int status) {
    errno = 0;
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    int error = errno ? errno : standardOutputError;
    FailSystem("standard output", error);
    return status ? status : 1;
}

int FailBecause(const std::string& reason, int code) {
    std::fprintf(stderr, "rqvplay: %s (0x%02X)\n", ShownName(reason).c_str(), static_cast<unsigned>(code));
    return 1;
}

void PrintInfo(const char* path, const char* game, const char* title, const char* type, std::uint32_t timebase,
               std::uint32_t totalMs) {
    std::printf("%s\n", ShownName(path).c_str());
    std::printf(" GAME : %s\n", game ? game : "");
    std::printf("TITLE : %s\n", title ? title : "");
    std::printf(" TYPE : %s\n", type ? type : "");
    std::printf("TIMEBASE : %d\n", static_cast<int>(timebase));
    // "%.3d" prints what the window's "%0.3d" does.
    std::printf("TOTALTIME : %d.%.3d\n", static_cast<int>(totalMs / 1000), static_cast<int>(totalMs % 1000));
}
