// SPDX-License-Identifier: BSD-3-Clause
#include "midi_log.h"

#include <windows.h>

#include <cstdio>
#include <sstream>

namespace {

// Names the log file through the environment, then turns its text lines back into entries that
// tests can filter and time. UseFreshMidiLog has to run first, since it sets the path that the
// readers here share. MidiLogEnd gives a byte position that a later ReadMidiLog can start from, so
// a test sees just what its own action added. The pump functions keep this thread's windows and
// timers going while a test waits for such entries.
std::string logPath;

}  // namespace

void UseFreshMidiLog() {
    // One given from outside is kept, to be read after the run.
    char given[MAX_PATH];
    // The call returns 0 for an unset variable and the needed size for a value too long for the
    // buffer; both fall through to a new file.
    DWORD givenLength = GetEnvironmentVariableA("RQV_MIDILOG_FILE", given, MAX_PATH);
    if (givenLength > 0 && givenLength < MAX_PATH) {
        logPath = given;
        return;
    }
    char folder[MAX_PATH];
    DWORD length = GetTempPathA(MAX_PATH, folder);
    // Without a usable temp folder the prefix is empty, and the log lands in the current
    // directory.
    if (length == 0 || length >= MAX_PATH) folder[0] = 0;
    char name[MAX_PATH];
    std::snprintf(name, sizeof name, "%srqv-midilog-%lu-%lu.txt", folder, GetCurrentProcessId(), GetTickCount());
    logPath = name;
    DeleteFileA(logPath.c_str());
    SetEnvironmentVariableA("RQV_MIDILOG_FILE", logPath.c_str());
}

const std::string& MidiLogPath() { return logPath; }

std::uint64_t MidiLogEnd() {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A log not yet created counts as position 0, so a later read from there takes in all of it.
    if (!GetFileAttributesExA(logPath.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

std::vector<MidiLogEntry> ReadMidiLog(std::uint64_t from) {
    std::vector<MidiLogEntry> entries;
    // Sharing for writing and deletion lets the open succeed while a writer still holds the file.
    HANDLE file = CreateFileA(logPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return entries;
    LARGE_INTEGER position;
    position.QuadPart = static_cast<LONGLONG>(from);
    SetFilePointerEx(file, position, nullptr, FILE_BEGIN);
    std::string text;
    char chunk[65536];
    DWORD got = 0;
    while (ReadFile(file, chunk, sizeof chunk, &got, nullptr) && got > 0) text.append(chunk, got);
    CloseHandle(file);

    // A line still being written has no end yet; it is left for the next read.
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
        std::istringstream line(text.substr(start, end - start));
        MidiLogEntry entry{};
        std::string device;
        if (!(line >> entry.microseconds >> device >> entry.message)) continue;
        entry.device = device == "-" ? -1 : std::stoi(device);
        std::string word;
        // LONGDATA puts a count before its bytes, so "1200 0 LONGDATA 3 F0 01 F7" yields F0 01 F7.
        // DATA has none: "1200 0 DATA 90 3C 64" yields all three.
        bool countSkipped = entry.message != "LONGDATA";
        while (line >> word) {
            if (word == "->") {
                entry.refused = true;
                break;
            }
            // Words of other messages are passed over one by one, not dropped with the line,
            // because a "->" may still follow.
            if (entry.message != "DATA" && entry.message != "LONGDATA") continue;
            if (!countSkipped) {
                countSkipped = true;
                continue;
            }
            entry.bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
        }
        entries.push_back(entry);
    }
    return entries;
}

std::uint64_t MicrosecondsNow() {
    LARGE_INTEGER counter;
    LARGE_INTEGER frequency;
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
    const auto perSecond = static_cast<std::uint64_t>(frequency.QuadPart);
    // Whole seconds and the remainder are scaled apart, as ticks * 1000000 could overflow 64 bits.
    // At 10000000 per second, 25000005 ticks give 2000000 + 500000.
    return ticks / perSecond * 1000000u + ticks % perSecond * 1000000u / perSecond;
}

double MillisecondsBetween(std::uint64_t from, std::uint64_t to) {
    // The smaller stamp is taken from the larger because an unsigned difference would wrap.
    return to >= from ? static_cast<double>(to - from) / 1000.0 : -static_cast<double>(from - to) / 1000.0;
}

void PumpMessagesFor(unsigned milliseconds) {
    PumpMessagesUntil([] { return false; }, milliseconds);
}

bool PumpMessagesUntil(const std::function<bool()>& done, unsigned timeoutMilliseconds) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG message;
        while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
        if (done()) return true;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // is 32 ms.
        if (GetTickCount() - start >= timeoutMilliseconds) return false;
        // Wakes for a message or after 5 ms, so `done` is also polled when no message comes.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

std::vector<MidiLogEntry> Only(const std::vector<MidiLogEntry>& entries, const std::string& message) {
    std::vector<MidiLogEntry> kept;
    for (const MidiLogEntry& entry : entries)
        if (entry.message == message) kept.push_back(entry);
    return kept;
}

bool IsNoteOn(const MidiLogEntry& entry) {
    // The message test comes first, as entries of other kinds may hold no bytes to index. The mask
    // drops the channel: 0x93 counts as 0x90.
    return entry.message == "DATA" && (entry.bytes[0] & 0xF0) == 0x90 && entry.bytes[2] != 0;
}

bool IsNoteOff(const MidiLogEntry& entry) {
    if (entry.message != "DATA") return false;
    const std::uint8_t kind = entry.bytes[0] & 0xF0;
    return kind == 0x80 || (kind == 0x90 && entry.bytes[2] == 0);
}

bool IsControlChange(const MidiLogEntry& entry, std::uint8_t controller) {
    return entry.message == "DATA" && (entry.bytes[0] & 0xF0) == 0xB0 && entry.bytes[1] == controller;
}
