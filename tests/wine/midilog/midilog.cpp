// SPDX-License-Identifier: BSD-3-Clause
// winemidilog.drv: a MIDI output driver for Wine test prefixes. It plays
// nothing. Every message that reaches it is written, with a timestamp in
// microseconds, as one line of the file named by RQV_MIDILOG_FILE, so that a
// test can read back what a program sent and when.
//
// RQV_MIDILOG_DEVICES names the output devices, separated by '|'. Unset, the
// driver offers two devices; set but empty, none. Each device takes one
// client at a time, so a test can make a device busy by opening it first.
//
// Wine loads it as its audio driver (registry value Audio=midilog), which is
// why the four audio entry points exist; they offer no audio endpoint.

#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>
#include <mmreg.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

// Exported by winmm; the MinGW headers do not declare it.
extern "C" BOOL WINAPI DriverCallback(DWORD_PTR callback, DWORD flags, HDRVR device, DWORD message, DWORD_PTR instance,
                                      DWORD_PTR param1, DWORD_PTR param2);

namespace {

constexpr int MAX_DEVICES = 8;

struct OpenClient {
    bool open;
    MIDIOPENDESC desc;
    DWORD callbackType;  // DCB_* value, from the CALLBACK_* bits of the open flags
};

SRWLOCK lock = SRWLOCK_INIT;
bool configured;
int deviceCount;
WCHAR deviceNames[MAX_DEVICES][MAXPNAMELEN];
OpenClient clients[MAX_DEVICES];
HANDLE logFile = INVALID_HANDLE_VALUE;
bool logOpenTried;
LARGE_INTEGER counterFrequency;

// Called with the lock held.
void Configure() {
    if (configured) return;
    configured = true;
    QueryPerformanceFrequency(&counterFrequency);

    WCHAR list[MAX_DEVICES * MAXPNAMELEN + 1];
    DWORD length = GetEnvironmentVariableW(L"RQV_MIDILOG_DEVICES", list, MAX_DEVICES * MAXPNAMELEN + 1);
    if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        wcscpy(deviceNames[0], L"MIDI Log 1");
        wcscpy(deviceNames[1], L"MIDI Log 2");
        deviceCount = 2;
        return;
    }
    if (length > MAX_DEVICES * MAXPNAMELEN) length = 0;
    list[length] = 0;
    const WCHAR* cursor = list;
    while (*cursor != 0 && deviceCount < MAX_DEVICES) {
        const WCHAR* end = wcschr(cursor, L'|');
        std::size_t nameLength = end != nullptr ? static_cast<std::size_t>(end - cursor) : wcslen(cursor);
        if (nameLength >= MAXPNAMELEN) nameLength = MAXPNAMELEN - 1;
        wmemcpy(deviceNames[deviceCount], cursor, nameLength);
        deviceNames[deviceCount][nameLength] = 0;
        ++deviceCount;
        if (end == nullptr) break;
        cursor = end + 1;
    }
}

// Called with the lock held. Appends one line; the handle is unbuffered, so
// the line is in the file when WriteFile returns.
void WriteLogLine(const char* text, std::size_t length) {
    if (!logOpenTried) {
        logOpenTried = true;
        WCHAR path[MAX_PATH];
        DWORD pathLength = GetEnvironmentVariableW(L"RQV_MIDILOG_FILE", path, MAX_PATH);
        if (pathLength > 0 && pathLength < MAX_PATH) {
            logFile = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        }
    }
    if (logFile == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(logFile, text, static_cast<DWORD>(length), &written, nullptr);
}

unsigned long long NowMicroseconds() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    const unsigned long long ticks = static_cast<unsigned long long>(counter.QuadPart);
    const unsigned long long frequency = static_cast<unsigned long long>(counterFrequency.QuadPart);
    return ticks / frequency * 1000000ull + ticks % frequency * 1000000ull / frequency;
}

// Lines read "<microseconds> <device> <MESSAGE> [details]"; the device is -
// for messages that concern the driver as a whole.
struct LogLine {
    char text[8192];
    std::size_t length;
};

void Start(LogLine& line, int device, const char* message) {
    const unsigned long long now = NowMicroseconds();
    int n = device < 0 ? std::snprintf(line.text, sizeof line.text, "%llu - %s", now, message)
                       : std::snprintf(line.text, sizeof line.text, "%llu %d %s", now, device, message);
    line.length = n > 0 ? static_cast<std::size_t>(n) : 0;
}

void Append(LogLine& line, const char* format, unsigned long long value) {
    // Room is kept for the ellipsis and the line end.
    const std::size_t room = sizeof line.text - 8;
    if (line.length >= room) return;
    int n = std::snprintf(line.text + line.length, room - line.length, format, value);
    if (n < 0) return;
    line.length += static_cast<std::size_t>(n);
    if (line.length >= room) {
        line.length = room - 1;
        std::memcpy(line.text + line.length, " ...", 4);
        line.length += 4;
    }
}

