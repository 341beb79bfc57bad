#pragma once

#include "platform/simulated/simulated_midi.h"
#include "playback/route_layout.h"

#include <cstdint>
#include <vector>

// A song as the device receives it, for the forms that turn it into
// something else (--export-smf, --map): played by the real player on the
// simulated device in virtual time, like --events.
struct PlayedSong {
    RouteLayout layout;
    // What the device receives from the start: a looping song's intro and
    // its passes, exactly the layout's records; all of a song that ends.
    std::vector<SimulatedEvent> events;
};

// Loads `path` and plays it through `passes` passes of its loop. 0 with
// the song still loaded (the caller shuts the player down), or the exit
// status after saying why not.
int PlaySongSilently(const char* path, std::uint32_t passes, PlayedSong* played);

// The same, handing each event to `read` as the device receives it (on
// the device's thread, one at a time) rather than keeping them all, for a
// form whose memory must not grow with the song; `layout` receives the
// route's layout before the first event.
int PlaySongSilentlyTo(const char* path, std::uint32_t passes, RouteLayout* layout, SimulatedEventSink read,
                       void* context);
