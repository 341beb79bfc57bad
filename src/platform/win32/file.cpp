// SPDX-License-Identifier: BSD-3-Clause
#include "platform/file.h"

#include <windows.h>

namespace {

// Provides file reading over Win32 handles: the handle stored by a successful open serves the
// size, read and close calls. Only a missing file is NotFound; a missing folder is Failed like
// other errors.
FileOpenStatus Win32Open(const char* path, FileHandle* file) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_FILE_NOT_FOUND ? FileOpenStatus::NotFound : FileOpenStatus::Failed;
    }
    *file = h;
    return FileOpenStatus::Opened;
}

std::uint64_t Win32Size(FileHandle file) {
    LARGE_INTEGER size{};
    // UINT64_MAX reports failure, since 0 is the size of an empty file.
    if (!GetFileSizeEx(static_cast<HANDLE>(file), &size) || size.QuadPart < 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool Win32Read(FileHandle file, void* buffer, std::uint32_t bytes, std::uint32_t* bytesRead) {
    *bytesRead = 0;
    // Each read begins at the file's first byte, wherever the last one stopped.
    SetFilePointer(static_cast<HANDLE>(file), 0, nullptr, FILE_BEGIN);
    DWORD got = 0;
    BOOL ok = ReadFile(static_cast<HANDLE>(file), buffer, bytes, &got, nullptr);
    *bytesRead = got;
    // A file shorter than the request still succeeds; bytesRead tells how much came.
    return ok != FALSE;
}

void Win32Close(FileHandle file) { CloseHandle(static_cast<HANDLE>(file)); }

const FileService win32Files{Win32Open, Win32Size, Win32Read, Win32Close};

}  // namespace

const FileService& PlatformFileService() { return win32Files; }
