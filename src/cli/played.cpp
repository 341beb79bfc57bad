#include "cli/played.h"

#include "cli/commands.h"
#include "cli/messages.h"
#include "playback/player.h"

#include <limits>
#include <mutex>

namespace {

// The device's thread adds, the caller reads once the stream has stopped.
struct Collector {
    std::mutex m;
    std::vector<SimulatedEvent> events;
};

void Collect(const SimulatedEvent& event, void* context) {
    auto* c = static_cast<Collector*>(context);
    std::lock_guard<std::mutex> lock(c->m);
    c->events.push_back(event);
}

}  // namespace

int PlaySongSilently(const char* path, std::uint32_t passes, PlayedSong* played) {
    Collector collector;
    SimulatedMidiInstall();
    SimulatedMidiReset();
    SimulatedMidiSetSink(Collect, &collector);
    if (int failed = LoadSongOrFail(path)) return failed;
    played->layout = LayOutRoute(passes);
    const RouteLayout& layout = played->layout;
    // A song that sends nothing is not played: the player would answer it
    // with a device error after its end-of-song wait.
    if (layout.records > 0) {
        // The device holds at the layout's last record; records at that
        // same moment from the pass after it are cut below.
        SimulatedMidiSetHorizonUs(layout.loops ? layout.lastRecord.us : std::numeric_limits<std::uint64_t>::max());
        SetOutputDevice(MIDI_MAPPER);
        if (ResultCode r = StartPlayback(); r != RESULT_OK) {
            PlayerShutdown();
            SimulatedMidiSetSink(nullptr, nullptr);
            return Fail(path, r);
        }
        // The count ends it too: a loop in which no time passes would
        // never reach a horizon.
        auto enough = [&collector, &layout] {
            std::lock_guard<std::mutex> lock(collector.m);
            return layout.loops && collector.events.size() >= layout.records;
        };
        while (IsPlaying() && !enough()) {
            if (SimulatedMidiWaitHeldOrClosed(100) && SimulatedMidiHeld()) break;
        }
        StopPlayback();
    }
    SimulatedMidiSetSink(nullptr, nullptr);
    std::lock_guard<std::mutex> lock(collector.m);
    played->events = std::move(collector.events);
    if (layout.loops && played->events.size() > layout.records) played->events.resize(layout.records);
    return 0;
}
