// SPDX-License-Identifier: BSD-3-Clause
// Any bytes as the settings file. The private-profile service: a key
// written reads back, and no other key changes. LoadSettings and
// SaveSettings: whatever the file held, the settings saved over it read
// back as they were. The file's bytes stay in memory: the service parses
// and writes them as it does on disk, a hundred times faster.
#include "fuzz_support.h"

#include "platform/posix/profile_storage.h"
#include "platform/profile.h"
#include "platform/simulated/simulated_midi.h"
#include "settings/settings.h"
#include "app/app_state.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr char FILE_NAME[] = "DURIZAZ.INI";
// Two devices share a name: the lower id is the one found again.
const std::vector<std::string> DEVICES = {"Synth A", "Synth B", "Synth A", "Port 1"};

struct Name {
    std::string section;
    std::string key;
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(std::string s) {
    while (!s.empty() && IsBlank(s.back())) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && IsBlank(s[start])) ++start;
    return s.substr(start);
}

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (Fold(a[i]) != Fold(b[i])) return false;
    }
    return true;
}

bool SameKey(const Name& a, const Name& b) { return SameName(a.section, b.section) && SameName(a.key, b.key); }

// The keys the program uses, and every section and key name the bytes
// seem to hold (names with a NUL cannot be asked for).
std::vector<Name> NamesIn(const std::string& text) {
    std::vector<Name> names = {{"General", "LastPath"}, {"Window", "X"}, {"Window", "Y"}, {"MIDI", "MidiOutDevice"}};
    std::string section;
    std::size_t start = 0;
    while (start < text.size() && names.size() < 64) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string trimmed = Trim(line);
        if (!trimmed.empty() && trimmed[0] == '[') {
            section = Trim(
                trimmed.substr(1, trimmed.find(']') == std::string::npos ? std::string::npos : trimmed.find(']') - 1));
        } else if (line.find('=') != std::string::npos) {
            names.push_back({section, Trim(line.substr(0, line.find('=')))});
        }
    }
    std::vector<Name> usable;
    for (const Name& n : names) {
        if (n.section.find('\0') == std::string::npos && n.key.find('\0') == std::string::npos) usable.push_back(n);
    }
    return usable;
}

std::string Read(const Name& name) {
    char buffer[8192];
    const std::uint32_t n =
        ProfileReadString(name.section.c_str(), name.key.c_str(), "<absent>", buffer, sizeof buffer, FILE_NAME);
    return std::string(buffer, n);
}

std::map<std::string, std::string> files;

ProfileFileRead MemoryRead(const char* file, std::string* text) {
    auto found = files.find(file);
    if (found == files.end()) return ProfileFileRead::Missing;
    *text = found->second;
    return ProfileFileRead::Read;
}

bool MemoryReplace(const char* file, const std::string& text) {
    files[file] = text;
    return true;
}

const ProfileStorage memoryStorage{MemoryRead, MemoryReplace};

void WriteFile(const std::uint8_t* data, std::size_t size) {
    files.clear();
    files[FILE_NAME].assign(reinterpret_cast<const char*>(data), size);
}

// Choices made from the bytes, so that each input is one fixed case.
struct Choices {
    std::uint64_t state;
    std::uint32_t Next() {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 33);
    }
};

// A value the file can hold as it is: no line end, no NUL, no blank at
// either end, not enclosed in a pair of quotes (the reader takes those off).
std::string HoldableValue(const std::uint8_t* data, std::size_t size, Choices& choices, std::size_t most) {
    std::string value;
    const std::size_t length = size == 0 ? 0 : choices.Next() % (most + 1);
    for (std::size_t i = 0; i < length; ++i) {
        char c = static_cast<char>(data[choices.Next() % size]);
        if (c == '\0' || c == '\r' || c == '\n') c = '_';
        value.push_back(c);
    }
    value = Trim(value);
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) value.back() = '_';
    return value;
}

