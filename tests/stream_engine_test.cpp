// SPDX-License-Identifier: BSD-3-Clause
#include "platform/channel_volume.h"
#include "platform/stream_engine.h"
#include "platform/stream_fade.h"
#include "song/song.h"
#include "support/song_builder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The base is not zero, so an engine that took the clock's reading for the stream's time would
// miss every deadline. The tests subtract it and count from 0.
constexpr std::uint64_t CLOCK_BASE_US = 5'000'000'000;  // the clock's time at the start

// A clock that moves only when the test says, and tells the test when the
// engine waits on it and for what.
struct FakeClock {
    // Guards now, deadline and waits, which the test's thread and the engine's thread both use.
    std::mutex m;
    std::condition_variable changed;
    std::uint64_t now = CLOCK_BASE_US;
    std::uint64_t deadline = 0;
    // Counts the waits begun. NextWait compares it with the count it saw last, so one wait is not
    // taken for two.
    int waits = 0;
    StreamEngine* engine = nullptr;
};

std::uint64_t FakeNow(void* context) {
    auto* c = static_cast<FakeClock*>(context);
    std::lock_guard<std::mutex> lock(c->m);
    return c->now;
}

// Stands in for a timed sleep: it publishes the deadline and then sleeps until it is woken. It may
// return before the deadline, since the engine reads the clock again and waits anew.
void FakeWaitUntil(void* context, std::uint64_t deadlineUs, std::condition_variable& wake,
                   std::unique_lock<std::mutex>& engineLock) {
    auto* c = static_cast<FakeClock*>(context);
    {
        // The inner scope gives the clock's mutex back before the sleep. Held any longer, it would
        // block SetClock and NextWait, and the test could never move the time on.
        std::lock_guard<std::mutex> lock(c->m);
        // A deadline already reached is no wait, so it is not counted and NextWait does not report
        // it.
        if (c->now >= deadlineUs) return;
        c->deadline = deadlineUs;
        ++c->waits;
        c->changed.notify_all();
    }
    // The engine's lock is released during the sleep, so the test can call into the engine
    // meanwhile. Moving the clock does not end the sleep; the wake that SetClock sends afterwards
    // does.
    wake.wait(engineLock);
}

// One record serves three kinds of call. A short message fills message, a system-exclusive one
// fills sysex and leaves message at 0, and a fade level sets gain, which otherwise stays at -1.
struct SinkMessage {
    std::uint64_t atUs;  // on the fake clock, since its base
    std::uint32_t message;
    std::vector<std::uint8_t> sysex;
    double gain = -1;  // a fade's level, with its stream time in message
};

// What the engine did, written from its callbacks and guarded by m. messages and sinkThreads grow
// together, as do done and doneThreads, so equal indexes belong to the same call.
struct Recorder {
    FakeClock* clock = nullptr;
    std::mutex m;
    std::condition_variable changed;
    std::vector<SinkMessage> messages;
    std::vector<std::thread::id> sinkThreads;
    std::vector<MidiHeader*> done;
    std::vector<std::thread::id> doneThreads;
    std::vector<std::uint32_t> notices;  // MOM_OPEN, MOM_CLOSE
    bool stopInCallback = false;
    StreamEngine* engine = nullptr;
};

// The callback is handed the stream's handle and no Recorder, so it finds the current one here. It
// must be set before the engine opens and stay until it has closed, because MOM_OPEN and MOM_CLOSE
// are recorded too.
Recorder* recorder = nullptr;

void RecordShort(void* context, std::uint32_t message) {
    auto* r = static_cast<Recorder*>(context);
    // The clock is read before r->m is taken, so the clock's mutex and the recorder's are not held
    // at the same time.
    std::uint64_t at = FakeNow(r->clock) - CLOCK_BASE_US;
    std::lock_guard<std::mutex> lock(r->m);
    r->messages.push_back({at, message, {}});
    r->sinkThreads.push_back(std::this_thread::get_id());
    r->changed.notify_all();
}

void RecordSysex(void* context, const std::uint8_t* bytes, std::uint32_t size) {
    auto* r = static_cast<Recorder*>(context);
    std::uint64_t at = FakeNow(r->clock) - CLOCK_BASE_US;
    std::lock_guard<std::mutex> lock(r->m);
    // The bytes are copied, so the record does not depend on the sender's memory after the call.
    r->messages.push_back({at, 0, std::vector<std::uint8_t>(bytes, bytes + size)});
    r->sinkThreads.push_back(std::this_thread::get_id());
    r->changed.notify_all();
}

