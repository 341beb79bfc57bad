#include "playback/timeline.h"

#include "platform/stream_records.h"
#include "playback/player.h"
#include "playback/route.h"
#include "song/song.h"

#include <vector>

namespace {

// Time along the route as the engine keeps it: every record's delta
// counts, held back or not; only the tempo events the packer writes
// change the tempo.
struct RouteClock {
    StreamTime time{0, 0};
    std::uint32_t tempo = PLAYER_TEMPO;
    std::uint64_t lastSentUs = 0;
};

void WalkBlock(RouteClock* clock, std::int32_t index) {
    const std::uint8_t* block = BlockAt(static_cast<std::uint32_t>(index));
    const std::uint32_t length = ReadLe32(block + BLOCK_HEADER_EVENT_LENGTH);
    const std::uint8_t* events = block + BLOCK_HEADER_SIZE;
    std::uint32_t offset = 0;
    // The packer's reading rules: a record or its parameters cut short
    // end the block; one that fits no buffer is dropped, its time kept.
    while (length - offset >= STREAM_EVENT_SIZE) {
        const std::uint32_t delta = ReadLe32(events + offset);
        const std::uint32_t word = ReadLe32(events + offset + STREAM_EVENT_WORD);
        const std::uint32_t params = RecordParameterBytes(word);
        if (params > length - offset - STREAM_EVENT_SIZE) break;
        clock->time = StreamTimeAfter(clock->time, delta, clock->tempo, songImage.timebase);
        const std::uint32_t size = STREAM_EVENT_SIZE + params;
        if ((word & 0xFFu) != 0xFFu && size <= PLAYER_BUFFER_SIZE) {
            clock->lastSentUs = clock->time.us;
            if (!(word & MEVT_F_LONG) && EventType(word) == MEVT_TEMPO) clock->tempo = EventParameter(word);
        }
        offset += size;
    }
}

// From the loop's first block through to the jump back to it.
std::uint64_t WalkPass(RouteClock* clock, std::int32_t first) {
    std::uint64_t from = clock->time.us;
    std::int32_t block = first;
    do {
        WalkBlock(clock, block);
        block = NextBlockAfter(block);
    } while (block != first);
    return clock->time.us - from;
}

}  // namespace

SongTimeline ComputeSongTimeline() {
    SongTimeline t{};
    const SongRoute route = WalkSongRoute();
    const auto blockCount = static_cast<std::int32_t>(songImage.blockCount);
    RouteClock clock;
    std::vector<bool> seen(static_cast<std::size_t>(blockCount), false);
    std::int32_t block = 0;
    while (block < blockCount && !seen[static_cast<std::size_t>(block)]) {
        if (route.loops && block == route.loopFirstBlock) break;
        seen[static_cast<std::size_t>(block)] = true;
        WalkBlock(&clock, block);
        block = NextBlockAfter(block);
    }
    if (!route.loops) {
        // Ends at the last block, or in a loop with nothing to send, which
        // the packer leaves.
        t.endUs = clock.lastSentUs;
        return t;
    }
    t.loops = true;
    t.loopStartUs = clock.time.us;
    t.firstPassUs = WalkPass(&clock, route.loopFirstBlock);
    t.passUs = WalkPass(&clock, route.loopFirstBlock);
    return t;
}

std::uint32_t LoopPassAt(const SongTimeline& t, std::uint64_t us) {
    if (!t.loops) return 0;
    std::uint64_t secondStarts = t.loopStartUs + t.firstPassUs;
    if (us < secondStarts || t.passUs == 0) return 1;
    std::uint64_t later = (us - secondStarts) / t.passUs;
    return later >= 0xFFFFFFFDu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(later) + 2;
}
