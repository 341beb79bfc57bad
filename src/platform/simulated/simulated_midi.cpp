#include "platform/simulated/simulated_midi.h"

#include "platform/clock.h"
#include "platform/stream_records.h"

#include <condition_variable>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace {

constexpr std::uint32_t MMSYSERR_ALLOCATED = 4;
constexpr std::uint32_t MMSYSERR_INVALHANDLE = 5;
constexpr std::uint32_t MMSYSERR_BADDEVICEID = 2;
constexpr std::uint32_t MMSYSERR_INVALPARAM = 11;
constexpr std::uint32_t MIDIERR_UNPREPARED = 64;
constexpr std::uint32_t MIDIERR_STILLPLAYING = 65;

struct Device {
    std::mutex m;
    std::condition_variable cv;

    // Configuration.
    std::vector<std::string> names{"Simulated MIDI Out"};
    bool refuse[4]{};
    std::uint64_t horizonUs = std::numeric_limits<std::uint64_t>::max();
    SimulatedEventSink sink = nullptr;
    void* sinkContext = nullptr;

    // Virtual time: whole microseconds plus a remainder in units of
    // 1/timeDivision microsecond, so times add up exactly.
    std::uint64_t nowUs = 0;
    std::uint64_t remainder = 0;
    std::uint64_t startUs = 0;
    bool started = false;

    // The one stream.
    bool open = false;
    bool running = false;
    bool held = false;
    bool quit = false;
    bool stopRequested = false;
    std::thread::id deviceThread;
    std::thread thread;
    MidiStreamCallback callback = nullptr;
    std::uintptr_t instance = 0;
    std::deque<MidiHeader*> queue;
    std::uint32_t position = 0;  // in the buffer at the front of the queue
    std::uint32_t timeDivision = 0;
    std::uint32_t tempo = 500000;
    SoundingNotes sounding{};

    std::vector<SimulatedEvent> events;
    std::vector<SimulatedSilence> silence;
    SimulatedStats stats{};
};

Device& Dev() {
    static Device device;
    return device;
}

MidiStream Handle() { return reinterpret_cast<MidiStream>(&Dev()); }
bool IsOurs(MidiStream stream) { return stream == Handle(); }

void Give(Device& d, std::unique_lock<std::mutex>& lock, MidiHeader* h) {
    h->dwFlags = (h->dwFlags & ~MHDR_INQUEUE) | MHDR_DONE;
    MidiStreamCallback cb = d.callback;
    std::uintptr_t instance = d.instance;
    lock.unlock();
    cb(Handle(), MOM_DONE, instance, reinterpret_cast<std::uintptr_t>(h), 0);
    lock.lock();
}

void Silence(Device& d) {
    std::uint64_t t = d.nowUs - d.startUs;
    SilenceSoundingNotes(&d.sounding, [&](std::uint32_t message) { d.silence.push_back({t, message}); });
}

void ReturnQueued(Device& d, std::unique_lock<std::mutex>& lock) {
    while (!d.queue.empty()) {
        MidiHeader* h = d.queue.front();
        d.queue.pop_front();
        Give(d, lock, h);
    }
    d.position = 0;
}

// Plays one event of the buffer at the front of the queue, or hands the
// buffer back when it is done. The lock is held.
void PlayNext(Device& d, std::unique_lock<std::mutex>& lock) {
    MidiHeader* h = d.queue.front();
    StreamRecord record{};
    StreamRecordStatus status = ReadStreamRecord(*h, d.position, &record);
    if (status == StreamRecordStatus::BufferDone) {
        d.queue.pop_front();
        d.position = 0;
        Give(d, lock, h);
        return;
    }
    if (status == StreamRecordStatus::CutShort) {
        d.position = h->dwBytesRecorded;  // the rest of the buffer is not played
        return;
    }
    std::uint32_t word = record.eventWord;
    StreamTime next = StreamTimeAfter({d.nowUs, d.remainder}, record.deltaTicks, d.tempo, d.timeDivision);
    if (next.us - d.startUs > d.horizonUs) {
        d.held = true;
        d.cv.notify_all();
        return;
    }
    d.nowUs = next.us;
    d.remainder = next.remainder;

    SimulatedEvent e{d.nowUs - d.startUs, record.deltaTicks, word, {}};
    if (record.parameters) e.parameters.assign(record.parameters, record.parameters + record.parameterBytes);
    std::uint32_t type = EventType(word);
    if (type == MEVT_TEMPO) d.tempo = EventParameter(word);
    if (type == MEVT_SHORTMSG) TrackSoundingNotes(&d.sounding, EventParameter(word));
    if (d.sink) d.sink(e, d.sinkContext);
    d.events.push_back(std::move(e));
    d.position += record.size;
}

