// SPDX-License-Identifier: BSD-3-Clause
// librqv's interface as it grows: the sized structs, the last message of
// every failed call, the handle's log beside the host's FluidSynth log,
// and (with the synthesizer) the settings that act on a rendering: the
// gain at the next read, the synthesizer's threads, a font from memory,
// many handles of one font on threads.
#include "rqv/rqv.h"

#include "support/song_builder.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#if RQV_LIB_RENDERS
#include <fluidsynth.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Drives librqv through its C interface on a small song built in memory and checks the codes,
// messages, log lines and samples that come back. Handle opens the song and closes it when the
// test ends. The rendering tests compare with a reference from RenderWith, which chooses loops,
// fade and font before rqv_render_start and then reads to the end; a test that renders by hand to
// compare samples has to set the same loops and fade. These tests are compiled only where
// RQV_LIB_RENDERS is set, and skipped where the font named here is not installed.
constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// An intro, then a loop of a second with notes on two channels.
std::vector<std::uint8_t> LoopingSong() {
    // Four notes of 48 ticks one after another make 192 ticks, two quarter notes at the timebase
    // of 96; i % 2 puts them on channels 0 and 1 in turn.
    std::vector<TestEvent> loop;
    for (std::uint32_t i = 0; i < 4; ++i) {
        loop.push_back(NoteOn(0, i % 2, 60 + i));
        loop.push_back(NoteOff(48, i % 2, 60 + i));
    }
    // The 96 is the timebase that the first test expects back from rqv_get_info.
    return BuildSong(96,
                     {{1, 0, {Short(0, 0xC1, 33), NoteOn(0, 0, 48), NoteOff(96, 0, 48)}}, {2, 0, {}}, {3, 2, loop}});
}

