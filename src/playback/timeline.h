#pragma once

#include <cstdint>

// The loaded song's playback in time, as the packer's route plays it:
// where a song that ends ends, and where a looping song's passes begin.
// For a player's display and its seeking; worked out without playing.

struct SongTimeline {
    bool loops;
    // A song that ends: the time of its last event sent.
    std::uint64_t endUs;
    // A looping song: when playback first reaches the loop's first block,
    // how long that first pass through the loop lasts, and how long each
    // later one does (they differ when the loop changes the tempo it
    // begins with).
    std::uint64_t loopStartUs;
    std::uint64_t firstPassUs;
    std::uint64_t passUs;
};

// Only while a song is loaded.
SongTimeline ComputeSongTimeline();

// The pass through the loop that `us` into the playback falls in, from 1
// (the intro counts with the first pass); 0 for a song that ends.
std::uint32_t LoopPassAt(const SongTimeline& timeline, std::uint64_t us);
