#pragma once

#include "platform/simulated/simulated_midi.h"
#include "playback/route_layout.h"

#include <cstdint>
#include <vector>

// A song as the device receives it, for the forms that turn it into
// something else (--export-smf, --map): the player's buffers played in
// virtual time on the caller's thread, as the library plays them and as
// --events lists them.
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

// The same, handing each event to `read` as it is played, on the caller's
// thread, rather than keeping them all, for a form whose memory must not
// grow with the song; `layout` receives the route's layout before the
// first event.
int PlaySongSilentlyTo(const char* path, std::uint32_t passes, RouteLayout* layout, SimulatedEventSink read,
                       void* context);
