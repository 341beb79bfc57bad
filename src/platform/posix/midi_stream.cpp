// SPDX-License-Identifier: BSD-3-Clause
// The MIDI stream service on Linux: each open stream is an engine playing
// to one output of the drivers the front end has set.
#include "platform/midi_stream.h"

#include "platform/midi_output.h"
#include "platform/posix/stream_clock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Serves the MIDI stream calls by finding the output driver behind a device number, opening one of
// its outputs and running a StreamEngine on it. The handle given out is the OpenStream pointer
// itself, and later calls look it up in openStreams, under openLock, before they touch its engine.
// Drivers must be set before a device can be listed or opened. Volume, fade and last error are
// kept for the whole process, not per stream; a changed fade reaches streams already open only
// through RetimeMidiOutputFade.
struct OpenStream {
    StreamEngine* engine;
    MidiOutput output;
};

std::mutex openLock;
std::vector<OpenStream*> openStreams;

// Null until SetMidiOutputDrivers is called; DriverOf and LinuxDeviceCount then find no devices.
std::atomic<const MidiOutputDriver* const*> driverTable{nullptr};
std::atomic<std::size_t> driverCount{0};

std::atomic<std::uint32_t> outputVolume{100};

std::mutex errorLock;
std::string lastError;

// The start alone says whether a fade is set, so fadeLengthUs means nothing while the start is
// NO_FADE.
constexpr std::uint64_t NO_FADE = std::numeric_limits<std::uint64_t>::max();
std::atomic<std::uint64_t> fadeStartUs{NO_FADE};
std::atomic<std::uint64_t> fadeLengthUs{0};

// The driver of device `id`, and the device's index within it.
const MidiOutputDriver* DriverOf(std::uint32_t id, std::uint32_t* index) {
    const MidiOutputDriver* const* drivers = driverTable.load();
    std::size_t count = driverCount.load();
    for (std::size_t i = 0; drivers && i < count; ++i) {
        std::uint32_t devices = drivers[i]->count();
        if (id < devices) {
            *index = id;
            return drivers[i];
        }
        // Device numbers run on from one driver to the next. With drivers of 1 and 3 devices, id 2
        // fails the first test, becomes 1 here, and is index 1 of the second driver.
        id -= devices;
    }
    return nullptr;
}

StreamEngine* EngineOf(MidiStream stream) {
    std::lock_guard<std::mutex> lock(openLock);
    auto* s = static_cast<OpenStream*>(stream);
    // Only the pointer's value is compared, so a handle that is not listed is never dereferenced
    // and gives null, which callers turn into MMSYSERR_INVALHANDLE.
    return std::find(openStreams.begin(), openStreams.end(), s) != openStreams.end() ? s->engine : nullptr;
}

// The stream must be in the list, since erasing end() is undefined. It is only unlisted here; the
// caller still owns it.
void Forget(OpenStream* s) {
    std::lock_guard<std::mutex> lock(openLock);
    openStreams.erase(std::find(openStreams.begin(), openStreams.end(), s));
}

std::uint32_t LinuxOpen(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback,
                        std::uintptr_t instance) {
    // Cleared first, so that a message from an earlier failure is not taken for this open's.
    SetMidiOutputError("");
    std::uint32_t index = 0;
    const MidiOutputDriver* driver = DriverOf(*deviceId == MIDI_MAPPER ? 0 : *deviceId, &index);
    if (!driver) return MMSYSERR_BADDEVICEID;
    auto* s = new OpenStream{};
    // Nothing is registered yet and the output did not open, so only the record itself is freed
    // and the driver's code is passed on.
    if (std::uint32_t r = driver->open(index, &s->output); r != MMSYSERR_NOERROR) {
        delete s;
        return r;
    }
    {
        // Registered first: the engine's MOM_OPEN may already use the handle.
        std::lock_guard<std::mutex> lock(openLock);
        openStreams.push_back(s);
    }
    // openLock is not held here: a callback that uses the handle takes it in EngineOf, and a
    // std::mutex cannot be locked twice by one thread.
    s->engine = StreamEngineOpen(s->output.sink, s->output.clock, s, callback, instance);
    if (!s->engine) {
        Forget(s);
        s->output.release(s->output.context);
        delete s;
        return MMSYSERR_NOMEM;
    }
    StreamEngineSetHorizonUs(s->engine, s->output.horizonUs);
    // A stream opened while a fade is set joins it at the same start and length as the others.
    if (std::uint64_t start = fadeStartUs.load(); start != NO_FADE) {
        StreamEngineSetFade(s->engine, start, fadeLengthUs.load());
    }
    *stream = s;
    return MMSYSERR_NOERROR;
}