void DeviceMain() {
    Device& d = Dev();
    std::unique_lock<std::mutex> lock(d.m);
    while (!d.quit) {
        if (d.stopRequested) {
            ReturnQueued(d, lock);
            d.stopRequested = false;
            d.cv.notify_all();
            continue;
        }
        if (!d.running || d.held || d.queue.empty()) {
            d.cv.wait(lock);
            continue;
        }
        PlayNext(d, lock);
    }
}

std::uint32_t SimOpen(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback,
                      std::uintptr_t instance) {
    Device& d = Dev();
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (d.refuse[static_cast<int>(SimulatedRefusal::Open)] || d.open) return MMSYSERR_ALLOCATED;
        if (*deviceId != MIDI_MAPPER && *deviceId >= d.names.size()) return MMSYSERR_BADDEVICEID;
        if (d.names.empty()) return MMSYSERR_BADDEVICEID;
        d.open = true;
        d.running = false;
        d.held = false;
        d.quit = false;
        d.stopRequested = false;
        d.started = false;
        d.queue.clear();
        d.position = 0;
        d.timeDivision = 96;
        d.tempo = 500000;
        d.remainder = 0;
        d.callback = callback;
        d.instance = instance;
        ClearSoundingNotes(&d.sounding);
        ++d.stats.opens;
        d.stats.openStreams = 1;
        d.stats.lastDeviceId = *deviceId;
        d.thread = std::thread(DeviceMain);
        d.deviceThread = d.thread.get_id();
    }
    *stream = Handle();
    callback(Handle(), MOM_OPEN, instance, 0, 0);
    return 0;
}

std::uint32_t SimPrepare(MidiStream stream, MidiHeader* h) {
    if (!IsOurs(stream)) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    if (!(h->dwFlags & MHDR_PREPARED)) ++d.stats.preparedHeaders;
    h->dwFlags |= MHDR_PREPARED;
    return 0;
}

std::uint32_t SimUnprepare(MidiStream stream, MidiHeader* h) {
    if (!IsOurs(stream)) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    if (h->dwFlags & MHDR_PREPARED) --d.stats.preparedHeaders;
    h->dwFlags &= ~MHDR_PREPARED;
    return 0;
}

std::uint32_t SimTimeDivision(MidiStream stream, std::uint32_t division) {
    if (!IsOurs(stream)) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    // Only ticks per quarter note are understood; 0 and SMPTE are refused.
    if (d.refuse[static_cast<int>(SimulatedRefusal::TimeDivision)] || division == 0 || division > 0x7FFF) {
        return MMSYSERR_INVALPARAM;
    }
    d.timeDivision = division;
    d.stats.timeDivision = division;
    return 0;
}

std::uint32_t SimTempo(MidiStream stream, std::uint32_t tempo) {
    if (!IsOurs(stream)) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    if (d.refuse[static_cast<int>(SimulatedRefusal::Tempo)]) return MMSYSERR_INVALPARAM;
    d.tempo = tempo;
    d.stats.startingTempo = tempo;
    return 0;
}

std::uint32_t SimQueue(MidiStream stream, MidiHeader* h) {
    if (!IsOurs(stream)) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    if (!d.open) return MMSYSERR_INVALHANDLE;
    if (!(h->dwFlags & MHDR_PREPARED)) return MIDIERR_UNPREPARED;
    if (h->dwFlags & MHDR_INQUEUE) return MIDIERR_STILLPLAYING;
    h->dwFlags = (h->dwFlags | MHDR_INQUEUE) & ~MHDR_DONE;
    d.queue.push_back(h);
    d.cv.notify_all();
    return 0;
}

std::uint32_t SimRestart(MidiStream stream) {
    if (!IsOurs(stream)) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    if (d.refuse[static_cast<int>(SimulatedRefusal::Restart)]) return MMSYSERR_INVALPARAM;
    if (!d.started) {
        d.started = true;
        d.startUs = d.nowUs;
        d.remainder = 0;
    }
    d.running = true;
    ++d.stats.restarts;
    d.cv.notify_all();
    return 0;
}

