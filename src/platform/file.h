/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>

// Reading a song file whole. The file is opened for reading while others
// may still read it; nothing here ever writes.
using FileHandle = void*;

enum class FileOpenStatus { Opened, NotFound, Failed };

struct FileService {
    FileOpenStatus (*open)(const char* path, FileHandle* file);
    // The whole size, all 64 bits of it: a file of 4 GiB or more must not
    // pass for a small one. UINT64_MAX when the size cannot be told.
    std::uint64_t (*size)(FileHandle file);
    // Reads up to `bytes` bytes from the start of the file with one read;
    // false when the read itself fails. `bytesRead` gets what arrived.
    bool (*readFromStart)(FileHandle file, void* buffer, std::uint32_t bytes, std::uint32_t* bytesRead);
    void (*close)(FileHandle file);
};

// "NotFound" only when the file itself does not exist in an existing folder.
FileOpenStatus OpenFileForReading(const char* path, FileHandle* file);
std::uint64_t GetOpenFileSize(FileHandle file);
bool ReadFileFromStart(FileHandle file, void* buffer, std::uint32_t bytes, std::uint32_t* bytesRead);
void CloseOpenFile(FileHandle file);

// Tests put a fake in place; null brings back the platform's own.
void SetFileService(const FileService* service);
const FileService& PlatformFileService();