std::uint32_t LinuxPrepare(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEnginePrepare(e, h) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxUnprepare(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineUnprepare(e, h) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxTimeDivision(MidiStream stream, std::uint32_t division) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineSetTimeDivision(e, division) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxTempo(MidiStream stream, std::uint32_t tempo) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineSetTempo(e, tempo) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxQueue(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineQueue(e, h) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxRestart(MidiStream stream) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineRestart(e) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxPause(MidiStream stream) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEnginePause(e) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxStop(MidiStream stream) {
    StreamEngine* e = EngineOf(stream);
    return e ? StreamEngineStop(e) : MMSYSERR_INVALHANDLE;
}

std::uint32_t LinuxClose(MidiStream stream) {
    StreamEngine* e = EngineOf(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    auto* s = static_cast<OpenStream*>(stream);
    // Unlisted before the engine closes, so that WakeMidiOutputs and the other loops over
    // openStreams cannot reach an engine that is going away.
    Forget(s);
    std::uint32_t r = StreamEngineClose(e);
    if (r != MMSYSERR_NOERROR) {
        std::lock_guard<std::mutex> lock(openLock);
        // The engine refused to close and is still alive, so the handle is made valid again. It
        // now stands last in the list, which can change the stream MidiOutputTempo asks.
        openStreams.push_back(s);
        return r;
    }
    // Released only after the engine has closed, because the engine plays into this output's sink.
    s->output.release(s->output.context);
    delete s;
    return MMSYSERR_NOERROR;
}

std::uint32_t LinuxDeviceCount() {
    const MidiOutputDriver* const* drivers = driverTable.load();
    std::size_t count = driverCount.load();
    std::uint32_t devices = 0;
    for (std::size_t i = 0; drivers && i < count; ++i) devices += drivers[i]->count();
    return devices;
}

std::uint32_t LinuxDeviceName(std::uint32_t id, char* name) {
    std::uint32_t index = 0;
    const MidiOutputDriver* driver = DriverOf(id, &index);
    // The driver fills a local buffer, so the caller's is untouched on failure; on success all
    // MIDI_DEVICE_NAME_SIZE bytes of it are written, the last one always zero.
    char found[MIDI_DEVICE_NAME_SIZE] = "";
    if (!driver || !driver->deviceName(index, found)) return MMSYSERR_BADDEVICEID;
    found[MIDI_DEVICE_NAME_SIZE - 1] = '\0';
    std::memcpy(name, found, MIDI_DEVICE_NAME_SIZE);
    return MMSYSERR_NOERROR;
}

const MidiStreamService linuxMidi{LinuxOpen,  LinuxPrepare, LinuxUnprepare,   LinuxTimeDivision,
                                  LinuxTempo, LinuxQueue,   LinuxRestart,     LinuxPause,
                                  LinuxStop,  LinuxClose,   LinuxDeviceCount, LinuxDeviceName};

}  // namespace

// The sink's own context is also what `release` is given when the stream closes.
MidiOutput LiveMidiOutput(StreamSink sink, void (*release)(void* context)) {
    return {sink, PosixStreamClock(), std::numeric_limits<std::uint64_t>::max(), sink.context, release};
}

void SetMidiOutputDrivers(const MidiOutputDriver* const* drivers, std::size_t count) {
    driverCount.store(0);
    driverTable.store(drivers);
    driverCount.store(drivers ? count : 0);
}

void SetMidiOutputVolume(std::uint32_t percent) { outputVolume.store(std::min(percent, MIDI_OUTPUT_VOLUME_MAX)); }
std::uint32_t MidiOutputVolume() { return outputVolume.load(); }

std::uint32_t ScaleChannelVolume(std::uint32_t value, std::uint32_t percent) {
    // Adding 50 rounds to the nearest: 101 at 50 percent is (5050 + 50) / 100 = 51. Above 100
    // percent the result is held to the MIDI maximum, so 127 at 150 percent gives 127, not 191.
    return std::min<std::uint32_t>(127, (value * percent + 50) / 100);
}

void SetMidiOutputFade(std::uint64_t startUs, std::uint64_t lengthUs) {
    // The length goes in before the start: LinuxOpen reads the start first, so once it sees a new
    // start the matching length is already there.
    fadeLengthUs.store(lengthUs);
    fadeStartUs.store(startUs);
}

void ClearMidiOutputFade() { fadeStartUs.store(NO_FADE); }

void WakeMidiOutputs() {
    std::lock_guard<std::mutex> lock(openLock);
    for (OpenStream* s : openStreams) {
        // A stream is listed before LinuxOpen has made its engine, hence the test. Holding
        // openLock keeps the engine alive, as LinuxClose must take the lock to unlist it before
        // closing.
        if (s->engine) StreamEngineWake(s->engine);
    }
}

// The tempo of the first listed stream that has an engine, or 0 when there is none.
std::uint32_t MidiOutputTempo() {
    std::lock_guard<std::mutex> lock(openLock);
    for (OpenStream* s : openStreams) {
        if (s->engine) return StreamEngineTempo(s->engine);
    }
    return 0;
}

void RetimeMidiOutputFade() {
    std::lock_guard<std::mutex> lock(openLock);
    // Read once, so that every stream in this pass gets the same start.
    const std::uint64_t start = fadeStartUs.load();
    for (OpenStream* s : openStreams) {
        if (!s->engine) continue;
        if (start == NO_FADE) {
            StreamEngineClearFade(s->engine);
        } else {
            StreamEngineSetFade(s->engine, start, fadeLengthUs.load());
        }
    }
}

bool MidiOutputHolds() {
    std::lock_guard<std::mutex> lock(openLock);
    for (OpenStream* s : openStreams) {
        if (s->engine && StreamEngineWaitHeld(s->engine, 0)) return true;
    }
    return false;
}

std::string MidiOutputLastError() {
    std::lock_guard<std::mutex> lock(errorLock);
    return lastError;
}

void SetMidiOutputError(const char* text) {
    std::lock_guard<std::mutex> lock(errorLock);
    lastError = text ? text : "";
}

const MidiStreamService& PlatformMidiStreamService() { return linuxMidi; }
