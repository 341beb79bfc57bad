// The simulated device: the stream engine on a virtual clock, playing to
// a sink that records what it receives. The device adds what tests ask of
// it: a list of devices, refusals on demand, a horizon and counts.
#include "platform/simulated/simulated_midi.h"

#include "platform/stream_engine.h"
#include "platform/virtual_clock.h"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>

namespace {

struct Device {
    std::mutex m;
    std::condition_variable cv;  // held, or closed
    VirtualClock clock;

    // Configuration.
    std::vector<std::string> names{"Simulated MIDI Out"};
    bool refuse[4]{};
    std::uint64_t horizonUs = std::numeric_limits<std::uint64_t>::max();
    SimulatedEventSink reader = nullptr;
    void* readerContext = nullptr;

    // The one stream.
    bool open = false;
    bool held = false;
    StreamEngine* engine = nullptr;

    // A refill paused in its queueing.
    bool pauseRefills = false;
    int refillsPaused = 0;
    int refillsResumed = 0;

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
bool Refused(Device& d, SimulatedRefusal what) { return d.refuse[static_cast<int>(what)]; }

// The open stream's engine, or null.
StreamEngine* Engine(MidiStream stream) {
    if (!IsOurs(stream)) return nullptr;
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    return d.open ? d.engine : nullptr;
}

// --- the recording sink (the engine's thread) -----------------------------

// Each event goes to the reader as it comes; without one it is kept.
void RecordEvent(void* context, const PlayedEvent& played) {
    auto* d = static_cast<Device*>(context);
    SimulatedEvent e{played.timeUs, played.deltaTicks, played.eventWord, {}};
    if (played.parameters) e.parameters.assign(played.parameters, played.parameters + played.parameterBytes);
    SimulatedEventSink reader = nullptr;
    void* readerContext = nullptr;
    {
        std::lock_guard<std::mutex> lock(d->m);
        reader = d->reader;
        readerContext = d->readerContext;
        if (!reader) {
            d->events.push_back(std::move(e));
            return;
        }
    }
    reader(e, readerContext);
}

void RecordSilence(void* context, std::uint32_t message, std::uint64_t timeUs) {
    auto* d = static_cast<Device*>(context);
    std::lock_guard<std::mutex> lock(d->m);
    d->silence.push_back({timeUs, message});
}

void RecordHeld(void* context) {
    auto* d = static_cast<Device*>(context);
    std::lock_guard<std::mutex> lock(d->m);
    d->held = true;
    d->cv.notify_all();
}

// --- the stream service -----------------------------------------------------
// The device's own lock is never held while the engine is called: the
// engine calls the sink above with its lock held.

std::uint32_t SimOpen(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback,
                      std::uintptr_t instance) {
    Device& d = Dev();
    std::uint64_t horizon = 0;
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (Refused(d, SimulatedRefusal::Open) || d.open) return MMSYSERR_ALLOCATED;
        if (*deviceId != MIDI_MAPPER && *deviceId >= d.names.size()) return MMSYSERR_BADDEVICEID;
        if (d.names.empty()) return MMSYSERR_BADDEVICEID;
        d.open = true;
        d.held = false;
        ++d.stats.opens;
        d.stats.openStreams = 1;
        d.stats.lastDeviceId = *deviceId;
        horizon = d.horizonUs;
    }
    StreamSink sink{&d, nullptr, nullptr, RecordEvent, RecordSilence, RecordHeld, nullptr};
    StreamEngine* engine = StreamEngineOpen(sink, VirtualStreamClock(&d.clock), Handle(), callback, instance);
    if (!engine) {
        std::lock_guard<std::mutex> lock(d.m);
        d.open = false;
        d.stats.openStreams = 0;
        return MMSYSERR_NOMEM;
    }
    StreamEngineSetHorizonUs(engine, horizon);
    {
        std::lock_guard<std::mutex> lock(d.m);
        d.engine = engine;
    }
    *stream = Handle();
    return MMSYSERR_NOERROR;
}

std::uint32_t SimPrepare(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    bool wasPrepared = (h->dwFlags & MHDR_PREPARED) != 0;
    std::uint32_t r = StreamEnginePrepare(e, h);
    if (r == 0 && !wasPrepared) {
        std::lock_guard<std::mutex> lock(Dev().m);
        ++Dev().stats.preparedHeaders;
    }
    return r;
}

std::uint32_t SimUnprepare(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    bool wasPrepared = (h->dwFlags & MHDR_PREPARED) != 0;
    std::uint32_t r = StreamEngineUnprepare(e, h);
    if (r == 0 && wasPrepared) {
        std::lock_guard<std::mutex> lock(Dev().m);
        --Dev().stats.preparedHeaders;
    }
    return r;
}

// A setting the device may refuse, then the engine's own; the device
// keeps what the engine took.
std::uint32_t SimSetting(MidiStream stream, SimulatedRefusal refusal,
                         std::uint32_t (*set)(StreamEngine*, std::uint32_t), std::uint32_t value,
                         std::uint32_t SimulatedStats::*kept) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (Refused(d, refusal)) return MMSYSERR_INVALPARAM;
    }
    std::uint32_t r = set(e, value);
    if (r == 0) {
        std::lock_guard<std::mutex> lock(d.m);
        d.stats.*kept = value;
    }
    return r;
}

