// SPDX-License-Identifier: BSD-3-Clause
#include "platform/profile.h"

#include <windows.h>

namespace {

// Reads and writes settings in INI files through the system's profile functions, and also compares
// text and finds the running executable's folder. Each settings call names its own section, key
// and file, and no state is kept here between calls.
std::uint32_t Win32ReadString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              std::uint32_t capacity, const char* file) {
    return GetPrivateProfileStringA(section, key, defaultValue ? defaultValue : "", buffer, capacity, file);
}

// The system answers unsigned; negative values come back in two's complement.
std::int32_t Win32ReadInt(const char* section, const char* key, std::int32_t defaultValue, const char* file) {
    return static_cast<std::int32_t>(GetPrivateProfileIntA(section, key, defaultValue, file));
}

// A null value makes the system delete the key, and a null key the whole section.
bool Win32WriteString(const char* section, const char* key, const char* value, const char* file) {
    return WritePrivateProfileStringA(section, key, value, file) != FALSE;
}

// Case counts, and the comparison follows the user's locale rather than byte values.
bool Win32SameText(const char* a, const char* b) { return lstrcmpA(a, b) == 0; }

bool Win32ExecutableFolder(char* buffer, std::uint32_t capacity) {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut short.
    if (length == 0 || length >= MAX_PATH) return false;
    // Character by character: in code page 932 a trail byte may be 0x5C.
    std::uint32_t folderLength = 0;
    for (const char* c = path; *c != '\0'; c = CharNextA(c)) {
        // One past the last backslash, so the folder keeps it: C:\a\b.exe gives 5, and needs a
        // capacity of 6 with the terminator.
        if (*c == '\\') folderLength = static_cast<std::uint32_t>(c - path) + 1;
    }
    if (folderLength == 0 || folderLength + 1 > capacity) return false;
    CopyMemory(buffer, path, folderLength);
    buffer[folderLength] = '\0';
    return true;
}

const ProfileService win32Profile{Win32ReadString, Win32ReadInt, Win32WriteString, Win32SameText,
                                  Win32ExecutableFolder};

}  // namespace

const ProfileService& PlatformProfileService() { return win32Profile; }