// Bytes outside printable ASCII as \xNN, for the report of a failure.
std::string Shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[8];
            static_cast<void>(std::snprintf(escaped, sizeof escaped, "\\x%02X", c));
            out += escaped;
        }
    }
    return out;
}

void ResetAppState() {
    appState.lastPath[0] = '\0';
    appState.windowX = 0;
    appState.windowY = 0;
    appState.outputDevice = -1;
    appState.settingsDirty = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetProfileStorage(&memoryStorage);
    SimulatedMidiInstall();
    SimulatedMidiSetDevices(DEVICES);
    FUZZ_CHECK(AppStateInit() == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    Choices choices{0xCBF29CE484222325u};
    for (std::uint8_t b : text) choices.state = (choices.state ^ b) * 0x100000001B3u;

    // One key written: it reads back, every other reads as before.
    WriteFile(data, size);
    const std::vector<Name> names = NamesIn(text);
    std::vector<std::string> before;
    for (const Name& n : names) before.push_back(Read(n));
    const Name target = choices.Next() % 4 == 0 ? Name{"Fuzz", "Key"} : names[choices.Next() % names.size()];
    const std::string value = HoldableValue(data, size, choices, 40);
    FUZZ_CHECK(ProfileWriteString(target.section.c_str(), target.key.c_str(), value.c_str(), FILE_NAME));
    FUZZ_CHECK(Read(target) == value);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (SameKey(names[i], target) || Read(names[i]) == before[i]) continue;
        static_cast<void>(std::fprintf(stderr, "writing [%s] %s changed [%s] %s from \"%s\" to \"%s\"\n",
                                       Shown(target.section).c_str(), Shown(target.key).c_str(),
                                       Shown(names[i].section).c_str(), Shown(names[i].key).c_str(),
                                       Shown(before[i]).c_str(), Shown(Read(names[i])).c_str()));
        FUZZ_CHECK(Read(names[i]) == before[i]);
    }

    // The settings as the file gives them, then saved over it and read again.
    WriteFile(data, size);
    ResetAppState();
    LoadSettings("rqvplayer.exe");
    FUZZ_CHECK(std::strcmp(appState.iniPath, FILE_NAME) == 0);
    FUZZ_CHECK(std::memchr(appState.lastPath, '\0', APP_PATH_SIZE) != nullptr);
    FUZZ_CHECK(appState.outputDevice >= -1 && appState.outputDevice < static_cast<std::int32_t>(DEVICES.size()));

    const std::string path = HoldableValue(data, size, choices, APP_PATH_SIZE - 1);
    std::memcpy(appState.lastPath, path.c_str(), path.size() + 1);
    appState.windowX = static_cast<std::int32_t>(choices.Next()) - (1 << 30);
    appState.windowY = static_cast<std::int32_t>(choices.Next());
    if (appState.windowX == -1) appState.windowX = 0;  // -1 means "no position"
    if (appState.windowY == -1) appState.windowY = 0;
    appState.outputDevice = static_cast<std::int32_t>(choices.Next() % (DEVICES.size() + 1)) - 1;
    appState.settingsDirty = 1;
    const AppState saved = appState;
    const std::string savedPath = appState.lastPath;
    SaveSettings();

    ResetAppState();
    LoadSettings("rqvplayer.exe");
    FUZZ_CHECK(appState.lastPath == savedPath);
    FUZZ_CHECK(appState.windowX == saved.windowX);
    FUZZ_CHECK(appState.windowY == saved.windowY);
    std::int32_t expectedDevice = saved.outputDevice;
    for (std::int32_t id = 0; expectedDevice >= 0 && id < expectedDevice; ++id) {
        if (DEVICES[static_cast<std::size_t>(id)] == DEVICES[static_cast<std::size_t>(expectedDevice)]) {
            expectedDevice = id;
        }
    }
    FUZZ_CHECK(appState.outputDevice == expectedDevice);
    FUZZ_CHECK(appState.settingsDirty == 0);
    return 0;
}
