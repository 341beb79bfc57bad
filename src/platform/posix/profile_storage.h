/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <string>

// Where the Linux private-profile service keeps its files' bytes: on disk
// unless told otherwise. Every line it parses and writes is the same
// wherever the bytes are; a fuzz target keeps them in memory, where a
// thousand rewrites cost no disk.
enum class ProfileFileRead { Read, Missing, Failed };

struct ProfileStorage {
    // The whole file into `text`.
    ProfileFileRead (*read)(const char* file, std::string* text);
    // Replaces the whole file by `text` in one step: afterwards it holds
    // either its old bytes or these. False when it could not be done.
    bool (*replace)(const char* file, const std::string& text);
};

// Null brings back the disk.
void SetProfileStorage(const ProfileStorage* storage);
