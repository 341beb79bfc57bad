#include "cli/played.h"

#include "cli/commands.h"
#include "cli/messages.h"
#include "playback/player.h"

#include <limits>
#include <mutex>

namespace {

// The device's thread hands events on; the caller reads once the stream
// has stopped. A looping song's events past the layout's last record (the
// same moment, from the pass after) are not handed on.
struct Relay {
    std::mutex m;
    SimulatedEventSink read;
    void* context;
    std::uint64_t limit;
    std::uint64_t count = 0;
};

void Pass(const SimulatedEvent& event, void* context) {
    auto* r = static_cast<Relay*>(context);
    std::lock_guard<std::mutex> lock(r->m);
    if (r->count >= r->limit) return;
    ++r->count;
    r->read(event, r->context);
}

void Collect(const SimulatedEvent& event, void* context) {
    static_cast<std::vector<SimulatedEvent>*>(context)->push_back(event);
}

}  // namespace

int PlaySongSilently(const char* path, std::uint32_t passes, PlayedSong* played) {
    return PlaySongSilentlyTo(path, passes, &played->layout, Collect, &played->events);
}

int PlaySongSilentlyTo(const char* path, std::uint32_t passes, RouteLayout* out, SimulatedEventSink read,
                       void* context) {
    Relay relay{{}, read, context, std::numeric_limits<std::uint64_t>::max()};
    SimulatedMidiInstall();
    SimulatedMidiReset();
    SimulatedMidiSetSink(Pass, &relay);
    if (int failed = LoadSongOrFail(path)) {
        SimulatedMidiSetSink(nullptr, nullptr);
        return failed;
    }
    *out = LayOutRoute(passes);
    const RouteLayout& layout = *out;
    if (layout.loops) {
        std::lock_guard<std::mutex> lock(relay.m);
        relay.limit = layout.records;
    }
    // A song that sends nothing is not played: the player would answer it
    // with a device error after its end-of-song wait.
    if (layout.records > 0) {
        // The device holds at the layout's last record; records at that
        // same moment from the pass after it are not handed on.
        SimulatedMidiSetHorizonUs(layout.loops ? layout.lastRecord.us : std::numeric_limits<std::uint64_t>::max());
        SetOutputDevice(MIDI_MAPPER);
        if (ResultCode r = StartPlayback(); r != RESULT_OK) {
            PlayerShutdown();
            SimulatedMidiSetSink(nullptr, nullptr);
            return Fail(path, r);
        }
        // The count ends it too: a loop in which no time passes would
        // never reach a horizon.
        auto enough = [&relay, &layout] {
            std::lock_guard<std::mutex> lock(relay.m);
            return layout.loops && relay.count >= layout.records;
        };
        while (IsPlaying() && !enough()) {
            if (SimulatedMidiWaitHeldOrClosed(100) && SimulatedMidiHeld()) break;
        }
        StopPlayback();
    }
    SimulatedMidiSetSink(nullptr, nullptr);
    return 0;
}
