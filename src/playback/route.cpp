#include "playback/route.h"

#include "playback/block_records.h"
#include "playback/player.h"
#include "song/song.h"

#include <limits>
#include <vector>

SongRoute WalkSongRoute() {
    const auto blockCount = static_cast<std::int32_t>(songImage.blockCount);
    // The next block depends on the current one alone, so the route either
    // reaches the end or comes back to a block it has seen: that block
    // begins the loop, and the one before it jumps back.
    std::vector<bool> seen(static_cast<std::size_t>(blockCount), false);
    std::int32_t block = 0;
    std::int32_t previous = -1;
    bool sends = false;
    while (block < blockCount && !seen[static_cast<std::size_t>(block)]) {
        seen[static_cast<std::size_t>(block)] = true;
        sends = sends || BlockWritesEvents(block);
        previous = block;
        block = PlaybackNextBlock(block);
    }
    // A loop in which no time would pass is an end (PlaybackNextBlock), so
    // a loop reached here is one the packer follows for ever.
    if (block >= blockCount) return {sends, false, -1, -1};
    return {sends, true, block, previous};
}

// --- The route in time -------------------------------------------------

namespace {

constexpr std::uint64_t TIME_MAX = std::numeric_limits<std::uint64_t>::max();

// The packer's walk over the records, with the engine's clock beside it:
// what the packer writes is timed, what it holds back or drops only adds
// its ticks.
struct TimedWalk {
    std::uint32_t division;
    std::uint32_t tempo = PLAYER_TEMPO;
    std::uint32_t carry = 0;  // held-back ticks not yet added to an event
    StreamTime time{0, 0};    // of the last event written
    StreamTime lastWritten{0, 0};
    // The notes written: when each sounding one began (NO_NOTE when it does
    // not sound), and how long those that ended sounded, added up.
    static constexpr std::uint64_t NO_NOTE = TIME_MAX;
    std::vector<std::uint64_t> noteStarts = std::vector<std::uint64_t>(std::size_t{16} * 128, NO_NOTE);
    std::uint64_t noteUs = 0;

    void Note(std::uint32_t message) {
        const std::uint32_t status = message & 0xF0u;
        if (status != 0x80 && status != 0x90) return;
        std::uint64_t& start = noteStarts[(message & 0x0Fu) * 128u + ((message >> 8) & 0x7Fu)];
        if (start != NO_NOTE) noteUs += time.us - start;
        start = status == 0x90 && (message & 0x7F0000u) ? time.us : NO_NOTE;
    }

    void Block(std::int32_t index) {
        ForEachPackedRecord(BlockAt(static_cast<std::uint32_t>(index)), [this](const PackedRecord& r) {
            if (!r.written) {
                carry += r.deltaTicks;
                return;
            }
            time = StreamTimeAfter(time, r.deltaTicks + carry, tempo, division);
            carry = 0;
            lastWritten = time;
            if (EventType(r.eventWord) == MEVT_TEMPO) tempo = EventParameter(r.eventWord);
            if (EventType(r.eventWord) == MEVT_SHORTMSG) Note(EventParameter(r.eventWord));
        });
    }

    // This point of the route: the last event's time and the ticks since.
    StreamTime Now() const { return StreamTimeAfter(time, carry, tempo, division); }
};

bool SameTime(StreamTime a, StreamTime b) { return a.us == b.us && a.remainder == b.remainder; }

std::uint64_t AddSaturating(std::uint64_t a, std::uint64_t b) { return b > TIME_MAX - a ? TIME_MAX : a + b; }

}  // namespace

RouteTimes WalkRouteTimes() {
    const SongRoute route = WalkSongRoute();
    const auto blockCount = static_cast<std::int32_t>(songImage.blockCount);
    TimedWalk walk{songImage.timebase};
    RouteTimes times{};
    std::vector<bool> seen(static_cast<std::size_t>(blockCount), false);
    int jumps = 0;
    std::int32_t block = 0;
    // A song that ends is walked to its end; one that loops to its second
    // jump. A loop that writes nothing (the packer ends it) is left at its
    // first repeat.
    while (block < blockCount) {
        if (block == route.loopFirstBlock && jumps == 0 && !seen[static_cast<std::size_t>(block)]) {
            times.loopStart = walk.Now();
        }
        if (!route.loops && seen[static_cast<std::size_t>(block)]) break;
        seen[static_cast<std::size_t>(block)] = true;
        walk.Block(block);
        const std::int32_t next = NextBlockAfter(block);
        if (route.loops && block == route.loopLastBlock && next == route.loopFirstBlock) {
            (jumps == 0 ? times.firstJump : times.secondJump) = walk.Now();
            if (++jumps == 2) break;
        }
        block = next;
    }
    times.lastEvent = walk.lastWritten;
    // A loop in which no time passes cannot be followed: it ends the song.
    times.loops = route.loops && !SameTime(times.firstJump, times.secondJump);
    return times;
}

StreamTime RouteJumpTime(const RouteTimes& times, std::uint32_t n) {
    if (n <= 1) return times.firstJump;
    const std::uint64_t division = songImage.timebase ? songImage.timebase : 1;
    const StreamTime a = times.firstJump;
    const StreamTime b = times.secondJump;
    // One pass: b - a, in whole microseconds and a remainder below division.
    const bool borrow = b.remainder < a.remainder;
    const std::uint64_t passUs = b.us - a.us - (borrow ? 1u : 0u);
    const std::uint64_t passRemainder = borrow ? b.remainder + division - a.remainder : b.remainder - a.remainder;
    const std::uint64_t k = n - 1u;
    // passRemainder < division ≤ 2^32 and k < 2^32: the product fits.
    const std::uint64_t remainders = passRemainder * k;
    std::uint64_t us = passUs != 0 && k > TIME_MAX / passUs ? TIME_MAX : passUs * k;
    us = AddSaturating(us, remainders / division);
    std::uint64_t remainder = a.remainder + remainders % division;
    us = AddSaturating(AddSaturating(us, a.us), remainder / division);
    return {us, us == TIME_MAX ? 0 : remainder % division};
}

double AverageNotesSounding() {
    const auto blockCount = static_cast<std::int32_t>(songImage.blockCount);
    TimedWalk walk{songImage.timebase};
    std::vector<bool> seen(static_cast<std::size_t>(blockCount), false);
    for (std::int32_t block = 0; block < blockCount && !seen[static_cast<std::size_t>(block)];
         block = NextBlockAfter(block)) {
        seen[static_cast<std::size_t>(block)] = true;
        walk.Block(block);
    }
    const std::uint64_t end = walk.Now().us;
    for (std::uint64_t start : walk.noteStarts) {
        if (start != TimedWalk::NO_NOTE) walk.noteUs += end - start;
    }
    return end ? static_cast<double>(walk.noteUs) / static_cast<double>(end) : 0.0;
}
