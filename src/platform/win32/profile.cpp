#include "platform/profile.h"

#include <windows.h>

namespace {

std::uint32_t Win32ReadString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              std::uint32_t capacity, const char* file) {
    return GetPrivateProfileStringA(section, key, defaultValue ? defaultValue : "", buffer, capacity, file);
}

// The system answers unsigned; negative values come back in two's complement.
std::int32_t Win32ReadInt(const char* section, const char* key, std::int32_t defaultValue, const char* file) {
    return static_cast<std::int32_t>(GetPrivateProfileIntA(section, key, defaultValue, file));
}

bool Win32WriteString(const char* section, const char* key, const char* value, const char* file) {
    return WritePrivateProfileStringA(section, key, value, file) != FALSE;
}

const ProfileService win32Profile{Win32ReadString, Win32ReadInt, Win32WriteString};

}  // namespace

const ProfileService& PlatformProfileService() { return win32Profile; }
