#include "cli/played.h"

#include "cli/commands.h"
#include "cli/messages.h"
#include "playback/route.h"
#include "playback/offline_stream.h"
#include "playback/player.h"

#include <limits>

namespace {

void Collect(const SimulatedEvent& event, void* context) {
    static_cast<std::vector<SimulatedEvent>*>(context)->push_back(event);
}

}  // namespace

int PlaySongSilently(const char* path, std::uint32_t passes, PlayedSong* played) {
    return PlaySongSilentlyTo(path, passes, &played->layout, Collect, &played->events);
}

int PlaySongSilentlyTo(const char* path, std::uint32_t passes, RouteLayout* out, SimulatedEventSink read,
                       void* context) {
    if (int failed = LoadSongOrFail(path)) return failed;
    if (const RouteTimes times = WalkRouteTimes();
        int refused = RefuseOverBudget(path, times.loops ? RouteJumpTime(times, passes).us : UINT64_MAX)) {
        return refused;
    }
    *out = LayOutRoute(passes);
    const RouteLayout& layout = *out;
    // A song that sends nothing is not played: the player would answer it
    // with a device error after its end-of-song wait.
    if (layout.records == 0) return 0;
    // A looping song stops at the layout's last record: records at that
    // same moment from the pass after it are left out, and the count ends
    // it too, since a loop in which no time passes never reaches a time.
    const std::uint64_t horizonUs = layout.loops ? layout.lastRecord.us : std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t most = layout.loops ? layout.records : std::numeric_limits<std::uint64_t>::max();
    OfflineStream stream;
    const ResultCode started = StartOfflineStream(stream, songImage, false, 0);
    PlayedEvent e{};
    SimulatedEvent event;
    for (std::uint64_t count = 0;
         started == RESULT_OK && count < most && NextOfflineEvent(stream, &e) && e.timeUs <= horizonUs; ++count) {
        event.timeUs = e.timeUs;
        event.deltaTicks = e.deltaTicks;
        event.eventWord = e.eventWord;
        event.parameters.assign(e.parameters, e.parameters + (e.parameters ? e.parameterBytes : 0));
        read(event, context);
    }
    EndOfflineStream(stream);
    if (started == RESULT_OK) return 0;
    PlayerShutdown();
    return Fail(path, started);
}
