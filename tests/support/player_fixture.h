/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "platform/simulated/simulated_midi.h"
#include "playback/player.h"
#include "support/fake_services.h"

#include <gtest/gtest.h>

// A player on the simulated device (and its virtual clock), started for
// each test and shut down after it, with every fake service put back. No
// test may stop or close the device's stream from its callback thread.
class SimulatedPlayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimulatedMidiInstall();
        SimulatedMidiReset();
        ASSERT_EQ(PlayerInit(), RESULT_OK);
    }
    void TearDown() override {
        // Nothing may stay held, or the shutdown would wait for it.
        SimulatedMidiHoldSleeps(false);
        SimulatedMidiPauseRefills(false);
        PlayerShutdown();
        EXPECT_EQ(SimulatedMidiStats().callsFromCallback, 0)
            << "the device's stream was stopped or closed from its own callback thread";
        FakeHeap::Uninstall();
        ShortReadFiles::Uninstall();
        CountingFiles::Uninstall();
        SimulatedMidiUninstall();
    }
};
