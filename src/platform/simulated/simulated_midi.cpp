#include "platform/simulated/simulated_midi.h"

#include "platform/clock.h"

#include <condition_variable>
#include <chrono>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

namespace {

// delta × tempo + remainder, divided by the division, exactly. The sum can
// pass 64 bits, so it is divided in 32-bit digits; the division fits in 32.
void MulAddDivide(std::uint32_t delta, std::uint32_t tempo, std::uint64_t remainder, std::uint64_t division,
                  std::uint64_t* quotient, std::uint64_t* rest) {
    std::uint64_t product = static_cast<std::uint64_t>(delta) * tempo;
    std::uint64_t sum = product + remainder;
    const std::uint64_t digits[3] = {sum < product ? 1u : 0u, sum >> 32, sum & 0xFFFFFFFFu};
    std::uint64_t q = 0;
    std::uint64_t r = 0;
    for (std::uint64_t digit : digits) {
        std::uint64_t current = (r << 32) | digit;
        q = (q << 32) | (current / division);
        r = current % division;
    }
    *quotient = q;
    *rest = r;
}

constexpr std::uint32_t MMSYSERR_ALLOCATED = 4;
constexpr std::uint32_t MMSYSERR_INVALHANDLE = 5;
constexpr std::uint32_t MMSYSERR_BADDEVICEID = 2;
constexpr std::uint32_t MMSYSERR_INVALPARAM = 11;
constexpr std::uint32_t MIDIERR_UNPREPARED = 64;
constexpr std::uint32_t MIDIERR_STILLPLAYING = 65;

std::uint32_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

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
    bool notes[16][128]{};
    bool sustain[16]{};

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

void TrackNotes(Device& d, std::uint32_t message) {
    std::uint32_t status = message & 0xFFu;
    std::uint32_t channel = status & 0x0Fu;
    std::uint32_t data1 = (message >> 8) & 0x7Fu;
    std::uint32_t data2 = (message >> 16) & 0x7Fu;
    switch (status & 0xF0u) {
        case 0x90: d.notes[channel][data1] = data2 != 0; break;
        case 0x80: d.notes[channel][data1] = false; break;
        case 0xB0:
            if (data1 == 64) d.sustain[channel] = data2 >= 64;
            if (data1 == 123 || data1 == 120) std::memset(d.notes[channel], 0, sizeof d.notes[channel]);
            break;
        default: break;
    }
}

void Silence(Device& d) {
    std::uint64_t t = d.nowUs - d.startUs;
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        for (std::uint32_t note = 0; note < 128; ++note) {
            if (d.notes[ch][note]) d.silence.push_back({t, 0x80u | ch | (note << 8)});
        }
        d.silence.push_back({t, 0xB0u | ch | (64u << 8)});
        d.silence.push_back({t, 0xB0u | ch | (123u << 8)});
    }
    std::memset(d.notes, 0, sizeof d.notes);
    std::memset(d.sustain, 0, sizeof d.sustain);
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
    std::uint32_t recorded = h->dwBytesRecorded;
    const auto* data = reinterpret_cast<const std::uint8_t*>(h->lpData);
    if (recorded - std::min(recorded, d.position) < 12) {
        d.queue.pop_front();
        d.position = 0;
        Give(d, lock, h);
        return;
    }
    const std::uint8_t* record = data + d.position;
    std::uint32_t delta = Le32(record);
    std::uint32_t word = Le32(record + 8);
    std::uint32_t n = (word & 0x80000000u) ? (word & 0xFFFFFFu) : 0;
    std::uint32_t padded = (n + 3u) & ~3u;
    if (padded > recorded - d.position - 12) {
        d.position = recorded;  // cut short: the rest of the buffer is not played
        return;
    }

    std::uint64_t division = d.timeDivision ? d.timeDivision : 1;
    std::uint64_t elapsed = 0;
    std::uint64_t rest = 0;
    MulAddDivide(delta, d.tempo, d.remainder, division, &elapsed, &rest);
    std::uint64_t whole = d.nowUs + elapsed;
    if (whole - d.startUs > d.horizonUs) {
        d.held = true;
        d.cv.notify_all();
        return;
    }
    d.nowUs = whole;
    d.remainder = rest;

    SimulatedEvent e{d.nowUs - d.startUs, delta, word, {}};
    if (n) e.parameters.assign(record + 12, record + 12 + n);
    std::uint32_t type = word >> 24;
    if (type == 0x01) d.tempo = word & 0xFFFFFFu;
    if (type == 0x00) TrackNotes(d, word & 0xFFFFFFu);
    if (d.sink) d.sink(e, d.sinkContext);
    d.events.push_back(std::move(e));
    d.position += 12 + padded;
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

std::uint32_t SimOpen(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback, std::uintptr_t instance) {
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
        std::memset(d.notes, 0, sizeof d.notes);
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
