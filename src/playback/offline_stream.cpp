// SPDX-License-Identifier: BSD-3-Clause
#include "playback/offline_stream.h"

#include "playback/packer.h"
#include "playback/seek.h"

// Walks a song by packing it into the player's buffer and reading that back one record per call. A
// start readies the player, and for a seek its plan; each next call refills the buffer once it is
// used up, then moves the time on. Ending marks the walk ended, and since a start ends the old
// walk first and clears the mark last, a failed start yields no events.
ResultCode StartOfflineStream(OfflineStream& s, SongImage& song, bool seek, std::uint64_t targetUs) {
    EndOfflineStream(s);
    if (ResultCode r = OfflinePlayerInit(s.player, song); r != RESULT_OK) return r;
    // The stream's own check of the time division, as the device makes it.
    if (song.timebase == 0 || song.timebase > 0x7FFF) return RESULT_DEVICE_ERROR;
    s.serial = 0;
    if (seek) {
        // A serial of its own, as the player's next playback gets.
        std::uint32_t serial = s.player.serial.load() + 1;
        // 0 stands for no seek, so a serial that wraps to 0 becomes 1.
        s.serial = serial == 0 ? 1 : serial;
        s.player.serial.store(s.serial);
        if (!PrepareSeek(s.player, targetUs, s.serial)) return RESULT_OUT_OF_MEMORY;
    }
    s.player.cursorBlock = 0;
    s.player.cursorOffset = 0;
    s.player.cursorCarry = 0;
    s.count = 0;
    s.position = 0;
    s.time = {0, 0};
    s.tempo = PLAYER_TEMPO;
    s.division = song.timebase;
    ClearSoundingNotes(&s.sounding);
    s.ended = false;
    return RESULT_OK;
}

void EndOfflineStream(OfflineStream& s) {
    // The serial is set before the plan is prepared, so a failed preparation is cancelled here
    // too.
    if (s.serial) CancelSeek(s.player);
    s.serial = 0;
    s.ended = true;
    s.count = 0;
    OfflinePlayerRelease(s.player);
}

bool NextOfflineEvent(OfflineStream& s, PlayedEvent* event) {
    while (!s.ended) {
        std::uint8_t* buffer = s.player.bufferMemory;
        if (s.position >= s.count) {
            // Asked anew at each refill, so the walk passes to plain filling once the plan no
            // longer applies.
            s.count = SeekAppliesTo(s.player, s.serial) ? FillSeekingBuffer(s.player, buffer)
                                                        : FillStreamBuffer(s.player, buffer);
            s.position = 0;
            if (s.count == 0) {
                s.ended = true;
                break;
            }
        }
        MidiHeader header{};
        header.lpData = reinterpret_cast<char*>(buffer);
        header.dwBytesRecorded = s.count;
        StreamRecord record{};
        if (ReadStreamRecord(header, s.position, &record) != StreamRecordStatus::Record) {
            // As on the device: the rest of a buffer cut short is not played.
            s.position = s.count;
            continue;
        }
        // Uses the tempo before this record's own change. At tempo 500000 and division 480, one
        // tick adds 1041 us with remainder 320, and a second reaches 2083 with 160.
        s.time = StreamTimeAfter(s.time, record.deltaTicks, s.tempo, s.division);
        s.position += record.size;
        if (EventType(record.eventWord) == MEVT_TEMPO) s.tempo = EventParameter(record.eventWord);
        *event = {s.time.us, record.deltaTicks, record.eventWord, record.parameters, record.parameterBytes};
        return true;
    }
    return false;
}
