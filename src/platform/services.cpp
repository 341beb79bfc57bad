// SPDX-License-Identifier: BSD-3-Clause
// The calls the rest of the program makes, forwarded to the service in
// force: the platform's own unless a test has put a fake in its place.
//
// Adding an implementation of a service (a new system, or a fake):
// - Fill the service's record of function pointers (file.h, heap.h,
//   clock.h, profile.h, midi_stream.h): every entry, in the words of the
//   header: what passes, what comes back, which answers mean failure.
// - A platform defines Platform...Service() for each service in its own
//   folder (win32/, posix/); a test puts its record in place with
//   Set...Service and takes it away with Set...Service(nullptr).
// - A MIDI stream device should not be written from scratch: open a
//   StreamEngine (stream_engine.h) on a sink and a clock of its own and
//   forward the stream calls to it, as posix/midi_stream.cpp and
//   simulated/ do. On Linux a new kind of output is a MidiOutputDriver
//   (midi_output.h) that the front end adds to its table.
// - Answers are the system's: 0 for success, an MMSYSERR number
//   (midi_stream.h) otherwise. Callbacks come from the device's own
//   thread; the service must never call back with a lock held that the
//   caller could need.
// - Nothing here includes the song format or the player: the layers above
//   reach down, never the other way.
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/heap.h"
#include "platform/midi_stream.h"

#include <atomic>

namespace {

template <typename Service>
struct Slot {
    std::atomic<const Service*> current{nullptr};
    const Service& get(const Service& (*platform)()) const {
        const Service* s = current.load(std::memory_order_acquire);
        return s ? *s : platform();
    }
};

Slot<FileService> fileSlot;
Slot<HeapService> heapSlot;
Slot<ClockService> clockSlot;
Slot<MidiStreamService> midiSlot;

const FileService& Files() { return fileSlot.get(PlatformFileService); }
const HeapService& Heap() { return heapSlot.get(PlatformHeapService); }
const ClockService& Clock() { return clockSlot.get(PlatformClockService); }
const MidiStreamService& Midi() { return midiSlot.get(PlatformMidiStreamService); }

}  // namespace

void SetFileService(const FileService* service) { fileSlot.current.store(service, std::memory_order_release); }
void SetHeapService(const HeapService* service) { heapSlot.current.store(service, std::memory_order_release); }
void SetClockService(const ClockService* service) { clockSlot.current.store(service, std::memory_order_release); }
void SetMidiStreamService(const MidiStreamService* service) {
    midiSlot.current.store(service, std::memory_order_release);
}

FileOpenStatus OpenFileForReading(const char* path, FileHandle* file) { return Files().open(path, file); }
std::uint64_t GetOpenFileSize(FileHandle file) { return Files().size(file); }
bool ReadFileFromStart(FileHandle file, void* buffer, std::uint32_t bytes, std::uint32_t* bytesRead) {
    return Files().readFromStart(file, buffer, bytes, bytesRead);
}
void CloseOpenFile(FileHandle file) { Files().close(file); }

void* AllocateZeroed(std::size_t bytes) { return Heap().allocateZeroed(bytes); }
void ReleaseBlock(void* block) {
    if (block) Heap().release(block);
}

std::uint32_t GetTickCount32() { return Clock().tickCount(); }
void SleepMilliseconds(std::uint32_t milliseconds) { Clock().sleep(milliseconds); }

std::uint32_t MidiStreamOpen(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback,
                             std::uintptr_t instance) {
    return Midi().open(stream, deviceId, callback, instance);
}
std::uint32_t MidiStreamPrepareHeader(MidiStream stream, MidiHeader* header) {
    return Midi().prepareHeader(stream, header);
}
std::uint32_t MidiStreamUnprepareHeader(MidiStream stream, MidiHeader* header) {
    return Midi().unprepareHeader(stream, header);
}
std::uint32_t MidiStreamSetTimeDivision(MidiStream stream, std::uint32_t timeDivision) {
    return Midi().setTimeDivision(stream, timeDivision);
}
std::uint32_t MidiStreamSetTempo(MidiStream stream, std::uint32_t microsecondsPerQuarter) {
    return Midi().setTempo(stream, microsecondsPerQuarter);
}
std::uint32_t MidiStreamQueue(MidiStream stream, MidiHeader* header) { return Midi().queue(stream, header); }
std::uint32_t MidiStreamRestart(MidiStream stream) { return Midi().restart(stream); }
std::uint32_t MidiStreamPause(MidiStream stream) { return Midi().pause(stream); }
std::uint32_t MidiStreamStop(MidiStream stream) { return Midi().stop(stream); }
std::uint32_t MidiStreamClose(MidiStream stream) { return Midi().close(stream); }
std::uint32_t MidiOutputDeviceCount() { return Midi().deviceCount(); }
std::uint32_t MidiOutputDeviceName(std::uint32_t deviceId, char* name) { return Midi().deviceName(deviceId, name); }
