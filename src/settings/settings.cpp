// SPDX-License-Identifier: BSD-3-Clause
#include "settings/settings.h"

#include "platform/midi_stream.h"
#include "platform/profile.h"
#include "app/app_state.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr char MIDI_MAPPER_NAME[] = "MIDI Mapper";

// A stored name went through the file as the system keeps texts there, so
// it is compared the way the system compares them.
bool SameDeviceName(const char* stored, const char* name) { return ProfileSameText(stored, name); }

}  // namespace

void ExeDirectoryFromCommandLine(char* directory, std::size_t capacity, const char* commandLine) {
    if (!directory || capacity == 0) return;
    directory[0] = '\0';
    if (!commandLine) return;
    std::size_t start = 0;
    char endCharacter = ' ';  // tabs do not end an unquoted token
    if (commandLine[0] == '"') {
        start = 1;
        endCharacter = '"';
    }
    std::size_t end = start;
    while (commandLine[end] != '\0' && commandLine[end] != endCharacter) ++end;
    // The token's first character is never taken for a separator.
    std::size_t length = 0;
    for (std::size_t i = end; i > start; --i) {
        if (commandLine[i] == '\\') {
            length = i - start + 1;
            break;
        }
    }
    if (length + 1 > capacity) return;
    std::memcpy(directory, commandLine + start, length);
    directory[length] = '\0';
}

std::int32_t LoadSettings(const char* commandLine) {
    // A directory too long for `iniPath` is treated like none at all, rather
    // than cut to a path that could name some other file.
    constexpr std::size_t DIRECTORY_CAPACITY = APP_PATH_SIZE - (sizeof SETTINGS_FILE_NAME - 1);
    ExeDirectoryFromCommandLine(appState.iniPath, DIRECTORY_CAPACITY, commandLine);
    // A command line that names no folder (a start from a shell in the
    // program's own folder) gives the executable's folder all the same: on
    // Windows a bare file name means the Windows folder, often not writable.
    if (appState.iniPath[0] == '\0') ProfileExecutableFolder(appState.iniPath, DIRECTORY_CAPACITY);
    std::strcat(appState.iniPath, SETTINGS_FILE_NAME);

    ProfileReadString("General", "LastPath", "", appState.lastPath, APP_PATH_SIZE, appState.iniPath);

    std::int32_t x = ProfileReadInt("Window", "X", -1, appState.iniPath);
    if (x == -1) {
        appState.settingsDirty = 1;
    } else {
        appState.windowX = x;
    }
    std::int32_t y = ProfileReadInt("Window", "Y", -1, appState.iniPath);
    if (y == -1) {
        appState.settingsDirty = 1;
    } else {
        appState.windowY = y;
    }

    char name[MIDI_DEVICE_NAME_SIZE];
    ProfileReadString("MIDI", "MidiOutDevice", "", name, sizeof name, appState.iniPath);
    if (name[0] == '\0') {
        appState.settingsDirty = 1;
        return 1;
    }
    if (SameDeviceName(name, MIDI_MAPPER_NAME)) return 1;

    std::uint32_t count = MidiOutputDeviceCount();
    for (std::uint32_t id = 0; id < count; ++id) {
        char deviceName[MIDI_DEVICE_NAME_SIZE] = {};
        // A device that cannot be asked has no name to match.
        if (MidiOutputDeviceName(id, deviceName) != 0) continue;
        if (SameDeviceName(name, deviceName)) {
            appState.outputDevice = static_cast<std::int32_t>(id);
            return 1;
        }
    }
    appState.settingsDirty = 1;
    return 1;
}

std::int32_t SaveSettings() {
    ProfileWriteString("General", "LastPath", appState.lastPath, appState.iniPath);
    if (appState.settingsDirty) {
        // An int takes at most eleven characters: the number always fits.
        char number[16];
        static_cast<void>(std::snprintf(number, sizeof number, "%d", static_cast<int>(appState.windowX)));
        ProfileWriteString("Window", "X", number, appState.iniPath);
        static_cast<void>(std::snprintf(number, sizeof number, "%d", static_cast<int>(appState.windowY)));
        ProfileWriteString("Window", "Y", number, appState.iniPath);

        // A device that can no longer be asked for its name is stored as the
        // MIDI mapper, which is what the next start would fall back to anyway.
        char deviceName[MIDI_DEVICE_NAME_SIZE] = {};
        const char* stored = MIDI_MAPPER_NAME;
        if (appState.outputDevice >= 0 &&
            MidiOutputDeviceName(static_cast<std::uint32_t>(appState.outputDevice), deviceName) == 0) {
            stored = deviceName;
        }
        ProfileWriteString("MIDI", "MidiOutDevice", stored, appState.iniPath);
    }
    ProfileWriteString(nullptr, nullptr, nullptr, appState.iniPath);
    return 1;
}
