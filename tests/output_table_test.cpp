// SPDX-License-Identifier: BSD-3-Clause
// The Linux stream service's devices: the drivers' devices numbered one
// after another, each stream an engine on its driver's output.
#include "platform/midi_output.h"
#include "platform/midi_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the platform's stream service against two in-memory drivers that record what reaches them.
// The fixture installs both before each test. A test then opens a stream by device id, queues raw
// event bytes, restarts the stream and polls until it has played, before comparing the records in
// the fakes. The last test needs no driver: it checks the output volume setting and its scaling
// arithmetic.
struct FakeDriver {
    std::vector<std::string> names;
    std::uint32_t refuseWith = MMSYSERR_NOERROR;
    std::vector<std::uint32_t> opened;  // indexes within the driver
    std::vector<std::uint32_t> messages;
    std::vector<double> levels;
    int released = 0;
};

FakeDriver fakes[2];
FakeDriver& first = fakes[0];
FakeDriver& second = fakes[1];

// Driver callbacks are plain function pointers, so each fake needs functions of its own. N selects
// the fake at compile time, which works because the array has static storage and its elements'
// addresses are constants.
template <int N>
struct Driver {
    static constexpr FakeDriver* D = &fakes[N];
    static std::uint32_t Count() { return static_cast<std::uint32_t>(D->names.size()); }
    static bool Name(std::uint32_t index, char* name) {
        if (index >= D->names.size()) return false;
        std::strncpy(name, D->names[index].c_str(), MIDI_DEVICE_NAME_SIZE - 1);
        return true;
    }
    static void Short(void*, std::uint32_t message) { D->messages.push_back(message); }
    static void Level(void*, double gain, std::uint64_t) { D->levels.push_back(gain); }
    static void Release(void*) { ++D->released; }
    static std::uint32_t Open(std::uint32_t index, MidiOutput* output) {
        if (D->refuseWith != MMSYSERR_NOERROR) {
            // The reason is stored before the error code is returned, so the caller can read it
            // after a failed open.
            SetMidiOutputError(("refused " + D->names[index]).c_str());
            return D->refuseWith;
        }
        D->opened.push_back(index);
        *output = LiveMidiOutput({D, Short, nullptr, nullptr, nullptr, nullptr, Level}, Release);
        return MMSYSERR_NOERROR;
    }
    static constexpr MidiOutputDriver table{"fake", Count, Name, Open};
};

// The order here decides the ids: the first driver's one device is 0, the second driver's two are
// 1 and 2.
const MidiOutputDriver* const drivers[] = {&Driver<0>::table, &Driver<1>::table};

// Atomic because the callback can run on another thread while the test polls the count.
std::atomic<int> done{0};
void Callback(MidiStream, std::uint32_t message, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
    if (message == MOM_DONE) done.fetch_add(1);
}

class OutputTable : public ::testing::Test {
protected:
    void SetUp() override {
        // The fakes are globals that outlive a test, so every field is replaced. The values follow
        // the declaration order of the struct's fields.
        first = {{"Alpha"}, MMSYSERR_NOERROR, {}, {}, {}, 0};
        second = {{"Beta", "Gamma"}, MMSYSERR_NOERROR, {}, {}, {}, 0};
        SetMidiOutputDrivers(drivers, 2);
        done.store(0);
    }
    void TearDown() override {
        // The fade and the driver table are not tied to a stream, so they are undone here to keep
        // them out of the next test.
        ClearMidiOutputFade();
        SetMidiOutputDrivers(nullptr, 0);
    }
};

TEST_F(OutputTable, NumbersTheDriversDevicesInOrder) {
    const MidiStreamService& service = PlatformMidiStreamService();
    ASSERT_EQ(service.deviceCount(), 3u);
    const char* expected[] = {"Alpha", "Beta", "Gamma"};
    for (std::uint32_t id = 0; id < 3; ++id) {
        char name[MIDI_DEVICE_NAME_SIZE] = "";
        ASSERT_EQ(service.deviceName(id, name), 0u);
        EXPECT_STREQ(name, expected[id]);
    }
    // Id 3 is one past the last device. The text already in the buffer shows that a refused lookup
    // leaves it untouched.
    char name[MIDI_DEVICE_NAME_SIZE] = "kept";
    EXPECT_EQ(service.deviceName(3, name), MMSYSERR_BADDEVICEID);
    EXPECT_STREQ(name, "kept");

    SetMidiOutputDrivers(nullptr, 0);
    EXPECT_EQ(service.deviceCount(), 0u);
}

