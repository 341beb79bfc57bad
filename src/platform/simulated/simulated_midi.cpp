// SPDX-License-Identifier: BSD-3-Clause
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
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

// One open stream; its address is the stream's handle.
struct OpenStream {
    // Set before the stream joins the device's list, so a stream found there has its engine.
    StreamEngine* engine = nullptr;
    std::uintptr_t instance = 0;  // the callback's, which tells whose stream it is
    // Set by RecordHeld when the engine reports the hold; cleared by a stop or by a horizon moved
    // further out.
    bool held = false;
};

struct Device {
    // Guards the fields below except the clock, which is passed to the virtual clock's functions
    // without this lock.
    std::mutex m;
    std::condition_variable cv;  // held, or closed
    VirtualClock clock;

    // Configuration.
    std::vector<std::string> names{"Simulated MIDI Out"};
    // Indexed by the number of a SimulatedRefusal, so a refusal numbered 4 or higher needs a
    // larger array.
    bool refuse[4]{};
    // Each stream gets a copy when it opens; SimulatedMidiSetHorizonUs passes a change on to those
    // already open.
    std::uint64_t horizonUs = std::numeric_limits<std::uint64_t>::max();
    SimulatedEventSink reader = nullptr;
    void* readerContext = nullptr;

    // Any number of streams play at once, each on its engine's thread.
    std::vector<std::unique_ptr<OpenStream>> streams;

    // A refill paused in its queueing.
    bool pauseRefills = false;
    int refillsPaused = 0;
    // Permits given by SimulatedMidiResumeRefill and not yet used. Each lets one paused refill go
    // on.
    int refillsResumed = 0;

    std::vector<SimulatedEvent> events;
    std::map<std::uintptr_t, std::vector<SimulatedEvent>> eventsOf;  // by the streams' instance
    std::vector<SimulatedSilence> silence;
    SimulatedStats stats{};
};

// Never destroyed: a process may exit while a thread of its own waits on
// the device or its clock (a held sleep among them), and destroying a
// condition variable that is waited on waits for ever.
Device& Dev() {
    static Device& device = *new Device;
    return device;
}

bool Refused(Device& d, SimulatedRefusal what) { return d.refuse[static_cast<int>(what)]; }

// The open stream with this handle, or null. The device's lock is held.
OpenStream* Find(Device& d, MidiStream stream) {
    // The handle is only compared, not followed, so one that is not in the list gives null.
    for (const auto& s : d.streams) {
        if (s.get() == stream) return s.get();
    }
    return nullptr;
}

// The open stream's engine, or null.
StreamEngine* Engine(MidiStream stream) {
    Device& d = Dev();
    // The lock is dropped on return, before the caller uses the engine. Keeping it would risk a
    // deadlock: the engine calls the sink with its own lock held, and the sink takes this one.
    std::lock_guard<std::mutex> lock(d.m);
    OpenStream* s = Find(d, stream);
    return s ? s->engine : nullptr;
}

// Every open stream holds at the horizon. The device's lock is held.
bool AllHeld(const Device& d) {
    // True with no stream open, which SimulatedMidiWaitHeldOrClosed relies on to see that the
    // streams have closed. SimulatedMidiHeld rules that case out itself.
    for (const auto& s : d.streams) {
        if (!s->held) return false;
    }
    return true;
}

// --- the recording sink (the engine's thread) -----------------------------

// Each event goes to the reader as it comes; without one it is kept, in
// the log of all streams and in its own stream's.
void RecordEvent(void* context, const PlayedEvent& played) {
    auto* s = static_cast<OpenStream*>(context);
    Device& d = Dev();
    SimulatedEvent e{played.timeUs, played.deltaTicks, played.eventWord, {}};
    if (played.parameters) e.parameters.assign(played.parameters, played.parameters + played.parameterBytes);
    SimulatedEventSink reader = nullptr;
    void* readerContext = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.m);
        reader = d.reader;
        readerContext = d.readerContext;
        if (!reader) {
            // The copy for the stream's own log comes first, because the next line moves the event
            // away.
            d.eventsOf[s->instance].push_back(e);
            d.events.push_back(std::move(e));
            return;
        }
    }
    // Called without the device's lock, so a reader may call the device's functions that take it.
    // The function and its context were read together under the lock and so belong to each other.
    reader(e, readerContext);
}

