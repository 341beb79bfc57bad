// SPDX-License-Identifier: BSD-3-Clause
// The order rqvplay plays a list in as the listener steps through it:
// forwards, back, past either end, over songs that fail.
#include "cli/playlist_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Plays through each table row with no sound involved: SongToPlay names the song to try, and
// StepPlaylist is told how that song ended. The loop stands in for the player, reporting Failed
// for songs the row lists as failing and the row's next scripted ending for the others. The songs
// tried, the endings used up and the walk's own count of failures are then compared with the row.
constexpr SongEnd E = SongEnd::Ended;
constexpr SongEnd N = SongEnd::Next;
constexpr SongEnd P = SongEnd::Previous;
constexpr SongEnd Q = SongEnd::Quit;

struct WalkCase {
    const char* name;
    std::uint32_t count;
    bool repeat;
    std::vector<std::uint32_t> failing;  // these fail whenever they are tried
    std::vector<SongEnd> ends;           // how each song that plays ends, in turn
    std::vector<std::uint32_t> played;   // every song tried, failed ones too
};

// In AFailedSongIsTriedOnceThenPassedOverBothWays, 0 ends, 1 fails and 2 plays; Previous then
// skips 1 and lands on 0, and the next end goes straight to 2. That makes five songs tried for
// four endings.
const WalkCase walkCases[] = {
    {"EachSongInTurn", 3, false, {}, {E, E, E}, {0, 1, 2}},
    {"NextIsAsAnEnd", 3, false, {}, {N, N, N}, {0, 1, 2}},
    {"PreviousGoesBackAndOnFromThere", 3, false, {}, {E, P, E, E, E}, {0, 1, 0, 1, 2}},
    {"PreviousOnTheFirstSongPlaysItAgain", 3, false, {}, {P, E, E, E}, {0, 0, 1, 2}},
    {"PreviousOnTheFirstSongWithRepeatIsTheLast", 3, true, {}, {P, P, Q}, {0, 2, 1}},
    {"RepeatStartsAgainAfterTheLast", 2, true, {}, {E, E, E, Q}, {0, 1, 0, 1}},
    {"ASingleSongWithRepeat", 1, true, {}, {P, E, N, Q}, {0, 0, 0, 0}},
    {"QuitEndsAtOnce", 3, true, {}, {Q}, {0}},
    {"AFailedSongIsTriedOnceThenPassedOverBothWays", 3, false, {1}, {E, P, E, E}, {0, 1, 2, 0, 2}},
    {"AFailureOnTheWayBackKeepsGoingBack", 3, true, {1}, {P, P, Q}, {0, 2, 1, 0}},
    {"AFailedLastSongWithRepeatWrapsToTheFirst", 3, true, {2}, {E, E, E, Q}, {0, 1, 2, 0, 1}},
    {"BackPastAFailedFirstSongIsForwardsAgain", 3, false, {0}, {P, E, E}, {0, 1, 1, 2}},
    {"EverySongFails", 3, false, {0, 1, 2}, {}, {0, 1, 2}},
    {"EverySongFailsWithRepeat", 3, true, {0, 1, 2}, {}, {0, 1, 2}},
    {"NoSongs", 0, true, {}, {}, {}},
};

class Walk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(Walk, PlaysInOrder) {
    const WalkCase& c = GetParam();
    PlaylistWalk walk = BeginPlaylistWalk(c.count, c.repeat);
    std::vector<std::uint32_t> played;
    std::size_t next = 0;
    while (std::optional<std::uint32_t> song = SongToPlay(&walk)) {
        ASSERT_LT(*song, c.count);
        played.push_back(*song);
        const bool fails = std::find(c.failing.begin(), c.failing.end(), *song) != c.failing.end();
        // Without this stop a walk that repeats could go on for ever, and the index into the
        // endings below would run out of range.
        if (!fails && next == c.ends.size()) {
            ADD_FAILURE() << "plays on after the ends run out: " << ::testing::PrintToString(played);
            break;
        }
        StepPlaylist(&walk, fails ? SongEnd::Failed : c.ends[next++]);
    }
    EXPECT_EQ(played, c.played);
    EXPECT_EQ(next, c.ends.size());
    // A failing song is counted once however often the walk passes its place, so the count equals
    // the length of the row's list.
    EXPECT_EQ(walk.failures, c.failing.size());
}

INSTANTIATE_TEST_SUITE_P(Playlist, Walk, ::testing::ValuesIn(walkCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