void RecordLevel(void* context, double gain, std::uint64_t timeUs) {
    auto* r = static_cast<Recorder*>(context);
    std::uint64_t at = FakeNow(r->clock) - CLOCK_BASE_US;
    std::lock_guard<std::mutex> lock(r->m);
    // The stream time goes into the 32-bit message field, which holds about 71 minutes in
    // microseconds; the fade test stays below two seconds.
    r->messages.push_back({at, static_cast<std::uint32_t>(timeUs), {}, gain});
    r->sinkThreads.push_back(std::this_thread::get_id());
    r->changed.notify_all();
}

std::atomic<int> prepared{0};
std::thread::id preparedOn;
void RecordPrepare(void*) {
    // The thread's id is stored before the counter is raised, so a test that has seen the count
    // can read the id.
    preparedOn = std::this_thread::get_id();
    prepared.fetch_add(1);
}

void RecordCallback(MidiStream, std::uint32_t message, std::uintptr_t, std::uintptr_t param1, std::uintptr_t) {
    Recorder* r = recorder;
    bool stop = false;
    {
        std::lock_guard<std::mutex> lock(r->m);
        if (message == MOM_DONE) {
            r->done.push_back(reinterpret_cast<MidiHeader*>(param1));
            r->doneThreads.push_back(std::this_thread::get_id());
            // Asked for at the first returned buffer alone. The stop hands back the others through
            // this same callback, which must not stop again.
            stop = r->stopInCallback && r->done.size() == 1;
        } else {
            r->notices.push_back(message);
        }
        r->changed.notify_all();
    }
    // Called once r->m is released. The stop leads to further callbacks and sink messages that
    // lock r->m, and a std::mutex cannot be locked twice by one thread.
    if (stop) StreamEngineStop(r->engine);
}

// An encoded event list with the header that describes it. The header points into bytes, and the
// engine returns the header by its address, so a Buffer must stay in place until it comes back; a
// copy would still point at the first one's bytes.
struct Buffer {
    std::vector<std::uint8_t> bytes;
    MidiHeader header{};
    explicit Buffer(const std::vector<TestEvent>& events) : bytes(EncodeEvents(events)) {
        header.lpData = reinterpret_cast<char*>(bytes.data());
        header.dwBufferLength = static_cast<std::uint32_t>(bytes.size());
        header.dwBytesRecorded = static_cast<std::uint32_t>(bytes.size());
    }
};

class StreamEngineTest : public ::testing::Test {
protected:
    FakeClock clock;
    Recorder rec;
    StreamEngine* engine = nullptr;
    int seenWaits = 0;
    int dummy = 0;  // the stream handle the callback is given

    void SetUp() override {
        rec.clock = &clock;
        recorder = &rec;
        prepared.store(0);
        // The recorder and its clock are set before this call, because opening already reports
        // MOM_OPEN through the callback.
        engine = StreamEngineOpen({&rec, RecordShort, RecordSysex, nullptr, nullptr, nullptr, RecordLevel},
                                  {&clock, FakeNow, FakeWaitUntil, RecordPrepare}, &dummy, RecordCallback, 0);
        ASSERT_NE(engine, nullptr);
        clock.engine = engine;
        rec.engine = engine;
    }
    void TearDown() override {
        // A test that closes the engine itself sets the pointer to null, so that it is not closed
        // twice.
        if (engine) {
            // A close is refused while a buffer is queued, so the stop has to come first.
            StreamEngineStop(engine);
            EXPECT_EQ(StreamEngineClose(engine), 0u);
        }
        recorder = nullptr;
    }

    // Keeps the order the engine asks for: a buffer is prepared before it is queued, and the
    // restart comes last, so that stream time 0 falls on the clock's reading at that moment. A
    // failed ASSERT leaves this helper but not the test that called it.
    void Start(std::uint32_t division, std::uint32_t tempo, std::vector<Buffer*> buffers) {
        ASSERT_EQ(StreamEngineSetTimeDivision(engine, division), 0u);
        ASSERT_EQ(StreamEngineSetTempo(engine, tempo), 0u);
        for (Buffer* b : buffers) {
            ASSERT_EQ(StreamEnginePrepare(engine, &b->header), 0u);
            ASSERT_EQ(StreamEngineQueue(engine, &b->header), 0u);
        }
        ASSERT_EQ(StreamEngineRestart(engine), 0u);
    }