void RecordSilence(void*, std::uint32_t message, std::uint64_t timeUs) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    // Kept whether or not a reader is set; a reader replaces only the event logs.
    d.silence.push_back({timeUs, message});
}

void RecordHeld(void* context) {
    auto* s = static_cast<OpenStream*>(context);
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    s->held = true;
    d.cv.notify_all();
}

// --- the stream service -----------------------------------------------------
// The device's own lock is never held while the engine is called: the
// engine calls the sink above with its lock held.

std::uint32_t SimOpen(MidiStream* stream, std::uint32_t* deviceId, MidiStreamCallback callback,
                      std::uintptr_t instance) {
    Device& d = Dev();
    std::uint64_t horizon = 0;
    std::unique_ptr<OpenStream> opened(new (std::nothrow) OpenStream);
    if (!opened) return MMSYSERR_NOMEM;
    opened->instance = instance;
    {
        std::lock_guard<std::mutex> lock(d.m);
        if (Refused(d, SimulatedRefusal::Open)) return MMSYSERR_ALLOCATED;
        if (*deviceId != MIDI_MAPPER && *deviceId >= d.names.size()) return MMSYSERR_BADDEVICEID;
        // MIDI_MAPPER passes the range check above, so an empty device list needs a check of its
        // own. With one name, 0 and MIDI_MAPPER open and 1 is refused.
        if (d.names.empty()) return MMSYSERR_BADDEVICEID;
        ++d.stats.opens;
        d.stats.lastDeviceId = *deviceId;
        horizon = d.horizonUs;
    }
    OpenStream* s = opened.get();
    // The stream itself is the sink's context, and RecordEvent reads its instance, so that was
    // filled in before the engine exists.
    StreamSink sink{s, nullptr, nullptr, RecordEvent, RecordSilence, RecordHeld, nullptr};
    StreamEngine* engine = StreamEngineOpen(sink, VirtualStreamClock(&d.clock), s, callback, instance);
    if (!engine) return MMSYSERR_NOMEM;
    StreamEngineSetHorizonUs(engine, horizon);
    s->engine = engine;
    {
        std::lock_guard<std::mutex> lock(d.m);
        // The list takes ownership. Moving the unique_ptr leaves the stream at its address, so the
        // handle and the sink's context stay valid.
        d.streams.push_back(std::move(opened));
        d.stats.openStreams = static_cast<int>(d.streams.size());
    }
    *stream = s;
    return MMSYSERR_NOERROR;
}

std::uint32_t SimPrepare(MidiStream stream, MidiHeader* h) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    // Read before the call, which may change the flag. Only a header that goes from unprepared to
    // prepared is counted, so preparing one twice adds 1, and SimUnprepare takes off 1 in the same
    // way.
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
    // Only queueing on the engine's own thread counts as a refill. Buffers queued from other
    // threads, such as the first ones before the stream starts, are not paused.
    if (StreamEngineOnItsThread(e)) {
        Device& d = Dev();
        std::unique_lock<std::mutex> lock(d.m);
        if (d.pauseRefills) {
            ++d.refillsPaused;
            d.cv.notify_all();
            // The wait gives up the device's lock, so tests can go on calling the device. It ends
            // with a permit or when pausing is switched off; in the second case no permit need be
            // used.
            d.cv.wait(lock, [&] { return d.refillsResumed > 0 || !d.pauseRefills; });
            // The permit and the paused count go down under one lock, so a waiting test does not
            // see a refill that was already let go as a paused one: 1 paused and 1 permit become 0
            // and 0.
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
        // Counted after the refusal, so a restart refused on demand does not show in the
        // statistics.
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
        // Cleared before the engine is stopped, and under the lock of its own, which is released
        // before the engine is called.
        if (OpenStream* s = Find(d, stream)) s->held = false;
    }
    return StreamEngineStop(e);
}

std::uint32_t SimClose(MidiStream stream) {
    StreamEngine* e = Engine(stream);
    if (!e) return MMSYSERR_INVALHANDLE;
    NoteCallFromCallback(e);
    // The engine closes first, while the stream its sink points to still exists. If it fails, the
    // stream stays in the list and nothing is counted.
    std::uint32_t r = StreamEngineClose(e);
    if (r != 0) return r;
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    for (auto it = d.streams.begin(); it != d.streams.end(); ++it) {
        if (it->get() == stream) {
            d.streams.erase(it);
            break;
        }
    }
    ++d.stats.closes;
    d.stats.openStreams = static_cast<int>(d.streams.size());
    // A closed stream no longer keeps AllHeld from being true, so those waiting must look again;
    // closing the last one ends their wait.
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
    // strncpy writes no terminator when the name fills the room given to it, so the last byte is
    // always set.
    name[MIDI_DEVICE_NAME_SIZE - 1] = '\0';
    return MMSYSERR_NOERROR;
}

