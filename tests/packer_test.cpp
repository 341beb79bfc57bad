// SPDX-License-Identifier: BSD-3-Clause
#include "playback/player.h"
#include "base/stream_events.h"
#include "playback/route.h"
#include "song/song.h"
#include "support/load_song.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace {

struct Written {
    std::uint32_t delta;
    std::uint32_t streamId;
    std::uint32_t eventWord;
    std::vector<std::uint8_t> parameters;  // padded words as written
    bool operator==(const Written&) const = default;
};

std::vector<Written> Decode(const std::uint8_t* buffer, std::uint32_t count) {
    std::vector<Written> out;
    std::uint32_t at = 0;
    while (at < count) {
        Written w{ReadLe32(buffer + at), ReadLe32(buffer + at + 4), ReadLe32(buffer + at + 8), {}};
        at += 12;
        if (w.eventWord & MEVT_F_LONG) {
            std::uint32_t padded = PaddedParameterBytes(w.eventWord);
            w.parameters.assign(buffer + at, buffer + at + padded);
            at += padded;
        }
        out.push_back(std::move(w));
    }
    return out;
}

class PackerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(PlayerInit(), RESULT_OK); }
    void TearDown() override { PlayerShutdown(); }

    void Load(const std::vector<TestBlock>& blocks) {
        ASSERT_EQ(LoadSongBytes(BuildSong(96, blocks)), RESULT_OK);
        Rewind();
    }
    static void Rewind() {
        playerState.cursorBlock = 0;
        playerState.cursorOffset = 0;
        playerState.cursorCarry = 0;
    }
    // One call of the packer; `count` gets what it returned.
    std::vector<Written> Fill(std::uint32_t* count = nullptr) {
        buffer.assign(playerState.bufferSize + 64, 0xAB);
        std::uint32_t n = FillStreamBuffer(buffer.data());
        EXPECT_EQ(n % 4, 0u);
        EXPECT_LE(n, playerState.bufferSize);
        for (std::size_t i = playerState.bufferSize; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xAB) << "nothing written past the buffer";
        }
        if (count) *count = n;
        return Decode(buffer.data(), n);
    }
    std::vector<std::uint8_t> buffer;
};

Written Short(std::uint32_t delta, std::uint32_t word) { return {delta, 0, word, {}}; }

TEST_F(PackerTest, ShortEventsFillAtMost168RecordsPerBuffer) {
    std::vector<TestEvent> events;
    for (std::uint32_t i = 0; i < 400; ++i) events.push_back(NoteOn(i, 0, 60));
    Load({{1, 0, events}});
    std::uint32_t n = 0;
    auto first = Fill(&n);
    EXPECT_EQ(n, 2016u);
    ASSERT_EQ(first.size(), 168u);
    EXPECT_EQ(first[167].delta, 167u);
    EXPECT_EQ(playerState.cursorOffset, 168u * 12u) << "the cursor stands at the record not read";
    auto second = Fill();
    ASSERT_EQ(second.size(), 168u);
    EXPECT_EQ(second[0].delta, 168u);
    auto third = Fill(&n);
    EXPECT_EQ(third.size(), 64u) << "the call that reaches the end returns what it wrote";
    EXPECT_EQ(Fill(&n).size(), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(playerState.cursorBlock, 1);
}

TEST_F(PackerTest, StreamIdIsAlwaysZeroAndWordsAreCopied) {
    TestEvent e = NoteOn(5, 3, 64);
    e.streamId = 0x12345678;
    Load({{1, 0, {e, {7, 0x05ABCDEFu, {}}}}});
    EXPECT_EQ(Fill(), (std::vector<Written>{Short(5, e.eventWord), Short(7, 0x05ABCDEFu)}));
}

TEST_F(PackerTest, HeldEventsAreLeftOutAndTheirTimeGoesToTheNextEvent) {
    Load({{1,
           0,
           {Held(10),
            {20, 0x010000FFu, {}},
            NoteOn(1, 0, 60),
            {3, 0x800000FFu, std::vector<std::uint8_t>(255, 0x11)},
            NoteOff(4, 0, 60)}}});
    EXPECT_EQ(Fill(),
              (std::vector<Written>{Short(31, NoteOn(0, 0, 60).eventWord), Short(7, NoteOff(0, 0, 60).eventWord)}));
}

TEST_F(PackerTest, LongEventsCarryTheirParameterWords) {
    Load({{1, 0, {Long(1, {}), Long(2, {0xF0, 0x7E, 0x7F, 0x09, 0x01})}}});
    auto got = Fill();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Written{1, 0, 0x80000000u, {}}));
    EXPECT_EQ(got[1], (Written{2, 0, 0x80000005u, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0, 0, 0}}));
}