void Finish(LogLine& line) {
    line.text[line.length++] = '\n';
    WriteLogLine(line.text, line.length);
}

// A callback to the client, made once the lock is released: the client may
// call the driver again from inside it.
struct Notice {
    bool due;
    MIDIOPENDESC desc;
    DWORD callbackType;
    UINT message;
    DWORD_PTR parameter;
};

void Notify(Notice& notice, int device, UINT message, DWORD_PTR parameter) {
    const OpenClient& client = clients[device];
    notice = {true, client.desc, client.callbackType, message, parameter};
}

void Deliver(const Notice& notice) {
    if (!notice.due) return;
    DriverCallback(notice.desc.dwCallback, notice.callbackType, reinterpret_cast<HDRVR>(notice.desc.hMidi),
                   notice.message, notice.desc.dwInstance, notice.parameter, 0);
}

bool ValidOpenDevice(UINT device) { return static_cast<int>(device) < deviceCount && clients[device].open; }

DWORD GetCaps(UINT device, DWORD_PTR capsAddress, DWORD_PTR capsSize) {
    if (static_cast<int>(device) >= deviceCount) return MMSYSERR_BADDEVICEID;
    if (capsAddress == 0) return MMSYSERR_INVALPARAM;
    MIDIOUTCAPSW caps;
    std::memset(&caps, 0, sizeof caps);
    caps.wMid = MM_UNMAPPED;
    caps.wPid = MM_PID_UNMAPPED;
    caps.vDriverVersion = 0x0100;
    wcscpy(caps.szPname, deviceNames[device]);
    caps.wTechnology = MOD_MIDIPORT;
    caps.wChannelMask = 0xFFFF;
    std::memcpy(reinterpret_cast<void*>(capsAddress), &caps,
                capsSize < sizeof caps ? static_cast<std::size_t>(capsSize) : sizeof caps);
    return MMSYSERR_NOERROR;
}

DWORD Open(UINT device, DWORD_PTR descAddress, DWORD_PTR flags, Notice& notice) {
    if (static_cast<int>(device) >= deviceCount) return MMSYSERR_BADDEVICEID;
    if (descAddress == 0) return MMSYSERR_INVALPARAM;
    OpenClient& client = clients[device];
    if (client.open) return MMSYSERR_ALLOCATED;
    client.open = true;
    std::memcpy(&client.desc, reinterpret_cast<const void*>(descAddress), sizeof client.desc);
    client.callbackType = static_cast<DWORD>((flags & CALLBACK_TYPEMASK) >> 16);
    Notify(notice, static_cast<int>(device), MOM_OPEN, 0);
    return MMSYSERR_NOERROR;
}

DWORD Close(UINT device, Notice& notice) {
    if (!ValidOpenDevice(device)) return MMSYSERR_INVALHANDLE;
    Notify(notice, static_cast<int>(device), MOM_CLOSE, 0);
    clients[device].open = false;
    return MMSYSERR_NOERROR;
}

DWORD LongData(UINT device, MIDIHDR* header, LogLine& line, Notice& notice) {
    if (!ValidOpenDevice(device)) return MMSYSERR_INVALHANDLE;
    if (header == nullptr || header->lpData == nullptr) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    const auto* bytes = reinterpret_cast<const unsigned char*>(header->lpData);
    Append(line, " %llu", header->dwBufferLength);
    for (DWORD i = 0; i < header->dwBufferLength; ++i) Append(line, " %02llx", bytes[i]);
    // The bytes are taken at once, so the buffer is done before this returns.
    header->dwFlags &= ~static_cast<DWORD>(MHDR_INQUEUE);
    header->dwFlags |= MHDR_DONE;
    Notify(notice, static_cast<int>(device), MOM_DONE, reinterpret_cast<DWORD_PTR>(header));
    return MMSYSERR_NOERROR;
}

DWORD Prepare(MIDIHDR* header, DWORD_PTR size) {
    if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    header->dwFlags |= MHDR_PREPARED;
    header->dwFlags &= ~static_cast<DWORD>(MHDR_DONE);
    return MMSYSERR_NOERROR;
}