// The entries are matched by position. Restart, pause, stop and close have the same signature, so
// two of them swapped would still compile.
const MidiStreamService simulatedMidi{SimOpen,  SimPrepare, SimUnprepare,   SimTimeDivision,
                                      SimTempo, SimQueue,   SimRestart,     SimPause,
                                      SimStop,  SimClose,   SimDeviceCount, SimDeviceName};

}  // namespace

void SimulatedMidiInstall() {
    SetMidiStreamService(&simulatedMidi);
    // The program's clock service gets the same clock that the streams run on, so its ticks and
    // sleeps share their virtual time.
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
    // Applies to streams opened from now on; the engines of those already open are not told here.
    d.horizonUs = std::numeric_limits<std::uint64_t>::max();
    d.reader = nullptr;
    d.readerContext = nullptr;
    d.pauseRefills = false;
    d.refillsResumed = 0;
    // Wakes the refills that were paused, which go on because pausing is now off. Each lowers
    // refillsPaused itself, so that count is not reset here.
    d.cv.notify_all();
    d.events.clear();
    d.eventsOf.clear();
    d.silence.clear();
    // Streams stay open through a reset, so their number is carried over while the other
    // statistics start again.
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
    std::vector<StreamEngine*> engines;
    {
        std::lock_guard<std::mutex> lock(d.m);
        for (const auto& s : d.streams) {
            // Only a later horizon frees a held stream: from 1,000,000 to 2,000,000 clears the
            // mark, the other way leaves it. It is cleared before the engines hear of the change,
            // so a hold they report at the new horizon is not lost.
            if (horizonUs > d.horizonUs) s->held = false;
            engines.push_back(s->engine);
        }
        d.horizonUs = horizonUs;
    }
    // The engines were collected under the lock and are called after it, as the rule for the
    // stream service asks.
    for (StreamEngine* engine : engines) StreamEngineSetHorizonUs(engine, horizonUs);
}

void SimulatedMidiSetSink(SimulatedEventSink sink, void* context) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    // Both are set under one lock, so RecordEvent cannot pair a new reader with an old context.
    // Null sends events back to the logs.
    d.reader = sink;
    d.readerContext = context;
}

std::vector<SimulatedEvent> SimulatedMidiEvents() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    // A copy, because the engines' threads may add events as soon as the lock is released.
    return d.events;
}

std::vector<SimulatedEvent> SimulatedMidiEventsOf(std::uintptr_t instance) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    // Looked up with find, so that asking for an unknown instance adds no empty log. Streams
    // opened with the same instance share one.
    auto it = d.eventsOf.find(instance);
    return it == d.eventsOf.end() ? std::vector<SimulatedEvent>{} : it->second;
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
    // False when the time runs out first. With no stream open it is true at once, so open the
    // stream before waiting for it to hold.
    return d.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return AllHeld(d); });
}

bool SimulatedMidiHeld() {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    return !d.streams.empty() && AllHeld(d);
}

void SimulatedMidiHoldSleeps(bool hold) { VirtualClockHoldSleeps(&Dev().clock, hold); }
bool SimulatedMidiWaitForHeldSleep(int timeoutMs) { return VirtualClockWaitForHeldSleep(&Dev().clock, timeoutMs); }
void SimulatedMidiLetSleepThrough() { VirtualClockLetSleepThrough(&Dev().clock); }

void SimulatedMidiPauseRefills(bool pause) {
    Device& d = Dev();
    std::lock_guard<std::mutex> lock(d.m);
    d.pauseRefills = pause;
    // Permits left over are dropped, so the next pause starts with none and its first refill does
    // stop.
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
    // A permit given before a refill arrives is kept, and lets that refill through without
    // waiting, as long as pausing is not set again in between.
    ++d.refillsResumed;
    // Refills and waiting tests share one condition variable, so all are woken; waking just one
    // could reach a thread this change does not concern.
    d.cv.notify_all();
}
