/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>

// Stream events as the system's MIDI stream takes them, and the byte order
// every file and buffer of the program uses. Both the song format and the
// stream devices build on this; it includes nothing of either.

// Little-endian 32-bit fields, read and written byte by byte so that
// neither alignment nor the host's byte order matters.
inline std::uint32_t ReadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void WriteLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

// A record: delta ticks, stream id, event word; a long event's parameter
// bytes follow it, padded to whole 32-bit words.
inline constexpr std::uint32_t STREAM_EVENT_SIZE = 12;
inline constexpr std::uint32_t STREAM_EVENT_DELTA = 0;
inline constexpr std::uint32_t STREAM_EVENT_STREAM_ID = 4;
inline constexpr std::uint32_t STREAM_EVENT_WORD = 8;

// The tempo every stream of the program starts at, in microseconds a
// quarter: the player sets it, and every walk that times the packer's
// route begins with it.
inline constexpr std::uint32_t STREAM_START_TEMPO = 500000;

// Windows code that included the system's headers first has these names
// as the system's own macros, of the same values.
#ifndef MEVT_F_LONG
inline constexpr std::uint32_t MEVT_SHORTMSG = 0x00;
inline constexpr std::uint32_t MEVT_TEMPO = 0x01;
inline constexpr std::uint32_t MEVT_NOP = 0x02;
inline constexpr std::uint32_t MEVT_LONGMSG = 0x80;
inline constexpr std::uint32_t MEVT_F_LONG = 0x80000000u;
#endif

inline constexpr std::uint32_t EventType(std::uint32_t eventWord) { return eventWord >> 24; }
inline constexpr std::uint32_t EventParameter(std::uint32_t eventWord) { return eventWord & 0x00FFFFFFu; }
// Bytes of parameter data and padding that follow a long event's record.
inline constexpr std::uint32_t PaddedParameterBytes(std::uint32_t eventWord) {
    return (EventParameter(eventWord) + 3u) & ~3u;
}
// Of any record: a short event has none.
inline constexpr std::uint32_t RecordParameterBytes(std::uint32_t eventWord) {
    return (eventWord & MEVT_F_LONG) ? PaddedParameterBytes(eventWord) : 0u;
}