std::uint32_t SimStop(MidiStream stream) {
    if (!IsOurs(stream)) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    std::unique_lock<std::mutex> lock(d.m);
    if (!d.open) return MMSYSERR_INVALHANDLE;
    ++d.stats.stops;
    d.running = false;
    d.held = false;
    if (!d.started) d.startUs = d.nowUs;
    Silence(d);
    if (std::this_thread::get_id() == d.deviceThread) {
        ReturnQueued(d, lock);
    } else {
        d.stopRequested = true;
        d.cv.notify_all();
        d.cv.wait(lock, [&] { return !d.stopRequested; });
    }
    d.cv.notify_all();
    return 0;
}

std::uint32_t SimClose(MidiStream stream) {
    if (!IsOurs(stream)) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    std::thread thread;
    MidiStreamCallback cb;
    std::uintptr_t instance;
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (!d.open) return MMSYSERR_INVALHANDLE;
        if (!d.queue.empty()) return MIDIERR_STILLPLAYING;
        d.quit = true;
        d.cv.notify_all();
        thread = std::move(d.thread);
        cb = d.callback;
        instance = d.instance;
    }
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
    cb(Handle(), MOM_CLOSE, instance, 0, 0);
    std::lock_guard<std::mutex> lock(d.m);
    d.open = false;
    d.running = false;
    ++d.stats.closes;
    d.stats.openStreams = 0;
    d.cv.notify_all();
    return 0;
}

std::uint32_t SimDeviceCount() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    return static_cast<std::uint32_t>(d.names.size());
}

std::uint32_t SimDeviceName(std::uint32_t id, char* name) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    if (id >= d.names.size()) return MMSYSERR_BADDEVICEID;
    std::strncpy(name, d.names[id].c_str(), MIDI_DEVICE_NAME_SIZE - 1);
    name[MIDI_DEVICE_NAME_SIZE - 1] = '\0';
    return 0;
}

std::uint32_t SimTickCount() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    return static_cast<std::uint32_t>(d.nowUs / 1000u);
}

void SimSleep(std::uint32_t milliseconds) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.nowUs += static_cast<std::uint64_t>(milliseconds) * 1000u;
}

const MidiStreamService simulatedMidi{SimOpen,    SimPrepare, SimUnprepare, SimTimeDivision, SimTempo,     SimQueue,
                                      SimRestart, SimStop,    SimClose,     SimDeviceCount,  SimDeviceName};
const ClockService simulatedClock{SimTickCount, SimSleep};

}  // namespace

void SimulatedMidiInstall() {
    SetMidiStreamService(&simulatedMidi);
    SetClockService(&simulatedClock);
}

void SimulatedMidiUninstall() {
    SetMidiStreamService(nullptr);
    SetClockService(nullptr);
}

void SimulatedMidiReset() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.names = {"Simulated MIDI Out"};
    for (bool& r : d.refuse) r = false;
    d.horizonUs = std::numeric_limits<std::uint64_t>::max();
    d.sink = nullptr;
    d.sinkContext = nullptr;
    d.events.clear();
    d.silence.clear();
    int open = d.stats.openStreams;
    d.stats = {};
    d.stats.openStreams = open;
}

void SimulatedMidiSetDevices(const std::vector<std::string>& names) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.names = names;
}

void SimulatedMidiRefuse(SimulatedRefusal what, bool refuse) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.refuse[static_cast<int>(what)] = refuse;
}

void SimulatedMidiSetHorizonUs(std::uint64_t horizonUs) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.horizonUs = horizonUs;
}

void SimulatedMidiSetSink(SimulatedEventSink sink, void* context) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.sink = sink;
    d.sinkContext = context;
}

std::vector<SimulatedEvent> SimulatedMidiEvents() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    return d.events;
}

std::vector<SimulatedSilence> SimulatedMidiSilence() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    return d.silence;
}

SimulatedStats SimulatedMidiStats() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    return d.stats;
}

std::uint64_t SimulatedMidiNowUs() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    return d.nowUs;
}

bool SimulatedMidiWaitHeldOrClosed(int timeoutMs) {
    Device& d = Dev();
    std::unique_lock<std::mutex> lock(d.m);
    return d.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return d.held || !d.open; });
}

bool SimulatedMidiHeld() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    return d.held;
}