DWORD Unprepare(MIDIHDR* header, DWORD_PTR size) {
    if (header == nullptr || size < sizeof(MIDIHDR)) return MMSYSERR_INVALPARAM;
    if ((header->dwFlags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    header->dwFlags &= ~static_cast<DWORD>(MHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

}  // namespace

extern "C" {

DWORD WINAPI modMessage(UINT device, UINT message, DWORD_PTR user, DWORD_PTR param1, DWORD_PTR param2) {
    (void)user;
    AcquireSRWLockExclusive(&lock);
    Configure();
    const int logDevice = static_cast<int>(device);
    LogLine line;
    Notice notice{};
    DWORD result = MMSYSERR_NOTSUPPORTED;
    switch (message) {
        case DRVM_INIT:
            Start(line, -1, "INIT");
            result = MMSYSERR_NOERROR;
            break;
        case DRVM_EXIT:
            Start(line, -1, "EXIT");
            result = MMSYSERR_NOERROR;
            break;
        case DRVM_ENABLE:
            Start(line, -1, "ENABLE");
            result = MMSYSERR_NOERROR;
            break;
        case DRVM_DISABLE:
            Start(line, -1, "DISABLE");
            result = MMSYSERR_NOERROR;
            break;
        case MODM_GETNUMDEVS:
            Start(line, -1, "GETNUMDEVS");
            Append(line, " %llu", static_cast<unsigned long long>(deviceCount));
            result = static_cast<DWORD>(deviceCount);
            break;
        case MODM_GETDEVCAPS:
            Start(line, logDevice, "GETDEVCAPS");
            result = GetCaps(device, param1, param2);
            break;
        case MODM_OPEN:
            Start(line, logDevice, "OPEN");
            result = Open(device, param1, param2, notice);
            break;
        case MODM_CLOSE:
            Start(line, logDevice, "CLOSE");
            result = Close(device, notice);
            break;
        case MODM_DATA:
            Start(line, logDevice, "DATA");
            for (int shift = 0; shift < 24; shift += 8) Append(line, " %02llx", (param1 >> shift) & 0xFFu);
            result = ValidOpenDevice(device) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
            break;
        case MODM_LONGDATA:
            Start(line, logDevice, "LONGDATA");
            result = LongData(device, reinterpret_cast<MIDIHDR*>(param1), line, notice);
            break;
        case MODM_PREPARE:
            Start(line, logDevice, "PREPARE");
            result = Prepare(reinterpret_cast<MIDIHDR*>(param1), param2);
            break;
        case MODM_UNPREPARE:
            Start(line, logDevice, "UNPREPARE");
            result = Unprepare(reinterpret_cast<MIDIHDR*>(param1), param2);
            break;
        case MODM_RESET:
            Start(line, logDevice, "RESET");
            result = ValidOpenDevice(device) ? MMSYSERR_NOERROR : MMSYSERR_INVALHANDLE;
            break;
        default:
            Start(line, logDevice, "MESSAGE");
            Append(line, " %llu", message);
            break;
    }
    if (result != MMSYSERR_NOERROR && message != MODM_GETNUMDEVS) Append(line, " -> %llu", result);
    Finish(line);
    ReleaseSRWLockExclusive(&lock);
    Deliver(notice);
    return result;
}

LRESULT WINAPI DriverProc(DWORD_PTR id, HDRVR driver, UINT message, LPARAM param1, LPARAM param2) {
    AcquireSRWLockExclusive(&lock);
    Configure();
    LogLine line;
    Start(line, -1, "DRIVER");
    Append(line, " %llu", message);
    Finish(line);
    ReleaseSRWLockExclusive(&lock);

    switch (message) {
        case DRV_LOAD:
        case DRV_FREE:
        case DRV_OPEN:
        case DRV_CLOSE:
        case DRV_ENABLE:
        case DRV_DISABLE: return 1;
        case DRV_QUERYCONFIGURE: return 0;
        case DRV_CONFIGURE: return DRVCNF_OK;
        case DRV_INSTALL:
        case DRV_REMOVE: return DRVCNF_RESTART;
        default: return DefDriverProc(id, driver, message, param1, param2);
    }
}

// The audio side: a usable driver that has no audio endpoint.
int WINAPI GetPriority() { return 2; }

HRESULT WINAPI GetEndpointIDs(int flow, WCHAR*** ids, GUID** guids, UINT* count, UINT* defaultIndex) {
    (void)flow;
    if (ids != nullptr) *ids = nullptr;
    if (guids != nullptr) *guids = nullptr;
    if (count != nullptr) *count = 0;
    if (defaultIndex != nullptr) *defaultIndex = 0;
    return S_OK;
}

HRESULT WINAPI GetAudioEndpoint(void* key, void* device, void** client) {
    (void)key;
    (void)device;
    if (client != nullptr) *client = nullptr;
    return E_NOTIMPL;
}

HRESULT WINAPI GetAudioSessionManager(void* device, void** manager) {
    (void)device;
    if (manager != nullptr) *manager = nullptr;
    return E_NOTIMPL;
}

}  // extern "C"
