#pragma once

#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>

// A player on the simulated device (and its virtual clock), started for
// each test and shut down after it, with every fake service put back.
class SimulatedPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatedMidiInstall();
        SimulatedMidiReset();
        ASSERT_EQ(PlayerInit(), RESULT_OK);
    }
    void TearDown() override {
        PlayerShutdown();
        FakeHeap::Uninstall();
        ShortReadFiles::Uninstall();
        SimulatedMidiUninstall();
    }
};