struct LinkCase {
    const char* name;
    std::vector<TestBlock> blocks;
    std::vector<std::uint32_t> notes;  // the notes written, in order, in one call
};

// Each block plays one note named for the block, so the order of notes is
// the order of blocks.
TestBlock B(std::uint32_t id, std::uint32_t link, std::uint32_t note) { return {id, link, {NoteOn(1, 0, note)}}; }

const LinkCase linkCases[] = {
    {"NoMatchGoesOn", {B(1, 99, 1), B(2, 99, 2), B(3, 99, 3)}, {1, 2, 3}},
    {"SelfLinkGoesOn", {B(1, 1, 1), B(2, 2, 2)}, {1, 2}},
    {"ForwardLinkGoesOnInFileOrder", {B(1, 3, 1), B(2, 0, 2), B(3, 0, 3)}, {1, 2, 3}},
    {"EmptyBlockIsPassedAtOnce", {B(1, 0, 1), {2, 0, {}}, B(3, 0, 3)}, {1, 3}},
};

class PackerLinks : public PackerTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(PackerLinks, FollowsLinks) {
    Load(GetParam().blocks);
    std::vector<std::uint32_t> notes;
    for (const Written& w : Fill()) notes.push_back((w.eventWord >> 8) & 0x7F);
    EXPECT_EQ(notes, GetParam().notes);
    EXPECT_EQ(Fill().size(), 0u) << "the song ended";
}

INSTANTIATE_TEST_SUITE_P(Songs, PackerLinks, ::testing::ValuesIn(linkCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(PackerTest, BackwardLinkLoopsToTheFirstBlockWithThatId) {
    // Blocks 1 and 2 both carry id 5; the last block links back to 5.
    Load({B(9, 0, 10), B(5, 0, 11), B(5, 0, 12), B(7, 5, 13)});
    auto got = Fill();
    ASSERT_EQ(got.size(), 168u) << "a looping song keeps filling whole buffers";
    std::vector<std::uint32_t> firstNotes;
    for (int i = 0; i < 8; ++i) firstNotes.push_back((got[static_cast<std::size_t>(i)].eventWord >> 8) & 0x7F);
    EXPECT_EQ(firstNotes, (std::vector<std::uint32_t>{10, 11, 12, 13, 11, 12, 13, 11}));
    EXPECT_EQ(Fill().size(), 168u);
}

TEST_F(PackerTest, HeldTimeCrossesBlockEndsAndLoopJumps) {
    Load({{1, 0, {NoteOn(0, 0, 1), Held(5)}}, {2, 0, {Held(7), NoteOn(2, 0, 2), Held(3)}}, {3, 2, {Held(11)}}});
    auto got = Fill();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].delta, 0u);
    EXPECT_EQ(got[1].delta, 5u + 7u + 2u);
    EXPECT_EQ(got[2].delta, 3u + 11u + 7u + 2u) << "after the jump back to block 2";
}

TEST_F(PackerTest, NoTimeIsLostAtABufferBoundary) {
    std::vector<TestEvent> events;
    for (int i = 0; i < 167; ++i) events.push_back(NoteOn(1, 0, 60));
    events.push_back(Held(100));
    events.push_back(NoteOn(1, 0, 61));  // 168th written: fills the first buffer
    events.push_back(Held(40));
    events.push_back(NoteOn(2, 0, 62));
    Load({{1, 0, events}});
    auto first = Fill();
    ASSERT_EQ(first.size(), 168u);
    EXPECT_EQ(first.back().delta, 101u);
    auto second = Fill();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].delta, 42u);
}

TEST_F(PackerTest, NothingToWriteEndsAtTheFirstCall) {
    Load({});
    EXPECT_EQ(Fill().size(), 0u);
    Load({{1, 0, {Held(5), Held(6)}}, {2, 0, {}}});
    EXPECT_EQ(Fill().size(), 0u);
}

TEST_F(PackerTest, LoopThatWritesNothingEndsTheSongInsteadOfHanging) {
    // After the first note, playback loops between blocks that only hold
    // back events: nothing could ever be written again.
    Load({B(1, 0, 1), {2, 0, {Held(5)}}, {3, 2, {}}});
    auto got = Fill();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Fill().size(), 0u);

    // Nested: an inner empty loop inside an outer one, entered from the start.
    Load({{1, 0, {Held(1)}}, {2, 0, {}}, {3, 2, {}}, {4, 1, {}}});
    EXPECT_EQ(Fill().size(), 0u);
}