    // The deadline of the engine's next wait on the clock, since the base;
    // fails when the engine does not wait within 5 s.
    std::uint64_t NextWait() {
        std::unique_lock<std::mutex> lock(clock.m);
        // The 5 s are real time and bound a hang; the fake clock does not move meanwhile.
        bool waited = clock.changed.wait_for(lock, 5s, [&] { return clock.waits > seenWaits; });
        EXPECT_TRUE(waited) << "the engine did not wait on the clock";
        // Takes over the whole count, so if the engine has waited several times since the last
        // call, they are answered as one, with the latest deadline.
        seenWaits = clock.waits;
        return clock.deadline - CLOCK_BASE_US;
    }

    void SetClock(std::uint64_t sinceBase) {
        {
            std::lock_guard<std::mutex> lock(clock.m);
            clock.now = CLOCK_BASE_US + sinceBase;
        }
        // The wake comes after the new time is set. The other way round the engine could read the
        // old time, sleep again and miss the change.
        StreamEngineWake(engine);
    }

    // The count is steady once the engine is known to be waiting, so tests call NextWait or a
    // similar check first.
    std::size_t MessageCount() {
        std::lock_guard<std::mutex> lock(rec.m);
        return rec.messages.size();
    }

    bool WaitDone(std::size_t count) {
        std::unique_lock<std::mutex> lock(rec.m);
        return rec.changed.wait_for(lock, 5s, [&] { return rec.done.size() >= count; });
    }

    // Plays through, releasing each wait exactly at its deadline, and
    // answers the deadlines.
    std::vector<std::uint64_t> ReleaseEachWait(int waits) {
        // The number of waits must match the distinct times ahead. Events due at one moment share
        // a wait, and asking for one too many fails after 5 s.
        std::vector<std::uint64_t> deadlines;
        for (int i = 0; i < waits; ++i) {
            std::uint64_t d = NextWait();
            deadlines.push_back(d);
            SetClock(d);
        }
        return deadlines;
    }
};

