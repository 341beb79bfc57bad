// SPDX-License-Identifier: BSD-3-Clause
#include "platform/midi_output.h"
#include "platform/midi_stream.h"
#include "platform/posix/live_outputs.h"
#if RQV_WITH_ALSA
#include "platform/posix/alsa_port.h"
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Drives the platform's MIDI stream service over the list of live output drivers, which the
// fixture installs before a test and takes away after it. Device ids run on from one driver to the
// next: the synthesizer, where it is compiled in, takes id 0, and the ALSA sequencer's ports
// follow. synthDevices is therefore also the id of the first port. The tests cover names, refused
// ids and handles, and one buffer's way out to a port and back.
constexpr std::uint32_t synthDevices = RQV_WITH_FLUIDSYNTH ? 1 : 0;

class LinuxMidiDevices : public ::testing::Test {
protected:
    void SetUp() override {
        std::size_t count = 0;
        const MidiOutputDriver* const* drivers = LiveOutputDrivers(&count);
        SetMidiOutputDrivers(drivers, count);
    }
    void TearDown() override { SetMidiOutputDrivers(nullptr, 0); }
};

#if RQV_WITH_FLUIDSYNTH
TEST_F(LinuxMidiDevices, TheSynthesizerComesFirstAndNamesFitTheSystemsRecord) {
    const MidiStreamService& service = PlatformMidiStreamService();
    std::uint32_t count = service.deviceCount();
    ASSERT_GE(count, 1u);
    char name[MIDI_DEVICE_NAME_SIZE];
    ASSERT_EQ(service.deviceName(0, name), 0u);
    EXPECT_STREQ(name, "FluidSynth");
    for (std::uint32_t id = 1; id < count; ++id) {
        // A non-zero fill, so that strlen finds its end where deviceName wrote one: a zero left by
        // the name before cannot pass for a terminator.
        std::memset(name, 'x', sizeof name);
        ASSERT_EQ(service.deviceName(id, name), 0u) << id;
        EXPECT_LT(std::strlen(name), MIDI_DEVICE_NAME_SIZE) << id;
    }
    // Ids end at count - 1, so count is the lowest unknown one. The marker text shows that a
    // refusal leaves the caller's buffer as it was.
    std::strcpy(name, "unchanged");
    EXPECT_NE(service.deviceName(count, name), 0u);
    EXPECT_STREQ(name, "unchanged");
}
#endif

TEST_F(LinuxMidiDevices, AnUnknownDeviceOrHandleIsRefused) {
    const MidiStreamService& service = PlatformMidiStreamService();
    MidiStream stream = nullptr;
    std::uint32_t id = service.deviceCount();
    EXPECT_EQ(service.open(
                  &stream, &id, [](MidiStream, std::uint32_t, std::uintptr_t, std::uintptr_t, std::uintptr_t) {}, 0),
              2u);
    // A pointer that is not null yet came from no open call: the service has to look the handle
    // up, not just test it for null.
    int notAStream = 0;
    EXPECT_EQ(service.restart(&notAStream), 5u);
    EXPECT_EQ(service.close(&notAStream), 5u);
}

#if RQV_WITH_ALSA
bool SequencerOpens() {
    // Opened and closed at once, to ask whether this process may use the sequencer; without it the
    // test skips instead of failing.
    int fd = ::open("/dev/snd/seq", O_RDWR);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// The callback captures nothing, so it counts here; atomic, so that it may run on another thread
// than the polling loop.
std::atomic<int> alsaDone{0};

using AlsaSequencer = LinuxMidiDevices;

TEST_F(AlsaSequencer, PlaysABufferToEachPortAndStops) {
    if (!SequencerOpens()) GTEST_SKIP() << "no ALSA sequencer here (/dev/snd/seq cannot be opened)";
    const MidiStreamService& service = PlatformMidiStreamService();
    std::uint32_t ports = alsaPortDriver.count();
    if (ports == 0) GTEST_SKIP() << "the ALSA sequencer has no writable port (load snd-seq-dummy for one)";
    EXPECT_EQ(service.deviceCount(), synthDevices + ports);
    for (std::uint32_t id = synthDevices; id < synthDevices + ports; ++id) {
        alsaDone.store(0);
        MidiStream stream = nullptr;
        std::uint32_t device = id;
        auto callback = [](MidiStream, std::uint32_t message, std::uintptr_t, std::uintptr_t, std::uintptr_t) {
            if (message == MOM_DONE) alsaDone.fetch_add(1);
        };
        ASSERT_EQ(service.open(&stream, &device, callback, 0), 0u) << id;
        // A note on and off, one tick apart.
        std::uint8_t bytes[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0x3C, 0x40, 0,
                                  1, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x3C, 0x00, 0};
        MidiHeader header{};
        header.lpData = reinterpret_cast<char*>(bytes);
        header.dwBufferLength = header.dwBytesRecorded = sizeof bytes;
        // The time division is set and the buffer prepared and queued before restart lets the
        // stream's time run.
        ASSERT_EQ(service.setTimeDivision(stream, 96), 0u);
        ASSERT_EQ(service.prepareHeader(stream, &header), 0u);
        ASSERT_EQ(service.queue(stream, &header), 0u);
        ASSERT_EQ(service.restart(stream), 0u);
        // Up to 5000 sleeps of 1 ms: a buffer that never comes back fails the check after some
        // five seconds instead of hanging the test.
        for (int i = 0; i < 5000 && alsaDone.load() == 0; ++i) usleep(1000);
        EXPECT_EQ(alsaDone.load(), 1) << "the buffer came back";
        EXPECT_EQ(service.stop(stream), 0u);
        EXPECT_EQ(service.unprepareHeader(stream, &header), 0u);
        EXPECT_EQ(service.close(stream), 0u);
    }
}
#endif

}  // namespace