// Owns one open song for the length of a test. Copying is deleted because two owners would close
// the same song twice.
struct Handle {
    rqv_song* song = nullptr;
    explicit Handle(const std::vector<std::uint8_t>& bytes) {
        // An ASSERT cannot be used in a constructor, as it returns from the function; a failed
        // open is recorded here and the test goes on.
        EXPECT_EQ(rqv_open_memory(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    }
    ~Handle() { rqv_close(song); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// --- Sized structs -----------------------------------------------------------

TEST(LibGrowth, FillsWhatFitsTheCallersStructs) {
    Handle h(LoopingSong());
    // The braces zero struct_size, which is how the library sees that the caller did not set it.
    rqv_info info{};
    EXPECT_EQ(rqv_get_info(h.song, &info), RQV_ERROR_INVALID_ARGUMENT) << "struct_size not set";
    // A newer caller's larger struct: its fields beyond ours stay as they were.
    struct Larger {
        rqv_info known;
        std::uint64_t newer;
    } larger{};
    // The size is that of the outer struct. The known part is its first member, so both start at
    // the same address and the library is told of room beyond its own fields.
    larger.known.struct_size = sizeof larger;
    larger.newer = 0x1234;
    ASSERT_EQ(rqv_get_info(h.song, &larger.known), RQV_OK);
    // The size comes back as the caller's, not cut down to that of the library's own rqv_info.
    EXPECT_EQ(larger.known.struct_size, sizeof larger);
    EXPECT_EQ(larger.known.timebase, 96u);
    EXPECT_EQ(larger.newer, 0x1234u);

    // Events laid out at the caller's size, each telling it.
    struct LargerEvent {
        rqv_event known;
        std::uint64_t newer;
    };
    rqv_event* plain = nullptr;
    rqv_event* wide = nullptr;
    std::size_t plainCount = 0, wideCount = 0;
    // Both calls ask for the same span, so the two lists must match event by event; only the
    // distance between their elements differs.
    ASSERT_EQ(rqv_get_events(h.song, 3'000'000, sizeof(rqv_event), &plain, &plainCount), RQV_OK);
    ASSERT_EQ(rqv_get_events(h.song, 3'000'000, sizeof(LargerEvent), &wide, &wideCount), RQV_OK);
    ASSERT_EQ(plainCount, wideCount);
    ASSERT_GT(plainCount, 4u);
    // The elements lie sizeof(LargerEvent) apart. Indexing wide itself would step by
    // sizeof(rqv_event) and read from the second event on at wrong places.
    const auto* larger_events = reinterpret_cast<const LargerEvent*>(wide);
    for (std::size_t i = 0; i < plainCount; ++i) {
        EXPECT_EQ(plain[i].struct_size, sizeof(rqv_event));
        EXPECT_EQ(larger_events[i].known.struct_size, sizeof(LargerEvent));
        EXPECT_EQ(larger_events[i].known.time_us, plain[i].time_us);
        EXPECT_EQ(larger_events[i].known.event_word, plain[i].event_word);
        // Unlike the tail of the caller's own rqv_info above, which is left alone, the tail of
        // each event lies in an array the library returns, and it has to read as zero.
        EXPECT_EQ(larger_events[i].newer, 0u);
    }
    // The arrays come from the library and go back through rqv_free.
    rqv_free(plain);
    rqv_free(wide);
    rqv_event* none = nullptr;
    std::size_t count = 0;
    // A size smaller than rqv_event is refused, and the output pointer keeps the null it had.
    EXPECT_EQ(rqv_get_events(h.song, 3'000'000, sizeof(rqv_event) - 8, &none, &count), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(none, nullptr);
}

// --- The last message --------------------------------------------------------

TEST(LibMessages, TellTheLastFailedCallAndStayThroughSuccesses) {
    Handle h(LoopingSong());
    // Before the first failure the message is an empty string, not null, and the same holds for a
    // null handle, so callers can print it without a check.
    EXPECT_STREQ(rqv_last_message(h.song), "");
    EXPECT_STREQ(rqv_last_message(nullptr), "");
    const struct {
        const char* call;
        // A read returns a count of frames, so its errors come back negated: the row for it
        // expects -RQV_ERROR_NOT_RENDERING, where the seek expects the plain code.
        int code;
        const char* message;  // a part of it
        // Lambdas without captures convert to this pointer, so each row carries its own call;
        // whatever a call needs besides the song has to be a local of the lambda.
        int (*run)(rqv_song*);
    } cases[] = {
        {"events for ever", RQV_ERROR_TOO_LONG, "loops for ever",
         [](rqv_song* s) {
             rqv_event* e = nullptr;
             std::size_t n = 0;
             return rqv_get_events(s, RQV_NO_LIMIT, sizeof(rqv_event), &e, &n);
         }},
        // Refused before anything is done: their own reasons.
        {"info NULL", RQV_ERROR_INVALID_ARGUMENT, "rqv_info", [](rqv_song* s) { return rqv_get_info(s, nullptr); }},
        {"events NULL", RQV_ERROR_INVALID_ARGUMENT, "pointer",
         [](rqv_song* s) {
             std::size_t n = 0;
             return rqv_get_events(s, 1000, sizeof(rqv_event), nullptr, &n);
         }},
        {"events' size", RQV_ERROR_INVALID_ARGUMENT, "size",
         [](rqv_song* s) {
             rqv_event* e = nullptr;
             std::size_t n = 0;
             return rqv_get_events(s, 1000, 4, &e, &n);
         }},
        {"text NULL", RQV_ERROR_INVALID_ARGUMENT, "pointer",
         [](rqv_song* s) { return rqv_get_events_text(s, 1000, nullptr, nullptr); }},
        {"export loops", RQV_ERROR_INVALID_ARGUMENT, "loops",
         [](rqv_song* s) {
             std::uint8_t* d = nullptr;
             std::size_t n = 0;
             return rqv_export_midi(s, 0, &d, &n);
         }},
        {"export NULL", RQV_ERROR_INVALID_ARGUMENT, "pointer",
         [](rqv_song* s) {
             std::size_t n = 0;
             return rqv_export_midi(s, 1, nullptr, &n);
         }},
        {"rate", RQV_ERROR_INVALID_ARGUMENT, "sample rate", [](rqv_song* s) { return rqv_set_sample_rate(s, 100); }},
        {"fade", RQV_ERROR_INVALID_ARGUMENT, "fade", [](rqv_song* s) { return rqv_set_fade(s, -1); }},
        {"threads", RQV_ERROR_INVALID_ARGUMENT, "threads", [](rqv_song* s) { return rqv_set_synth_threads(s, 999); }},
        {"memory font NULL", RQV_ERROR_INVALID_ARGUMENT, "bytes",
         [](rqv_song* s) { return rqv_set_sound_font_memory(s, nullptr, 5); }},
        {"memory font", RQV_ERROR_SYNTHESIZER, "SoundFont",
         [](rqv_song* s) { return rqv_set_sound_font_memory(s, "RIFF", 4); }},
        {"read", -RQV_ERROR_NOT_RENDERING, "not been started",
         [](rqv_song* s) { return static_cast<int>(rqv_render_read_float(s, nullptr, 0)); }},
        {"seek", RQV_ERROR_NOT_RENDERING, "not been started", [](rqv_song* s) { return rqv_render_seek(s, 5); }},
    };
    rqv_info info{};
    info.struct_size = sizeof info;
    for (const auto& c : cases) {
        // Another failure first, so that a call leaving the message as it
        // was would show that one's text.
        ASSERT_EQ(rqv_set_loops(h.song, 0), RQV_ERROR_INVALID_ARGUMENT);
        // Makes sure the earlier failure's text is really in place before the row's call has to
        // replace it.
        ASSERT_NE(std::string(rqv_last_message(h.song)).find("loops"), std::string::npos);
        EXPECT_EQ(c.run(h.song), c.code) << c.call;
        // Kept as a copy of the text, so the comparison after the two successful calls is with
        // what was said then and not with whatever the pointer leads to later.
        const std::string message = rqv_last_message(h.song);
        EXPECT_NE(message.find(c.message), std::string::npos) << c.call << ": " << message;
        // Successes keep it.
        ASSERT_EQ(rqv_get_info(h.song, &info), RQV_OK);
        ASSERT_EQ(rqv_set_gain(h.song, 0.3), RQV_OK);
        EXPECT_EQ(rqv_last_message(h.song), message) << c.call;
    }
}

// With no place for a handle there is nothing to pass to rqv_last_message, so the reason comes
// through the message argument, and the caller frees it.
TEST(LibMessages, OpeningWithoutAHandlePointerStillSaysWhy) {
    const std::vector<std::uint8_t> bytes = LoopingSong();
    char* message = nullptr;
    EXPECT_EQ(rqv_open_memory(bytes.data(), bytes.size(), nullptr, &message), RQV_ERROR_INVALID_ARGUMENT);
    ASSERT_NE(message, nullptr);
    EXPECT_NE(std::string(message).find("handle"), std::string::npos) << message;
    rqv_free(message);
    // Set back to null so that the pointer just freed cannot pass for a message of the next call.
    message = nullptr;
    EXPECT_EQ(rqv_open_file("x.rqv", nullptr, &message), RQV_ERROR_INVALID_ARGUMENT);
    ASSERT_NE(message, nullptr);
    // rfind with position 0 matches only at the very start, so this asks for a message that begins
    // with the path.
    EXPECT_EQ(std::string(message).rfind("x.rqv: ", 0), 0u) << message;
    rqv_free(message);
}

// --- Opening in place --------------------------------------------------------

// What a song opened where it lies answers: the same as its copy's.
TEST(LibInPlace, AnswersAsTheSongCopied) {
    // These bytes must outlive the song opened in place, which uses them where they lie; it is
    // closed below before the vector goes.
    const std::vector<std::uint8_t> bytes = LoopingSong();
    Handle copied(bytes);
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_memory_in_place(bytes.data(), bytes.size(), &song, nullptr), RQV_OK);
    rqv_info a{}, b{};
    a.struct_size = b.struct_size = sizeof a;
    ASSERT_EQ(rqv_get_info(copied.song, &a), RQV_OK);
    ASSERT_EQ(rqv_get_info(song, &b), RQV_OK);
    EXPECT_EQ(a.crc32, b.crc32);
    EXPECT_EQ(a.loop_length_us, b.loop_length_us);
    char* textA = nullptr;
    char* textB = nullptr;
    ASSERT_EQ(rqv_get_events_text(copied.song, 5'000'000, &textA, nullptr), RQV_OK);
    ASSERT_EQ(rqv_get_events_text(song, 5'000'000, &textB, nullptr), RQV_OK);
    EXPECT_STREQ(textA, textB);
    // Two empty texts would be equal as well, so the text must also have some length.
    EXPECT_GT(std::strlen(textB), 100u);
    rqv_free(textA);
    rqv_free(textB);
    rqv_close(song);
}

// A failed open leaves the caller's bytes to the caller, who frees them
// (under the sanitizers, a release of them by the library is a report).
TEST(LibInPlace, FailingLeavesTheBytesToTheCaller) {
    const std::vector<std::uint8_t> good = LoopingSong();
    // Three cuts of a good song: 4 bytes, 24 bytes, and everything but the last byte.
    for (const std::size_t keep : {std::size_t{4}, std::size_t{24}, good.size() - 1}) {
        // The block is allocated at exactly the cut size, so under a sanitizer a read past the end
        // shows up too.
        auto* bytes = static_cast<std::uint8_t*>(std::malloc(keep));
        ASSERT_NE(bytes, nullptr);
        std::memcpy(bytes, good.data(), keep);
        rqv_song* song = nullptr;
        char* message = nullptr;
        EXPECT_NE(rqv_open_memory_in_place(bytes, keep, &song, &message), RQV_OK) << keep << " bytes";
        EXPECT_EQ(song, nullptr);
        EXPECT_NE(message, nullptr);
        rqv_free(message);
        std::free(bytes);
    }
    rqv_song* song = nullptr;
    // A null pointer with a length is refused as an argument error, with the handle left null.
    EXPECT_EQ(rqv_open_memory_in_place(nullptr, 10, &song, nullptr), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(song, nullptr);
}

// --- The handle's log ----------------------------------------------------------

struct LogLines {
    std::vector<std::pair<int, std::string>> lines;
};

// The user pointer is the LogLines given to rqv_set_log_callback. The text is copied into a
// string, so the line can be compared after the callback has returned.
void KeepLine(void* user, int level, const char* text) {
    static_cast<LogLines*>(user)->lines.emplace_back(level, text);
}

TEST(LibLog, ReportsEachFailureToTheHandlesCallback) {
    Handle h(LoopingSong());
    LogLines log;
    ASSERT_EQ(rqv_set_log_callback(h.song, KeepLine, &log), RQV_OK);
    // 5000 loops are refused and give one line; the 2 loops that follow succeed and must add none,
    // hence the count of exactly one.
    EXPECT_EQ(rqv_set_loops(h.song, 5000), RQV_ERROR_INVALID_ARGUMENT);
    ASSERT_EQ(rqv_set_loops(h.song, 2), RQV_OK);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0].first, RQV_LOG_ERROR);
    EXPECT_EQ(log.lines[0].second, rqv_last_message(h.song));
    // A null callback turns the log off: the next failure still returns its code, but the count of
    // lines stays at one.
    ASSERT_EQ(rqv_set_log_callback(h.song, nullptr, nullptr), RQV_OK);
    EXPECT_EQ(rqv_set_loops(h.song, 0), RQV_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(rqv_set_log_callback(nullptr, KeepLine, &log), RQV_ERROR_INVALID_ARGUMENT);
}

#if RQV_LIB_RENDERS

// A skip in SetUp keeps the test's body from running, so the bodies can take the font for granted.
class LibRenderingApi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(SOUND_FONT)) GTEST_SKIP() << "no " << SOUND_FONT;
    }
};

// Counts are in frames, and a frame is two samples, left and right: a read that returns 100 frames
// leaves 200 floats. An error is negative and is turned into an empty result, as a cast of it to
// an unsigned size would ask for a huge vector.
std::vector<float> ReadFrames(rqv_song* song, std::size_t frames) {
    std::vector<float> samples(frames * 2);
    const std::int64_t got = rqv_render_read_float(song, samples.data(), frames);
    EXPECT_GE(got, 0) << rqv_last_message(song);
    samples.resize(static_cast<std::size_t>(got > 0 ? got : 0) * 2);
    return samples;
}

// A short read does not end the loop, only an empty one does, whether from the song's end or from
// an error that ReadFrames has recorded. The rendering must therefore be one that ends.
std::vector<float> RenderAll(rqv_song* song) {
    std::vector<float> all;
    for (;;) {
        const std::vector<float> piece = ReadFrames(song, 4096);
        if (piece.empty()) return all;
        all.insert(all.end(), piece.begin(), piece.end());
    }
}

// Renders a whole song on a fresh handle. One loop and a fade of half a second make the rendering
// finite, which RenderAll needs; choose sets the font, and any other setting under test, before
// the start.
std::vector<float> RenderWith(const std::vector<std::uint8_t>& bytes, int (*choose)(rqv_song*)) {
    Handle h(bytes);
    EXPECT_EQ(rqv_set_loops(h.song, 1), RQV_OK);
    EXPECT_EQ(rqv_set_fade(h.song, 0.5), RQV_OK);
    EXPECT_EQ(choose(h.song), RQV_OK) << rqv_last_message(h.song);
    EXPECT_EQ(rqv_render_start(h.song), RQV_OK) << rqv_last_message(h.song);
    return RenderAll(h.song);
}

int ChoosePath(rqv_song* song) { return rqv_set_sound_font(song, SOUND_FONT); }

std::vector<std::uint8_t> FontBytes() {
    std::ifstream in(SOUND_FONT, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int ChooseMemory(rqv_song* song) {
    const std::vector<std::uint8_t> font = FontBytes();
    // The bytes are gone before the rendering starts.
    return rqv_set_sound_font_memory(song, font.data(), font.size());
}

// Sum of squares over samples, not frames, from the first index up to but not including the
// second. The range is cut at the end of the data, so a rendering that is too short gives a
// smaller sum and no read beyond it.
double Energy(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to && i < samples.size(); ++i) sum += static_cast<double>(samples[i]) * samples[i];
    return sum;
}

TEST_F(LibRenderingApi, AFontFromMemoryRendersAsFromItsFile) {
    const std::vector<std::uint8_t> song = LoopingSong();
    const std::vector<float> fromFile = RenderWith(song, ChoosePath);
    // Silence would equal silence, so the reference must contain sound before the equality below
    // means anything.
    ASSERT_GT(Energy(fromFile, 0, fromFile.size()), 0.0);
    EXPECT_TRUE(RenderWith(song, ChooseMemory) == fromFile);

    // Bytes that are not a font are refused; the font set before stays.
    Handle h(song);
    ASSERT_EQ(ChoosePath(h.song), RQV_OK);
    const std::vector<std::uint8_t> notAFont(64, 7);
    EXPECT_EQ(rqv_set_sound_font_memory(h.song, notAFont.data(), notAFont.size()), RQV_ERROR_SYNTHESIZER);
    EXPECT_NE(std::string(rqv_last_message(h.song)).find("SoundFont"), std::string::npos);
    // A RIFF file of another kind gets as far as FluidSynth, which refuses it.
    std::vector<std::uint8_t> truncated = FontBytes();
    // The first 4096 bytes keep the font's header, whose stated size now exceeds the data.
    truncated.resize(4096);
    ASSERT_EQ(rqv_set_sound_font_memory(h.song, truncated.data(), truncated.size()), RQV_ERROR_SYNTHESIZER)
        << "its RIFF size says more than there is";
    // Same loops and fade as in RenderWith; otherwise the samples could not be compared with the
    // reference. Equality shows that the two refused fonts left the first one in use.
    ASSERT_EQ(rqv_set_loops(h.song, 1), RQV_OK);
    ASSERT_EQ(rqv_set_fade(h.song, 0.5), RQV_OK);
    ASSERT_EQ(rqv_render_start(h.song), RQV_OK) << rqv_last_message(h.song);
    EXPECT_TRUE(RenderAll(h.song) == fromFile);
}

TEST_F(LibRenderingApi, MoreSynthesizerThreadsRenderTheSameSamples) {
    const std::vector<std::uint8_t> song = LoopingSong();
    const std::vector<float> one = RenderWith(song, ChoosePath);
    // The unary plus turns each lambda into a plain function pointer, so that both entries of the
    // list have one type. The | runs both calls and folds their codes into the single one
    // RenderWith checks.
    for (int (*choose)(rqv_song*) : {+[](rqv_song* s) { return ChoosePath(s) | rqv_set_synth_threads(s, 4); },
                                     +[](rqv_song* s) { return ChoosePath(s) | rqv_set_synth_threads(s, 0); }}) {
        EXPECT_TRUE(RenderWith(song, choose) == one);
    }
}

TEST_F(LibRenderingApi, TheGainActsAtTheNextRead) {
    const std::vector<std::uint8_t> song = LoopingSong();
    // The same song at the gain a new handle has, the measure for both the part before the change
    // and the part after it.
    const std::vector<float> steady = RenderWith(song, ChoosePath);
    Handle h(song);
    ASSERT_EQ(ChoosePath(h.song), RQV_OK);
    ASSERT_EQ(rqv_set_loops(h.song, 1), RQV_OK);
    ASSERT_EQ(rqv_set_fade(h.song, 0.5), RQV_OK);
    ASSERT_EQ(rqv_render_start(h.song), RQV_OK);
    constexpr std::size_t BEFORE = 22050;  // the intro's note sounds
    std::vector<float> changed = ReadFrames(h.song, BEFORE);
    ASSERT_EQ(rqv_set_gain(h.song, 0.4), RQV_OK);
    EXPECT_EQ(rqv_get_gain(h.song), 0.4);
    const std::vector<float> after = ReadFrames(h.song, 2048);
    ASSERT_EQ(after.size(), 2048u * 2);
    // What was read before the change must be the steady rendering's beginning, sample for sample;
    // this also shows that the two are aligned for the ratio below.
    EXPECT_TRUE(std::equal(changed.begin(), changed.end(), steady.begin()));
    // Twice the gain: four times the energy, from the first frame read.
    const double ratio = Energy(after, 0, 512) / Energy(steady, 2 * BEFORE, 2 * BEFORE + 512);
    // Energy grows with the square of the gain, (0.4 / 0.2)² = 4; the bounds leave room on both
    // sides of it.
    EXPECT_GT(ratio, 3.0);
    EXPECT_LT(ratio, 5.0);
}

// One song on 16 handles at once, each on a thread of its own, with the
// font from its file and from memory: each renders what one alone does.
TEST_F(LibRenderingApi, SixteenHandlesOnThreadsRenderAsOneAlone) {
    const std::vector<std::uint8_t> song = LoopingSong();
    const std::vector<float> alone = RenderWith(song, ChoosePath);
    constexpr int HANDLES = 16;
    // Sized before the threads start and never resized while they run: each thread writes only its
    // own element, so no lock is needed.
    std::vector<std::vector<float>> got(HANDLES);
    std::vector<std::thread> threads;
    for (int i = 0; i < HANDLES; ++i) {
        // The index is captured by value because the loop changes it while the threads run. Even
        // handles load the font from its file and odd ones from memory, eight of each.
        threads.emplace_back(
            [&, i] { got[static_cast<std::size_t>(i)] = RenderWith(song, i % 2 ? ChooseMemory : ChoosePath); });
    }
    // All threads are joined before the results are read; the comparison runs on the test's own
    // thread.
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < HANDLES; ++i) EXPECT_TRUE(got[static_cast<std::size_t>(i)] == alone) << "handle " << i;
}

// librqv leaves FluidSynth's log to the host: a handler the host set
// before the first rendering still gets FluidSynth's messages after it.
struct HostLog {
    int messages = 0;
};

// Has the signature FluidSynth asks of a log function; data is the pointer given when the handler
// was set, here the test's HostLog.
void CountHostMessage(int, const char*, void* data) { ++static_cast<HostLog*>(data)->messages; }

TEST_F(LibRenderingApi, TheHostsFluidSynthLogStaysTheHosts) {
    HostLog host;
    // FluidSynth keeps one handler for each level, for the whole process, so each level is set
    // separately.
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) {
        fluid_set_log_function(level, CountHostMessage, &host);
    }
    Handle h(LoopingSong());
    LogLines log;
    ASSERT_EQ(rqv_set_log_callback(h.song, KeepLine, &log), RQV_OK);
    ASSERT_EQ(ChoosePath(h.song), RQV_OK);
    ASSERT_EQ(rqv_render_start(h.song), RQV_OK);
    (void)ReadFrames(h.song, 4096);
    ASSERT_FALSE(log.lines.empty());
    // The handle's own log must end with an information line naming the font, apart from what the
    // host's handler receives.
    EXPECT_EQ(log.lines.back().first, RQV_LOG_INFO);
    EXPECT_NE(log.lines.back().second.find(SOUND_FONT), std::string::npos);

    // The host's own synthesizer fails to load a font: FluidSynth tells
    // the host's handler.
    const int before = host.messages;
    fluid_settings_t* settings = new_fluid_settings();
    fluid_synth_t* synth = new_fluid_synth(settings);
    EXPECT_EQ(fluid_synth_sfload(synth, "/nonexistent/font.sf2", 1), FLUID_FAILED);
    // The synthesizer goes first, since it uses the settings it was made from.
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
    EXPECT_GT(host.messages, before);
    // The handlers point to a local of this test, so FluidSynth's default function is put back
    // before that local goes; later tests in the process would otherwise log into a dead object.
    for (int level : {FLUID_PANIC, FLUID_ERR, FLUID_WARN, FLUID_INFO, FLUID_DBG}) {
        fluid_set_log_function(level, fluid_default_log_function, nullptr);
    }
}

#endif  // RQV_LIB_RENDERS

}  // namespace