TEST_F(StreamEngineTest, EachEventReachesTheSinkAtItsExactTimeNotBefore) {
    // Three ticks per quarter at one second per quarter: a third of a
    // second per tick, whose remainders must add up rather than drift.
    Buffer b({NoteOn(0, 0, 60), NoteOn(1, 0, 61), NoteOn(1, 0, 62), NoteOff(1, 0, 60), NoteOff(3000, 0, 61)});
    // The events lie at ticks 0, 1, 2, 3 and 3003, or 333,333 1/3 µs times those. The fraction is
    // dropped from each total and not from each tick: the third tick is due at 1,000,000, where
    // adding up rounded ticks would give 999,999.
    Start(3, 1'000'000, {&b});

    std::uint64_t first = NextWait();
    EXPECT_EQ(first, 333'333u);
    ASSERT_EQ(MessageCount(), 1u) << "the event at 0 is played at once";
    SetClock(first - 1);
    EXPECT_EQ(NextWait(), first) << "one microsecond early, the engine waits again for the same moment";
    EXPECT_EQ(MessageCount(), 1u);
    SetClock(first);

    std::vector<std::uint64_t> rest = ReleaseEachWait(3);
    EXPECT_EQ(rest, (std::vector<std::uint64_t>{666'666, 1'000'000, 1'001'000'000}));
    ASSERT_TRUE(WaitDone(1));

    std::lock_guard<std::mutex> lock(rec.m);
    // A short message holds its status in the lowest byte, then the note, then the velocity:
    // 0x643C90 is a note-on for channel 0, note 0x3C = 60, velocity 0x64 = 100. The note-offs have
    // velocity 0.
    const std::vector<std::pair<std::uint64_t, std::uint32_t>> expected = {
        {0, 0x643C90}, {333'333, 0x643D90}, {666'666, 0x643E90}, {1'000'000, 0x3C80}, {1'001'000'000, 0x3D80}};
    ASSERT_EQ(rec.messages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(rec.messages[i].atUs, expected[i].first) << i;
        EXPECT_EQ(rec.messages[i].message, expected[i].second) << i;
    }
    EXPECT_EQ(rec.done, (std::vector<MidiHeader*>{&b.header}));
    // The engine has set the done flag and taken away the queue flag.
    EXPECT_EQ(b.header.dwFlags & (MHDR_DONE | MHDR_INQUEUE), MHDR_DONE);
}

TEST_F(StreamEngineTest, TempoEventsChangeTheTimeOfWhatFollowsAndAreNotSent) {
    // 96 ticks per quarter: at 500000 µs a tick is 5208 1/3 µs; after the
    // tempo event, 960 µs per quarter makes it 10 µs.
    Buffer b({NoteOn(96, 1, 40), Tempo(1, 960), NoteOn(96, 1, 41), NoteOn(1, 1, 42)});
    // 96 ticks end at 500,000 and one more at 505,208 1/3, where the tempo changes. The next 96
    // ticks take 10 µs each, which gives 506,168, and one more gives 506,178. The tempo event has
    // a wait of its own but no message, hence four deadlines and three messages.
    Start(96, 500'000, {&b});
    std::vector<std::uint64_t> deadlines = ReleaseEachWait(4);
    EXPECT_EQ(deadlines, (std::vector<std::uint64_t>{500'000, 505'208, 506'168, 506'178}));
    ASSERT_TRUE(WaitDone(1));
    std::lock_guard<std::mutex> lock(rec.m);
    ASSERT_EQ(rec.messages.size(), 3u);
    EXPECT_EQ(rec.messages[1].atUs, 506'168u);
    EXPECT_EQ(rec.messages[1].message, 0x642991u);
}

TEST_F(StreamEngineTest, BuffersFollowInTheOrderQueuedAndComeBackFromTheEnginesThread) {
    Buffer first({NoteOn(0, 2, 50), NoteOn(10, 2, 51)});
    Buffer second({NoteOn(10, 2, 52)});
    Start(10, 1'000'000, {&first, &second});
    // Three notes need two waits, as the first is due at once. The second buffer's 10 ticks count
    // from the last event of the first one, so its note falls at 2 s.
    std::vector<std::uint64_t> deadlines = ReleaseEachWait(2);
    EXPECT_EQ(deadlines, (std::vector<std::uint64_t>{1'000'000, 2'000'000})) << "time runs on across buffers";
    ASSERT_TRUE(WaitDone(2));
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.done, (std::vector<MidiHeader*>{&first.header, &second.header}));
    ASSERT_EQ(rec.doneThreads.size(), 2u);
    EXPECT_NE(rec.doneThreads[0], std::this_thread::get_id());
    EXPECT_EQ(rec.doneThreads[0], rec.doneThreads[1]);
    for (std::thread::id t : rec.sinkThreads) EXPECT_EQ(t, rec.doneThreads[0]) << "the sink is used on the same thread";
    EXPECT_EQ(rec.notices, (std::vector<std::uint32_t>{MOM_OPEN}));
}

// The silence a stop sends for the sounding notes given (channel, note).
std::vector<std::uint32_t> SilenceFor(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sounding) {
    // For each of the 16 channels in turn: a note-off for each sounding note, then controller 64
    // (sustain) and controller 123 (all notes off), both with value 0. With nothing sounding that
    // makes 32 messages.
    std::vector<std::uint32_t> out;
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        for (auto [c, note] : sounding) {
            if (c == ch) out.push_back(0x80u | ch | (note << 8));
        }
        out.push_back(0xB0u | ch | (64u << 8));
        out.push_back(0xB0u | ch | (123u << 8));
    }
    return out;
}

TEST_F(StreamEngineTest, StopSilencesTheSoundingNotesAndGivesEveryQueuedBufferBack) {
    // Note 64 is switched on and off again at time 0, so the stop must not silence it a second
    // time. These four messages go out at once, and the next note is due after 50 ticks of 0.1 s.
    Buffer first({NoteOn(0, 9, 38), NoteOn(0, 2, 60), NoteOn(0, 2, 64), NoteOff(0, 2, 64), NoteOn(50, 2, 67)});
    Buffer second({NoteOn(10, 3, 70)});
    Start(10, 1'000'000, {&first, &second});
    EXPECT_EQ(NextWait(), 5'000'000u);
    ASSERT_EQ(MessageCount(), 4u);

    EXPECT_EQ(StreamEngineStop(engine), 0u);
    {
        std::lock_guard<std::mutex> lock(rec.m);
        EXPECT_EQ(rec.done, (std::vector<MidiHeader*>{&first.header, &second.header}));
        std::vector<std::uint32_t> sent;
        // The first four messages are the notes already played, so the rest is what the stop sent.
        for (std::size_t i = 4; i < rec.messages.size(); ++i) sent.push_back(rec.messages[i].message);
        EXPECT_EQ(sent, SilenceFor({{2, 60}, {9, 38}}));
        // The stop is called on the test's thread, yet the buffers come back on another one.
        for (std::thread::id t : rec.doneThreads) EXPECT_NE(t, std::this_thread::get_id());
    }
    // The queue flag is gone, but the buffer stays prepared until it is unprepared, which the next
    // line does for the first one.
    for (Buffer* b : {&first, &second}) EXPECT_EQ(b->header.dwFlags, MHDR_PREPARED | MHDR_DONE);
    EXPECT_EQ(StreamEngineUnprepare(engine, &first.header), 0u);

    // A stop with nothing sounding still sends sustain off and all notes off.
    std::size_t before = MessageCount();
    EXPECT_EQ(StreamEngineStop(engine), 0u);
    EXPECT_EQ(MessageCount() - before, 32u);
}

TEST_F(StreamEngineTest, APauseSilencesInPlaceAndTheRestartGoesOnWithTheStreamsTimeAndPedals) {
    // Ten ticks a second. Sustain down on channel 2 and note 60 sounding
    // when the pause comes at 0.4 s; the next note is due at 1 s.
    Buffer b({Short(0, 0xB2, 64, 127), NoteOn(0, 2, 60), NoteOn(10, 2, 62), NoteOff(5, 2, 60)});
    Start(10, 1'000'000, {&b});
    EXPECT_EQ(NextWait(), 1'000'000u);
    SetClock(400'000);
    // Nothing is due at 0.4 s, so the engine waits again for the same moment. Seeing that wait
    // ensures that it has read the new time before the pause.
    EXPECT_EQ(NextWait(), 1'000'000u);
    ASSERT_EQ(MessageCount(), 2u);

    ASSERT_EQ(StreamEnginePause(engine), 0u);
    {
        std::lock_guard<std::mutex> lock(rec.m);
        std::vector<std::uint32_t> sent;
        for (std::size_t i = 2; i < rec.messages.size(); ++i) sent.push_back(rec.messages[i].message);
        EXPECT_EQ(sent, SilenceFor({{2, 60}}));
        EXPECT_TRUE(rec.done.empty()) << "a pause keeps the buffer queued";
    }

    // Long after the event's time, nothing plays while paused.
    const std::size_t paused = MessageCount();
    SetClock(5'000'000);
    // A sleep in real time, because there is no event to wait for when the point is that nothing
    // happens.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(MessageCount(), paused);

    // The stream's time goes on from 0.4 s: the note comes 0.6 s after the
    // restart, with the song's pedal down again first.
    ASSERT_EQ(StreamEngineRestart(engine), 0u);
    // 0.6 s of stream time were left at the pause, and the restart comes at 5.0 s on the clock, so
    // the note is due at 5.6 s. The five ticks after it lead to 6.1 s.
    EXPECT_EQ(NextWait(), 5'600'000u);
    SetClock(5'600'000);
    EXPECT_EQ(NextWait(), 6'100'000u);
    SetClock(6'100'000);
    ASSERT_TRUE(WaitDone(1));
    std::lock_guard<std::mutex> lock(rec.m);
    // The three are the pedal, note 62 and the note-off of 60. Note 60, which the pause silenced,
    // is not struck again.
    ASSERT_EQ(rec.messages.size(), paused + 3);
    EXPECT_EQ(rec.messages[paused].message, 0x7F40B2u);
    EXPECT_EQ(rec.messages[paused].atUs, 5'000'000u);
    EXPECT_EQ(rec.messages[paused + 1].message, 0x643E92u);
    EXPECT_EQ(rec.messages[paused + 1].atUs, 5'600'000u);
}

TEST_F(StreamEngineTest, AStopFromTheCallbackReturnsTheOtherBuffersAtOnce) {
    rec.stopInCallback = true;
    Buffer first({NoteOn(0, 0, 60)});
    Buffer second({NoteOn(10, 0, 61)});
    Buffer third({NoteOn(10, 0, 62)});
    Start(10, 1'000'000, {&first, &second, &third});
    // The clock stands still and the second buffer's note is due at 1 s, so the last two buffers
    // can come back through the stop alone.
    ASSERT_TRUE(WaitDone(3));
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.done, (std::vector<MidiHeader*>{&first.header, &second.header, &third.header}));
    ASSERT_EQ(rec.messages.size(), 1u + SilenceFor({{0, 60}}).size()) << "nothing after the stop is played";
}

TEST_F(StreamEngineTest, LongEventsSendTheirSysexAndShortMessages) {
    // The second event packs two messages without a gap. The status bytes give their lengths: C5
    // takes one data byte and 95 takes two, so they leave as two short messages.
    Buffer b({Long(0, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}), Long(0, {0xC5, 0x10, 0x95, 0x40, 0x7F}),
              Long(0, {0xF0, 0x41, 0x10})});
    Start(96, 500'000, {&b});
    ASSERT_TRUE(WaitDone(1));
    std::lock_guard<std::mutex> lock(rec.m);
    ASSERT_EQ(rec.messages.size(), 3u) << "an unterminated exclusive message is not sent";
    EXPECT_EQ(rec.messages[0].sysex, (std::vector<std::uint8_t>{0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}));
    EXPECT_EQ(rec.messages[1].message, 0x10C5u);
    EXPECT_EQ(rec.messages[2].message, 0x7F4095u);
}

TEST_F(StreamEngineTest, ABufferCutShortInALongEventPlaysNoFurther) {
    Buffer b({NoteOn(0, 0, 60), Long(0, {0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}), NoteOn(0, 0, 61)});
    // Counts the first note's 12 bytes, the long event's 12 bytes ahead of its parameters and 4 of
    // its 6 parameter bytes.
    b.header.dwBytesRecorded = 12 + 12 + 4;  // the long event's parameters end past it
    Start(96, 500'000, {&b});
    ASSERT_TRUE(WaitDone(1));
    std::lock_guard<std::mutex> lock(rec.m);
    // Neither the incomplete event nor the note behind it is played, but the buffer is still given
    // back as done.
    ASSERT_EQ(rec.messages.size(), 1u);
    EXPECT_EQ(rec.messages[0].message, 0x643C90u);
}

TEST_F(StreamEngineTest, NothingLaterThanTheHorizonIsPlayed) {
    StreamEngineSetHorizonUs(engine, 1'500'000);
    Buffer b({NoteOn(10, 0, 60), NoteOn(10, 0, 61)});
    Start(10, 1'000'000, {&b});
    // The second note would be due at 2 s, past the horizon, so the engine's last wait ends at 1.5
    // s.
    EXPECT_EQ(ReleaseEachWait(2), (std::vector<std::uint64_t>{1'000'000, 1'500'000}));
    EXPECT_TRUE(StreamEngineWaitHeld(engine, 5000));
    EXPECT_EQ(MessageCount(), 1u);
    {
        // The lock ends with this scope, because the stop below makes the engine record more,
        // which needs the same mutex.
        std::lock_guard<std::mutex> lock(rec.m);
        EXPECT_TRUE(rec.done.empty()) << "the buffer stays with the engine until a stop";
    }
    StreamEngineStop(engine);
    std::lock_guard<std::mutex> lock(rec.m);
    EXPECT_EQ(rec.done, (std::vector<MidiHeader*>{&b.header}));
}

TEST_F(StreamEngineTest, AFadeSendsItsLevelsBetweenTheEventsAndEndsTheStream) {
    // A tick is 0.1 s: events at 0, 1 s, 1.5 s (with the fade's first
    // step) and 2 s, past the fade's end at 1.53 s.
    StreamEngineSetFade(engine, 1'500'000, 30'000);
    Buffer b({NoteOn(0, 0, 60), NoteOn(10, 0, 61), NoteOn(5, 0, 62), NoteOn(5, 0, 63)});
    Start(10, 1'000'000, {&b});
    // The fade lasts 30 ms and moves every 10 ms, so its four levels are sent at 1.5, 1.51, 1.52
    // and 1.53 s. The last of them is silence, and the wait for the note at 2 s never comes.
    EXPECT_EQ(ReleaseEachWait(5), (std::vector<std::uint64_t>{1'000'000, 1'500'000, 1'510'000, 1'520'000, 1'530'000}));
    EXPECT_TRUE(StreamEngineWaitHeld(engine, 5000)) << "the fade's end is the horizon";
    {
        std::lock_guard<std::mutex> lock(rec.m);
        // Three notes and four levels. The notes take places 0, 1 and 3, the levels 2, 4, 5 and 6.
        ASSERT_EQ(rec.messages.size(), 7u);
        const double gains[] = {1.0, FadeGain(1.0 / 3), FadeGain(2.0 / 3), 0.0};
        const std::size_t levelAt[] = {2, 4, 5, 6};  // the step at 1.5 s before the note there
        for (std::size_t i = 0; i < 4; ++i) {
            const SinkMessage& m = rec.messages[levelAt[i]];
            EXPECT_DOUBLE_EQ(m.gain, gains[i]) << i;
            EXPECT_EQ(m.message, 1'500'000u + 10'000u * i) << "its stream time";
            EXPECT_EQ(m.atUs, 1'500'000u + 10'000u * i) << "sent when due";
        }
        EXPECT_EQ(rec.messages[3].message, 0x643E90u);
        EXPECT_LT(rec.messages[3].gain, 0) << "the note at the fade's start is played under it";
        EXPECT_TRUE(rec.done.empty()) << "nothing after the fade's end is played";
    }
    StreamEngineStop(engine);
}

TEST_F(StreamEngineTest, TheClockPreparesTheEnginesOwnThreadOnce) {
    Buffer b({NoteOn(0, 0, 60)});
    Start(10, 1'000'000, {&b});
    ASSERT_TRUE(WaitDone(1));
    EXPECT_EQ(prepared.load(), 1);
    std::lock_guard<std::mutex> lock(rec.m);
    ASSERT_FALSE(rec.sinkThreads.empty());
    EXPECT_EQ(preparedOn, rec.sinkThreads[0]);
    EXPECT_NE(preparedOn, std::this_thread::get_id());
}

TEST(ChannelVolumeFadeTest, ScalesTheVolumesTheSongSentAndRestoresThem) {
    ChannelVolumeFade f;
    ClearChannelVolumes(&f);
    std::vector<std::uint32_t> sent;
    auto send = [&](std::uint32_t m) { sent.push_back(m); };
    EXPECT_EQ(PassChannelMessage(&f, 0x5007B0u), 0x5007B0u) << "volume 80 on channel 0 passes at full level";
    EXPECT_EQ(PassChannelMessage(&f, 0x403C91u), 0x403C91u);
    // Channel 0 has already been sent its 80 and gets nothing. Channel 1 became known through its
    // note and has had no volume yet.
    SetChannelVolumeGain(&f, 1.0, send);
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{0x6407B1u})) << "channel 1 gets its default 100 once known";
    sent.clear();
    SetChannelVolumeGain(&f, 0.5, send);
    // Half of 80 is 40 (0x28), and half of the default 100 is 50 (0x32).
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{0x2807B0u, 0x3207B1u})) << "channels never used get nothing";
    sent.clear();
    // Half of 127 is 63.5, which is rounded up to 64 (0x40).
    EXPECT_EQ(PassChannelMessage(&f, 0x7F07B0u), 0x4007B0u) << "the song's own change is scaled as it passes";
    SetChannelVolumeGain(&f, 0.5, send);
    EXPECT_TRUE(sent.empty()) << "nothing when nothing changes";
    ForgetSentVolumes(&f);
    SetChannelVolumeGain(&f, 0.5, send);
    EXPECT_EQ(sent.size(), 2u) << "after a system-exclusive message, every volume again";
    sent.clear();
    SetChannelVolumeGain(&f, 0.0, send);
    SetChannelVolumeGain(&f, 1.0, send);
    // Raising the level from 0 brings back 127 and 100, so the song's own volumes are kept apart
    // from the scaled ones that were sent.
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{0x0007B0u, 0x0007B1u, 0x7F07B0u, 0x6407B1u}));
    EXPECT_EQ(PassChannelMessage(&f, 0x00F8u), 0x00F8u) << "system messages pass untouched";
}

TEST_F(StreamEngineTest, RefusesWhatTheSystemRefuses) {
    constexpr std::uint32_t INVALPARAM = 11, UNPREPARED = 64, STILLPLAYING = 65;
    Buffer b({NoteOn(100, 0, 60)});
    EXPECT_EQ(StreamEngineQueue(engine, &b.header), UNPREPARED);
    EXPECT_EQ(StreamEngineSetTimeDivision(engine, 0), INVALPARAM);
    EXPECT_EQ(StreamEngineSetTimeDivision(engine, 0x8000), INVALPARAM) << "SMPTE divisions are not understood";
    ASSERT_EQ(StreamEnginePrepare(engine, &b.header), 0u);
    // The stream is never restarted in this test, so the buffer stays queued and the refusals
    // below do not depend on timing.
    ASSERT_EQ(StreamEngineQueue(engine, &b.header), 0u);
    EXPECT_EQ(StreamEngineQueue(engine, &b.header), STILLPLAYING);
    EXPECT_EQ(StreamEngineUnprepare(engine, &b.header), STILLPLAYING);
    EXPECT_EQ(StreamEngineClose(engine), STILLPLAYING);
    StreamEngineStop(engine);
    EXPECT_EQ(StreamEngineUnprepare(engine, &b.header), 0u);
    // Unpreparing removes the prepared flag and leaves the done flag.
    EXPECT_EQ(b.header.dwFlags, MHDR_DONE);
    EXPECT_EQ(StreamEngineClose(engine), 0u);
    // Tells TearDown that the engine is already closed.
    engine = nullptr;
    EXPECT_EQ(rec.notices, (std::vector<std::uint32_t>{MOM_OPEN, MOM_CLOSE}));
}

// On the system's clock: the order and a lower bound only, no timing.
struct RealSink {
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> got;
};

void RealShort(void* context, std::uint32_t message) {
    auto* s = static_cast<RealSink*>(context);
    std::uint64_t now = MonotonicStreamClock().nowUs(nullptr);
    std::lock_guard<std::mutex> lock(s->m);
    s->got.push_back({now, message});
}
void RealSysex(void*, const std::uint8_t*, std::uint32_t) {}

std::atomic<int> realDone{0};
void RealCallback(MidiStream, std::uint32_t message, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
    if (message == MOM_DONE) realDone.fetch_add(1);
}

TEST(StreamEngineMonotonic, PlaysInOrderAndNeverBeforeTheEventsTime) {
    RealSink sink;
    int handle = 0;
    realDone.store(0);
    StreamEngine* e = StreamEngineOpen({&sink, RealShort, RealSysex, nullptr, nullptr, nullptr, nullptr},
                                       MonotonicStreamClock(), &handle, RealCallback, 0);
    ASSERT_NE(e, nullptr);
    Buffer b({NoteOn(0, 0, 60), NoteOn(3, 0, 61), NoteOff(2, 0, 60), NoteOff(5, 0, 61)});
    ASSERT_EQ(StreamEngineSetTimeDivision(e, 96), 0u);
    ASSERT_EQ(StreamEngineSetTempo(e, 96'000), 0u);  // 1 ms per tick
    ASSERT_EQ(StreamEnginePrepare(e, &b.header), 0u);
    ASSERT_EQ(StreamEngineQueue(e, &b.header), 0u);
    // Read before the restart, so the stream cannot have begun earlier and the lower bound holds
    // however slow the machine is.
    std::uint64_t before = MonotonicStreamClock().nowUs(nullptr);
    ASSERT_EQ(StreamEngineRestart(e), 0u);
    for (int i = 0; i < 5000 && realDone.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(realDone.load(), 1);
    {
        // Held in a scope of its own: the stop below sends its silence through RealShort, which
        // locks the same mutex.
        std::lock_guard<std::mutex> lock(sink.m);
        // The running sums of the deltas 0, 3, 2 and 5, at 1 ms per tick.
        const std::uint64_t dueMs[] = {0, 3, 5, 10};
        const std::uint32_t messages[] = {0x643C90, 0x643D90, 0x3C80, 0x3D80};
        ASSERT_EQ(sink.got.size(), 4u);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(sink.got[i].second, messages[i]);
            EXPECT_GE(sink.got[i].first, before + dueMs[i] * 1000u) << i;
        }
    }
    StreamEngineStop(e);
    EXPECT_EQ(StreamEngineClose(e), 0u);
}

}  // namespace