TEST_F(OutputTable, OpensTheDeviceOfItsDriverAndTheMapperIsDeviceZero) {
    const MidiStreamService& service = PlatformMidiStreamService();
    // Id 2 lies past the first driver's single device, so it becomes index 1 in the second. The
    // mapper must land on index 0 of the first.
    for (std::uint32_t id : {2u, MIDI_MAPPER}) {
        MidiStream stream = nullptr;
        std::uint32_t device = id;
        ASSERT_EQ(service.open(&stream, &device, Callback, 0), MMSYSERR_NOERROR);
        // A note on, played at once on the system's clock.
        std::uint8_t bytes[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0x3C, 0x40, 0};
        MidiHeader header{};
        header.lpData = reinterpret_cast<char*>(bytes);
        header.dwBufferLength = header.dwBytesRecorded = sizeof bytes;
        ASSERT_EQ(service.prepareHeader(stream, &header), 0u);
        ASSERT_EQ(service.queue(stream, &header), 0u);
        ASSERT_EQ(service.restart(stream), 0u);
        // Gives up after 5000 sleeps of at least 1 ms, so a stream that never finishes fails the
        // test instead of hanging it.
        for (int i = 0; i < 5000 && done.load() == 0; ++i) std::this_thread::sleep_for(1ms);
        // The exchange also zeroes the count for the next round of the loop.
        ASSERT_EQ(done.exchange(0), 1);
        EXPECT_EQ(service.stop(stream), 0u);
        EXPECT_EQ(service.unprepareHeader(stream, &header), 0u);
        EXPECT_EQ(service.close(stream), 0u);
        EXPECT_EQ(service.close(stream), MMSYSERR_INVALHANDLE) << "a closed stream is no handle";
    }
    EXPECT_EQ(second.opened, (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(first.opened, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(first.released + second.released, 2) << "each output released once its stream closed";
    ASSERT_FALSE(second.messages.empty());
    // The bytes 90 3C 40 00 read as a little-endian word give 0x00403C90, with the status in the
    // lowest byte.
    EXPECT_EQ(second.messages.front(), 0x403C90u);
}

TEST_F(OutputTable, AFadeSetBeforeTheOpenEndsTheStreamInSilence) {
    const MidiStreamService& service = PlatformMidiStreamService();
    SetMidiOutputFade(0, 30'000);
    MidiStream stream = nullptr;
    std::uint32_t device = 0;
    ASSERT_EQ(service.open(&stream, &device, Callback, 0), MMSYSERR_NOERROR);
    // A note at once, one 10^7 ticks later: the fade is over long before.
    std::uint8_t bytes[24] = {0,    0,    0,    0, 0, 0, 0, 0, 0x90, 0x3C, 0x40, 0,
                              0x80, 0x96, 0x98, 0, 0, 0, 0, 0, 0x90, 0x3D, 0x40, 0};
    MidiHeader header{};
    header.lpData = reinterpret_cast<char*>(bytes);
    header.dwBufferLength = header.dwBytesRecorded = sizeof bytes;
    // With 1000 ticks to a quarter note of 500,000 us, MIDI's default tempo, a tick is 500 us and
    // the second note lies 5000 s away.
    ASSERT_EQ(service.setTimeDivision(stream, 1000), 0u);
    ASSERT_EQ(service.prepareHeader(stream, &header), 0u);
    ASSERT_EQ(service.queue(stream, &header), 0u);
    ASSERT_EQ(service.restart(stream), 0u);
    for (int i = 0; i < 5000 && !MidiOutputHolds(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(MidiOutputHolds());
    EXPECT_EQ(service.stop(stream), 0u);
    EXPECT_EQ(service.unprepareHeader(stream, &header), 0u);
    EXPECT_EQ(service.close(stream), 0u);
    EXPECT_FALSE(MidiOutputHolds()) << "no stream, nothing holds";
    // Only the ends of the fade are fixed, full level first and silence last; the steps between
    // are left open.
    ASSERT_GE(first.levels.size(), 2u);
    EXPECT_EQ(first.levels.front(), 1.0);
    EXPECT_EQ(first.levels.back(), 0.0);
    ASSERT_FALSE(first.messages.empty());
    EXPECT_EQ(first.messages.front(), 0x403C90u);
    for (std::uint32_t m : first.messages) EXPECT_NE(m, 0x403D90u) << "the note after the fade's end is not played";
}

TEST_F(OutputTable, ARefusalKeepsTheOutputsReason) {
    second.refuseWith = MMSYSERR_ALLOCATED;
    const MidiStreamService& service = PlatformMidiStreamService();
    MidiStream stream = nullptr;
    std::uint32_t device = 1;
    EXPECT_EQ(service.open(&stream, &device, Callback, 0), MMSYSERR_ALLOCATED);
    EXPECT_EQ(MidiOutputLastError(), "refused Beta");
    // The second driver still refuses, but device 0 belongs to the first, so this open succeeds.
    device = 0;
    ASSERT_EQ(service.open(&stream, &device, Callback, 0), MMSYSERR_NOERROR);
    EXPECT_EQ(MidiOutputLastError(), "") << "a later open forgets it";
    EXPECT_EQ(service.close(stream), 0u);
    device = 3;
    EXPECT_EQ(service.open(&stream, &device, Callback, 0), MMSYSERR_BADDEVICEID);
}

}  // namespace

namespace {

TEST(OutputVolume, IsKeptWithinItsRangeAndScalesChannelVolumes) {
    SetMidiOutputVolume(MIDI_OUTPUT_VOLUME_MAX + 50);
    EXPECT_EQ(MidiOutputVolume(), MIDI_OUTPUT_VOLUME_MAX);
    SetMidiOutputVolume(100);
    EXPECT_EQ(MidiOutputVolume(), 100u);
    // (song's value, percent, sent)
    const std::uint32_t cases[][3] = {{100, 100, 100}, {127, 100, 127}, {100, 50, 50},  {101, 50, 51},
                                      {100, 0, 0},     {100, 150, 127}, {80, 150, 120}, {0, 200, 0}};
    // Halves round up: 101 at 50% is 50.5 and gives 51. Results stop at 127, the largest 7-bit
    // controller value, so 100 at 150% gives 127 and not 150.
    for (const auto& c : cases) EXPECT_EQ(ScaleChannelVolume(c[0], c[1]), c[2]) << c[0] << " at " << c[1] << "%";
}

}  // namespace