// Loops in which no time passes would stream events at one instant for
// ever; they end the song where they would begin again, so each block of
// the route plays once. Time passes when a record written carries delta
// ticks, its own or those held back before it, in the turns round the loop
// that repeat: the first turn may differ.
struct IdleLoopCase {
    const char* name;
    std::vector<TestBlock> blocks;
    int records;  // written in all; -1: the song loops for ever
};
void PrintTo(const IdleLoopCase& c, std::ostream* out) { *out << c.name; }

std::vector<TestEvent> Notes(int count, std::uint32_t delta) {
    return std::vector<TestEvent>(static_cast<std::size_t>(count), NoteOn(delta, 0, 60));
}

TestBlock WithEvents(std::uint32_t id, std::uint32_t link, std::vector<TestEvent> events) {
    return {id, link, std::move(events)};
}

const IdleLoopCase idleLoopCases[] = {
    {"ZeroTimeLoop", {WithEvents(1, 0, {NoteOn(0, 0, 1)}), WithEvents(2, 1, {NoteOn(0, 0, 2)})}, 2},
    {"ZeroTimeLoopLongerThanABuffer", {WithEvents(1, 0, Notes(400, 0)), {2, 1, {}}}, 400},
    {"TimeOnlyBeforeTheLoop",
     {WithEvents(1, 0, {NoteOn(10, 0, 1)}), WithEvents(2, 0, Notes(2, 0)), WithEvents(3, 2, Notes(3, 0))},
     6},
    {"TimeHeldBackBeforeTheLoopOnly",
     {WithEvents(1, 0, {Held(7)}), WithEvents(2, 0, {NoteOn(0, 0, 2)}), {3, 2, {}}},
     1},
    // Found by fuzzing: 48 ticks and 2^32 - 48 held back add up to none.
    {"DeltasThatWrapToZero",
     {WithEvents(1, 0, {NoteOn(0, 0, 1)}), WithEvents(2, 0, {NoteOn(48, 0, 2)}), WithEvents(3, 2, {Held(0xFFFFFFD0u)})},
     2},
    // Found by fuzzing: ticks at a tempo of 0 take no time.
    {"TempoZeroInTheLoop", {WithEvents(1, 0, {NoteOn(0, 0, 1)}), WithEvents(2, 1, {Tempo(10, 0)})}, 2},
    {"TempoZeroBeforeTheLoop", {WithEvents(1, 0, {Tempo(0, 0)}), WithEvents(2, 0, {NoteOn(5, 0, 2)}), {3, 2, {}}}, 2},
    {"TempoZeroHeldBackChangesNothing",
     {WithEvents(1, 0, {{0, 0x010000FFu, {}}}), WithEvents(2, 0, {NoteOn(5, 0, 2)}), {3, 2, {}}},
     -1},
    {"TempoSetAgainInTheLoop",
     {WithEvents(1, 0, {Tempo(0, 0)}), WithEvents(2, 0, {NoteOn(5, 0, 2), Tempo(0, 500000)}), {3, 2, {}}},
     -1},
    {"TimeOnlyInHeldEvents", {WithEvents(1, 0, {NoteOn(0, 0, 1)}), WithEvents(2, 1, {Held(5)})}, -1},
    {"TimeHeldBackAtTheLoopsEndGoesToItsStart",
     {WithEvents(1, 0, {NoteOn(0, 0, 1)}), WithEvents(2, 0, {NoteOn(0, 0, 2), Held(3)}), {3, 2, {}}},
     -1},
    {"TimeOnlyInAnEventTooLongForAnyBuffer",
     {WithEvents(1, 0, {NoteOn(0, 0, 1)}), WithEvents(2, 1, {Long(5, std::vector<std::uint8_t>(2037, 1))})},
     -1},
    {"TimeOnceInALoopOfManyBuffers", {WithEvents(1, 0, Notes(1000, 0)), WithEvents(2, 1, {NoteOn(1, 0, 2)})}, -1},
};

class PackerIdleLoops : public PackerTest, public ::testing::WithParamInterface<IdleLoopCase> {};

