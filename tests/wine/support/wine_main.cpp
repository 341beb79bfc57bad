// SPDX-License-Identifier: BSD-3-Clause
#include "midi_log.h"

#include <gtest/gtest.h>

// The driver reads its log path at its first message, so it is set before
// any test touches the MIDI functions.
int main(int argc, char** argv) {
    UseFreshMidiLog();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
