/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "cli/options.h"

#include <optional>

// The user's settings file (rqv.conf, shared with the players' plugins):
// what it sets stands for the options the command line leaves out.

// Reads the file once and fills in the options it may: the sound font for
// every form; the loops, fade and gain of a render; the loops and fade of
// live play. A line it refuses is said on standard error, and skipped.
void ApplySettingsFile(Options* options);

// The file's gain, for the synthesizer where no --gain is given: live
// play takes a gain only when it plays to the synthesizer.
std::optional<double> SettingsFileGain();
