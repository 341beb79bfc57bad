#pragma once

#include "base/stream_events.h"
#include "playback/player.h"
#include "song/song.h"

#include <cstdint>

// A block's records as the packer reads them, for every walk that must
// agree with it: a record or its parameters cut short by the block's end
// end the block; a record held back (its event word ends in 0xFF) or too
// long for any buffer is not written, and its ticks go to the next record
// that is.
struct PackedRecord {
    std::uint32_t deltaTicks;
    std::uint32_t eventWord;
    const std::uint8_t* parameters;  // a long event's padded bytes, else null
    std::uint32_t size;              // the record and its padded parameters
    bool written;
};

// Calls `visit(const PackedRecord&)` for each record of the block that
// begins at `block` (its BlockHeader), in order.
template <typename Visit>
void ForEachPackedRecord(const std::uint8_t* block, Visit visit) {
    const std::uint32_t length = ReadLe32(block + BLOCK_HEADER_EVENT_LENGTH);
    const std::uint8_t* events = block + BLOCK_HEADER_SIZE;
    std::uint32_t offset = 0;
    while (length - offset >= STREAM_EVENT_SIZE) {
        const std::uint8_t* at = events + offset;
        const std::uint32_t eventWord = ReadLe32(at + STREAM_EVENT_WORD);
        const std::uint32_t params = RecordParameterBytes(eventWord);
        if (params > length - offset - STREAM_EVENT_SIZE) return;
        const std::uint32_t size = STREAM_EVENT_SIZE + params;
        const bool written = (eventWord & 0xFFu) != 0xFFu && size <= playerState.bufferSize;
        visit(PackedRecord{ReadLe32(at + STREAM_EVENT_DELTA), eventWord, params ? at + STREAM_EVENT_SIZE : nullptr,
                           size, written});
        offset += size;
    }
}
