#pragma once

#include "platform/stream_records.h"

#include <cstdint>

// The route the packer takes through the loaded song's blocks, worked out
// without playing: whether playback ends by itself and where it loops.
// The packer and these questions share one link rule.

// The block that follows `block` when its end is reached: the first block
// carrying its link id when that one lies before it (a loop back), else
// the next block in file order. blockCount means the song has ended.
std::int32_t NextBlockAfter(std::int32_t block);

// Works out that rule for every block at once, for the loader: `table`
// holds the offsets of the blocks of `data`, `scratch` has room for
// blockCount 64-bit words, and `next` receives each block's follower.
// Time n log n, whatever the ids.
void LinkBlocks(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount, std::uint64_t* scratch,
                std::int32_t* next);

// A loop in which no time would pass, at one instant for ever (no delta
// ticks sent, or none at a tempo above 0), ends the song instead where it
// would begin again, at the end of the loop's last block: each block of
// the route plays once. A loop that writes nothing is one of these. Found
// for the loader, from the same inputs as LinkBlocks with `next` filled:
// that block, or -1 when the route ends by itself or loops with time
// passing.
std::int32_t FindIdleLoopEnd(const std::uint8_t* data, const std::uint32_t* table, std::uint32_t blockCount,
                             const std::int32_t* next);

// The block playback goes on with after `block`: NextBlockAfter's, or the
// end of the song at the end of such a loop.
std::int32_t PlaybackNextBlock(std::int32_t block);

// Whether the packer writes anything from this block (a whole record that
// is not held back and fits a buffer).
bool BlockWritesEvents(std::int32_t block);

struct SongRoute {
    // Something along the route is written to the device.
    bool sendsEvents;
    // The packer's route falls into a loop it follows for ever, one in
    // which time passes.
    bool loops;
    // Where that loop begins (the block a backward jump lands on) and the
    // block whose end jumps back; both -1 when the song ends.
    std::int32_t loopFirstBlock;
    std::int32_t loopLastBlock;
};

// Only while a song is loaded.
SongRoute WalkSongRoute();

// --- The route in time -------------------------------------------------

// Moments of the packer's route in stream time, as the stream engine
// times what it plays: delta ticks at the tempo of the tempo events played
// so far (500000 µs a quarter at first), a held-back event's ticks added
// to the next event written, exact to a fraction of a microsecond.
struct RouteTimes {
    // The route follows a loop for ever, and a pass of it takes time.
    bool loops;
    // The last event written: a song that ends stops PLAYER_END_DELAY_MS
    // after it. For a loop that takes no time, the loop's own moment.
    StreamTime lastEvent;
    // Looping songs: when the route first reaches the loop's first block,
    // and when it makes its first and its second backward jump.
    StreamTime loopStart;
    StreamTime firstJump;
    StreamTime secondJump;
};

// Only while a song is loaded and the player is initialised.
RouteTimes WalkRouteTimes();

// The moment of the n-th backward jump (n from 1: the intro and n passes of
// the loop) of a looping route. Every pass after the first takes the same
// time, since the tempo it starts with is the one the pass before ended
// with. Saturates at UINT64_MAX microseconds.
StreamTime RouteJumpTime(const RouteTimes& times, std::uint32_t n);

// How many notes sound at once, on average over the intro and one pass of
// the loop (or the whole song): how dense the music is.
double AverageNotesSounding();