TEST_P(PackerIdleLoops, EndOnlyWhenNoTimePasses) {
    Load(GetParam().blocks);
    int calls = 0;
    int records = 0;
    for (std::size_t got = 0; calls < 100 && (got = Fill().size()) != 0; ++calls) records += static_cast<int>(got);
    if (GetParam().records < 0) {
        EXPECT_EQ(calls, 100) << "a loop in which time passes ended after " << calls << " buffers";
    } else {
        EXPECT_EQ(records, GetParam().records) << "each block of the route plays once";
        EXPECT_EQ(Fill().size(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Songs, PackerIdleLoops, ::testing::ValuesIn(idleLoopCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The loader works out each block's follower once; it must be what a
// search from block 0 for the first block with the link's id gives.
std::int32_t SearchedNextBlock(const std::vector<TestBlock>& blocks, std::int32_t current) {
    for (std::int32_t i = 0; i < current; ++i) {
        if (blocks[static_cast<std::size_t>(i)].id == blocks[static_cast<std::size_t>(current)].link) return i;
    }
    return current + 1;
}

TEST_F(PackerTest, FollowersWorkedOutAtLoadAreThoseOfTheLinkSearch) {
    std::uint32_t state = 12345;
    auto random = [&state](std::uint32_t below) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % below;
    };
    for (std::uint32_t idRange : {1u, 3u, 50u, 0xFFFFFFFFu}) {
        for (int song = 0; song < 20; ++song) {
            std::vector<TestBlock> blocks;
            const std::uint32_t count = 1 + random(60);
            for (std::uint32_t i = 0; i < count; ++i) {
                // Ids at both ends of the range test the sort's key.
                const std::uint32_t id = idRange == 0xFFFFFFFFu ? 0xFFFFFFFFu - random(3) : random(idRange);
                const std::uint32_t link = idRange == 0xFFFFFFFFu ? 0xFFFFFFFFu - random(4) : random(idRange + 1);
                blocks.push_back({id, link, {}});
            }
            Load(blocks);
            for (std::int32_t i = 0; i < static_cast<std::int32_t>(count); ++i) {
                ASSERT_EQ(NextBlockAfter(i), SearchedNextBlock(blocks, i))
                    << "block " << i << " of " << count << ", ids below " << idRange;
            }
        }
    }
}

TEST_F(PackerTest, LongEventThatDoesNotFitStartsTheNextBuffer) {
    std::vector<TestEvent> events;
    for (int i = 0; i < 160; ++i) events.push_back(NoteOn(1, 0, 60));  // 1920 bytes
    events.push_back(Held(9));
    events.push_back(Long(3, std::vector<std::uint8_t>(200, 0x42)));  // 212 bytes: does not fit
    events.push_back(NoteOn(4, 0, 61));
    Load({{1, 0, events}});
    std::uint32_t n = 0;
    auto first = Fill(&n);
    EXPECT_EQ(first.size(), 160u);
    EXPECT_EQ(n, 1920u);
    auto second = Fill();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].delta, 12u) << "held-back time before it is kept";
    EXPECT_EQ(second[0].parameters.size(), 200u);
    EXPECT_EQ(second[1].delta, 4u);
}

TEST_F(PackerTest, LongEventLargerThanAnyBufferIsDroppedWithItsTime) {
    Load({{1,
           0,
           {NoteOn(1, 0, 60), Long(10, std::vector<std::uint8_t>(2037, 1)), NoteOn(5, 0, 61),
            Long(1, std::vector<std::uint8_t>(2036, 2))}}});
    auto got = Fill();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].delta, 15u);
    auto next = Fill();
    ASSERT_EQ(next.size(), 1u) << "a long event of exactly 2048 bytes fits an empty buffer";
    EXPECT_EQ(next[0].parameters.size(), 2036u);
}

TEST_F(PackerTest, RecordsCutShortByTheBlockEndAreNotRead) {
    auto bytes = BuildSong(96, {{1, 0, {NoteOn(1, 0, 60)}}, {2, 0, {NoteOn(1, 0, 62)}}});
    // Block 0 claims 4 more bytes than its record: those 4 bytes are the
    // start of block 1's header, which must not be read as an event.
    // Rebuild so that the second block's header follows those bytes.
    std::vector<std::uint8_t> song(bytes.size() + 4, 0);
    std::copy(bytes.begin(), bytes.begin() + 48, song.begin());
    song[48] = 0x01;
    std::copy(bytes.begin() + 48, bytes.end(), song.begin() + 52);
    PutLe32(song, 20 + 12, 16);
    PutLe32(song, 12, static_cast<std::uint32_t>(song.size() - 20));
    ASSERT_EQ(LoadSongBytes(song), RESULT_OK);
    Rewind();
    auto got = Fill();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ((got[1].eventWord >> 8) & 0x7F, 62u);

    // A long event at the end of the file whose parameters are missing.
    auto cut = BuildSong(96, {{1, 0, {NoteOn(1, 0, 60), {2, 0x80000100u, {}}}}});
    cut.resize(cut.size() - 256);
    PutLe32(cut, 20 + 12, 24);
    PutLe32(cut, 12, static_cast<std::uint32_t>(cut.size() - 20));
    ASSERT_EQ(LoadSongBytes(cut), RESULT_OK);
    Rewind();
    EXPECT_EQ(Fill().size(), 1u);
}

}  // namespace
