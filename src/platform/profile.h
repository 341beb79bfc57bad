/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>

// The private-profile (INI) file: "[Section]" lines followed by
// "key=value" lines. Sections and keys match without regard to ASCII case.
struct ProfileService {
    // Copies the key's value, trimmed of surrounding blanks and of one pair
    // of enclosing quotes, or else `defaultValue` (null: the empty text),
    // into `buffer`, cut to capacity - 1 characters and terminated.
    // Answers the characters copied, without the terminator.
    std::uint32_t (*readString)(const char* section, const char* key, const char* defaultValue, char* buffer,
                                std::uint32_t capacity, const char* file);
    // The key's value as a signed decimal integer, read up to its first
    // non-digit (an empty or non-numeric value gives 0); `defaultValue`
    // when the file, the section or the key is missing. Windows reads more
    // forms (hexadecimal, values past 32 bits wrapped) and an empty value as
    // missing; the Wine suites pin down what it does.
    std::int32_t (*readInt)(const char* section, const char* key, std::int32_t defaultValue, const char* file);
    // Sets the key's value, creating the key, its section or the file as
    // needed and keeping the rest of the file as it was. With section, key
    // and value all null it only flushes what the platform holds of `file`.
    // False when the file could not be written. Removing keys or sections
    // (a null key or value alone) is not used and need not be offered.
    bool (*writeString)(const char* section, const char* key, const char* value, const char* file);
    // Whether two texts are the same, compared as the platform compares the
    // texts it keeps in such files. On Windows both go through the code
    // page, as the file's texts do, so a name that the file could not hold
    // byte for byte still matches itself. Null: the same bytes.
    bool (*sameText)(const char* a, const char* b) = nullptr;
    // The folder of the program's own executable, with its trailing
    // separator, into `buffer`; false when it cannot be told or does not
    // fit in `capacity` bytes with the terminator. Null: a file named
    // without a folder is the platform's business (on Linux it is looked
    // for in the current folder).
    bool (*executableFolder)(char* buffer, std::uint32_t capacity) = nullptr;
};

std::uint32_t ProfileReadString(const char* section, const char* key, const char* defaultValue, char* buffer,
                                std::uint32_t capacity, const char* file);
std::int32_t ProfileReadInt(const char* section, const char* key, std::int32_t defaultValue, const char* file);
bool ProfileWriteString(const char* section, const char* key, const char* value, const char* file);
bool ProfileSameText(const char* a, const char* b);
// False also where the service tells no such folder; `buffer` is then empty.
bool ProfileExecutableFolder(char* buffer, std::uint32_t capacity);

// Tests put a fake in place; null brings back the platform's own.
void SetProfileService(const ProfileService* service);
const ProfileService& PlatformProfileService();
