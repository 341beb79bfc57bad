// SPDX-License-Identifier: BSD-3-Clause
#include "platform/file.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A missing file counts as "not found" only when its folder exists; a
// missing folder is an error of the path, as on Windows.
bool ParentFolderExists(const char* path) {
    std::string p(path);
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) return true;
    std::string dir = slash == 0 ? std::string("/") : p.substr(0, slash);
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileOpenStatus PosixOpen(const char* path, FileHandle* file) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, perhaps for
    // ever; only a regular file is read, so nothing else needs to wait.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return (errno == ENOENT && ParentFolderExists(path)) ? FileOpenStatus::NotFound : FileOpenStatus::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return FileOpenStatus::Failed;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return FileOpenStatus::Failed;
    }
    *file = reinterpret_cast<FileHandle>(static_cast<std::intptr_t>(fd) + 1);
    return FileOpenStatus::Opened;
}

int Fd(FileHandle file) { return static_cast<int>(reinterpret_cast<std::intptr_t>(file) - 1); }

std::uint64_t PosixSize(FileHandle file) {
    struct stat st {};
    if (::fstat(Fd(file), &st) != 0 || st.st_size < 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.st_size);
}

bool PosixRead(FileHandle file, void* buffer, std::uint32_t bytes, std::uint32_t* bytesRead) {
    *bytesRead = 0;
    if (::lseek(Fd(file), 0, SEEK_SET) != 0) return false;
    // One request; the kernel may still deliver a regular file in pieces,
    // so gather them until the size is reached or the file ends.
    auto* out = static_cast<char*>(buffer);
    std::uint32_t total = 0;
    while (total < bytes) {
        ssize_t got = ::read(Fd(file), out + total, bytes - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            *bytesRead = total;
            return false;
        }
        if (got == 0) break;
        total += static_cast<std::uint32_t>(got);
    }
    *bytesRead = total;
    return true;
}

void PosixClose(FileHandle file) { ::close(Fd(file)); }

const FileService posixFiles{PosixOpen, PosixSize, PosixRead, PosixClose};

}  // namespace

const FileService& PlatformFileService() { return posixFiles; }
