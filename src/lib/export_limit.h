/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>

// The most bytes rqv_export_midi writes, headers included:
// MIDI_FILE_MAX_BYTES, smaller only in the tests that hold it exact.
// Any thread.
void SetMidiExportLimit(std::uint64_t bytes);
