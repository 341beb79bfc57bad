/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The keys of live play, decoded from what a terminal sends.
enum class Key {
    PlayPause,
    Restart,
    Next,
    Previous,
    VolumeUp,
    VolumeDown,
    SeekBack,
    SeekForward,
    // Shift with the cursor keys, or , and .: the short seeks.
    SeekBackShort,
    SeekForwardShort,
    // The key help on the screen (h or ?); any key closes it.
    Help,
    // A fade-out from here, and then the next song.
    FadeToNext,
    // A looping song for ever, or the loop count again.
    ToggleEndless,
    // Back to where the loop begins.
    LoopStart,
    Quit
};

// Bytes of an escape sequence that has not arrived whole yet.
struct KeyDecoder {
    std::string pending;
};

// Appends the keys in `bytes` to `keys`; other bytes and sequences are
// passed over.
void DecodeKeys(KeyDecoder* decoder, const char* bytes, std::size_t size, std::vector<Key>* keys);
