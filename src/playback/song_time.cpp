/*
 * Lays the loaded song's route out block by block in records, ticks and stream time, and derives
 * the loop's start and length from such a layout. LayOutSongRoute takes the loop from
 * WalkSongRoute, follows NextBlockAfter and hands each block to WalkBlock. All blocks advance one
 * shared Walk, which holds tempo and carried ticks, so they must be walked in playing order.
 */
#include "playback/song_time.h"

#include "playback/block_records.h"
#include "playback/player.h"
#include "playback/route.h"
#include "song/song.h"

namespace {

// Where the walk stands: the time of the last record written, the tempo
// in force and the ticks carried since.
struct Walk {
    std::uint32_t division;
    std::uint32_t tempo = PLAYER_TEMPO;
    StreamTime last{0, 0};
    std::uint64_t lastTick = 0;
    std::uint32_t carry = 0;  // 32 bits, as the packer carries them
    std::uint64_t records = 0;
};

// Includes the carried ticks, so a block that ends in unwritten records ends later than its last
// written one.
StreamTime Now(const Walk& w) { return StreamTimeAfter(w.last, w.carry, w.tempo, w.division); }

// One block as the packer reads it (ForEachPackedRecord).
void WalkBlock(Walk& w, std::int32_t index, std::uint32_t pass, std::vector<RouteBlock>& out) {
    RouteBlock b{index, pass, w.records, 0, w.lastTick + w.carry, 0, Now(w), {0, 0}};
    ForEachPackedRecord(BlockAt(static_cast<std::uint32_t>(index)), [&w, &b](const PackedRecord& r) {
        if (!r.written) {
            w.carry += r.deltaTicks;
            return;
        }
        // Held-back ticks go out with the next written record: after unwritten deltas of 10 and
        // 20, a written delta of 5 is sent as 35.
        const std::uint32_t sent = r.deltaTicks + w.carry;
        w.last = StreamTimeAfter(w.last, sent, w.tempo, w.division);
        w.lastTick += sent;
        w.carry = 0;
        ++w.records;
        ++b.records;
        // Comes after the record is timed, because the ticks before a tempo event still run at the
        // old tempo.
        if (EventType(r.eventWord) == MEVT_TEMPO) w.tempo = EventParameter(r.eventWord);
    });
    b.endTick = w.lastTick + w.carry;
    b.end = Now(w);
    out.push_back(b);
}

}  // namespace

SongLayout LayOutSongRoute(std::uint32_t passes) {
    const SongRoute route = WalkSongRoute();
    const auto blockCount = static_cast<std::int32_t>(songImage.blockCount);
    SongLayout layout{route.loops, {}, {0, 0}, 0};
    Walk w{songImage.timebase};
    std::int32_t block = 0;
    if (route.loops) {
        // The intro holds no block twice: the loop's first block is the
        // first the route comes back to.
        for (; block != route.loopFirstBlock; block = NextBlockAfter(block)) WalkBlock(w, block, 0, layout.blocks);
        for (std::uint32_t pass = 1; pass <= passes; ++pass) {
            // The block already is the loop's first one here, so the test has to follow the walk,
            // or no pass would be laid out.
            do {
                WalkBlock(w, block, pass, layout.blocks);
                block = NextBlockAfter(block);
            } while (block != route.loopFirstBlock);
        }
    } else {
        // A route can come back to a block without counting as a loop; these marks end the walk
        // there.
        std::vector<bool> seen(static_cast<std::size_t>(blockCount), false);
        for (; block < blockCount && !seen[static_cast<std::size_t>(block)]; block = NextBlockAfter(block)) {
            seen[static_cast<std::size_t>(block)] = true;
            WalkBlock(w, block, 0, layout.blocks);
        }
    }
    layout.lastRecord = w.last;
    layout.records = w.records;
    return layout;
}

SongLoopTimes FindSongLoopTimes() {
    const SongLayout layout = LayOutSongRoute(1);
    if (!layout.loops) return {false, 0, 0};
    StreamTime start{0, 0};
    for (const RouteBlock& b : layout.blocks) {
        if (b.pass == 1) {
            start = b.start;
            break;
        }
    }
    // With one pass laid out, the last block closes that pass, so its end is the loop's end.
    const StreamTime end = layout.blocks.back().end;
    return {true, start.us, end.us - start.us};
}
