// SPDX-License-Identifier: BSD-3-Clause
// The private-profile calls, forwarded to the service in force.
#include "platform/profile.h"

#include <atomic>
#include <cstring>

namespace {
// Null stands for the platform's service. Only the pointer is kept, so a record put here must
// outlive its use; the release store and acquire load let other threads see it filled in.
std::atomic<const ProfileService*> profileSlot{nullptr};

const ProfileService& Profile() {
    const ProfileService* s = profileSlot.load(std::memory_order_acquire);
    return s ? *s : PlatformProfileService();
}
}  // namespace

void SetProfileService(const ProfileService* service) { profileSlot.store(service, std::memory_order_release); }

std::uint32_t ProfileReadString(const char* section, const char* key, const char* defaultValue, char* buffer,
                                std::uint32_t capacity, const char* file) {
    return Profile().readString(section, key, defaultValue, buffer, capacity, file);
}
std::int32_t ProfileReadInt(const char* section, const char* key, std::int32_t defaultValue, const char* file) {
    return Profile().readInt(section, key, defaultValue, file);
}
bool ProfileWriteString(const char* section, const char* key, const char* value, const char* file) {
    return Profile().writeString(section, key, value, file);
}
bool ProfileSameText(const char* a, const char* b) {
    // Fetched once, so that the test for the optional entry and the call through it use the same
    // record even if the service is changed in between.
    const ProfileService& service = Profile();
    return service.sameText ? service.sameText(a, b) : std::strcmp(a, b) == 0;
}
bool ProfileExecutableFolder(char* buffer, std::uint32_t capacity) {
    const ProfileService& service = Profile();
    if (service.executableFolder && service.executableFolder(buffer, capacity)) return true;
    // A service may have written part of a path before failing, so the text is emptied, unless
    // there is no room even for the terminator.
    if (capacity > 0) buffer[0] = '\0';
    return false;
}