std::uint32_t SimTimeDivision(MidiStream stream, std::uint32_t division) {
    return SimSetting(stream, SimulatedRefusal::TimeDivision, StreamEngineSetTimeDivision, division,
                      &SimulatedStats::timeDivision);
}

std::uint32_t SimTempo(MidiStream stream, std::uint32_t tempo) {
    return SimSetting(stream, SimulatedRefusal::Tempo, StreamEngineSetTempo, tempo, &SimulatedStats::startingTempo);
}

std::uint32_t SimQueue(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    if (StreamEngineOnItsThread(e)) {
        Device& d = Dev();
        std::unique_lock<std::mutex> lock(d.m);
        if (d.pauseRefills) {
            ++d.refillsPaused;
            d.cv.notify_all();
            d.cv.wait(lock, [&] { return d.refillsResumed > 0 || !d.pauseRefills; });
            if (d.refillsResumed > 0) --d.refillsResumed;
            --d.refillsPaused;
        }
    }
    return StreamEngineQueue(e, h);
}

// A real system's stream cannot be stopped or closed from its own
// callback; the engine would manage, so the device counts it instead.
void NoteCallFromCallback(StreamEngine* e) {
    if (!StreamEngineOnItsThread(e)) return;
    std::lock_guard<std::mutex> lock(Dev().m);
    ++Dev().stats.callsFromCallback;
}

std::uint32_t SimRestart(MidiStream stream) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    Device& d = Dev();
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (Refused(d, SimulatedRefusal::Restart)) return MMSYSERR_INVALPARAM;
        ++d.stats.restarts;
    }
    return StreamEngineRestart(e);
}

std::uint32_t SimPause(MidiStream stream) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard<std::mutex> lock(Dev().m);
        ++Dev().stats.pauses;
    }
    return StreamEnginePause(e);
}

std::uint32_t SimStop(MidiStream stream) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    NoteCallFromCallback(e);
    Device& d = Dev();
    {
        std::lock_guard<std::mutex> lock(d.m);
        ++d.stats.stops;
        d.held = false;
    }
    return StreamEngineStop(e);
}

std::uint32_t SimClose(MidiStream stream) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    NoteCallFromCallback(e);
    std::uint32_t r = StreamEngineClose(e);
    if (r != 0) return r;
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.open = false;
    d.held = false;
    d.engine = nullptr;
    ++d.stats.closes;
    d.stats.openStreams = 0;
    d.cv.notify_all();
    return MMSYSERR_NOERROR;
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
    return MMSYSERR_NOERROR;
}

const MidiStreamService simulatedMidi{SimOpen,  SimPrepare, SimUnprepare,   SimTimeDivision,
                                      SimTempo, SimQueue,   SimRestart,     SimPause,
                                      SimStop,  SimClose,   SimDeviceCount, SimDeviceName};

}  // namespace

void SimulatedMidiInstall() {
    SetMidiStreamService(&simulatedMidi);
    InstallVirtualClockService(&Dev().clock);
}

void SimulatedMidiUninstall() {
    SetMidiStreamService(nullptr);
    UninstallVirtualClockService();
}

void SimulatedMidiReset() {
    VirtualClockHoldSleeps(&Dev().clock, false);
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.names = {"Simulated MIDI Out"};
    for (bool& r : d.refuse) r = false;
    d.horizonUs = std::numeric_limits<std::uint64_t>::max();
    d.reader = nullptr;
    d.readerContext = nullptr;
    d.pauseRefills = false;
    d.refillsResumed = 0;
    d.cv.notify_all();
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
    StreamEngine* engine = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (horizonUs > d.horizonUs) d.held = false;
        d.horizonUs = horizonUs;
        engine = d.open ? d.engine : nullptr;
    }
    if (engine) StreamEngineSetHorizonUs(engine, horizonUs);
}

void SimulatedMidiSetSink(SimulatedEventSink sink, void* context) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.reader = sink;
    d.readerContext = context;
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

std::uint64_t SimulatedMidiNowUs() { return VirtualClockNowUs(&Dev().clock); }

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

void SimulatedMidiHoldSleeps(bool hold) { VirtualClockHoldSleeps(&Dev().clock, hold); }
bool SimulatedMidiWaitForHeldSleep(int timeoutMs) { return VirtualClockWaitForHeldSleep(&Dev().clock, timeoutMs); }
void SimulatedMidiLetSleepThrough() { VirtualClockLetSleepThrough(&Dev().clock); }

void SimulatedMidiPauseRefills(bool pause) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.pauseRefills = pause;
    d.refillsResumed = 0;
    d.cv.notify_all();
}

bool SimulatedMidiWaitForPausedRefill(int timeoutMs) {
    Device& d = Dev();
    std::unique_lock<std::mutex> lock(d.m);
    return d.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                         [&] { return d.refillsPaused > d.refillsResumed; });
}

void SimulatedMidiResumeRefill() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    ++d.refillsResumed;
    d.cv.notify_all();
}
