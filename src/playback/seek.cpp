// SPDX-License-Identifier: BSD-3-Clause
#include "playback/seek.h"

#include "base/stream_events.h"
#include "platform/stream_records.h"
#include "playback/packer.h"
#include "playback/player.h"
#include "song/song.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <new>
#include <vector>

namespace {

// What a fresh General MIDI device has, channel by channel: sound and
// controllers off, bank and program 0, volume, pan and the effect sends at
// their defaults, a pitch-bend range of two semitones, no parameter
// selected.
constexpr std::uint32_t RESET_PER_CHANNEL = 15;
constexpr std::uint32_t RESET_RECORDS = 16 * RESET_PER_CHANNEL;

constexpr std::uint32_t Cc(std::uint32_t ch, std::uint32_t cc, std::uint32_t value) {
    return 0xB0u | ch | (cc << 8) | (value << 16);
}

constexpr std::array<std::uint32_t, RESET_RECORDS> MakeReset() {
    std::array<std::uint32_t, RESET_RECORDS> r{};
    std::uint32_t i = 0;
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        for (std::uint32_t m : {Cc(ch, 120, 0), Cc(ch, 121, 0), Cc(ch, 0, 0), Cc(ch, 32, 0), 0xC0u | ch, Cc(ch, 7, 100),
                                Cc(ch, 10, 64), Cc(ch, 91, 40), Cc(ch, 93, 0), Cc(ch, 101, 0), Cc(ch, 100, 0),
                                Cc(ch, 6, 2), Cc(ch, 38, 0), Cc(ch, 101, 127), Cc(ch, 100, 127)}) {
            r[i++] = m;
        }
    }
    return r;
}

constexpr std::array<std::uint32_t, RESET_RECORDS> resetMessages = MakeReset();

// State that a later event of the same kind replaces whole: of those
// only the last one before the target goes out, where it stood, so what
// it meant among the others is kept. Bank select, parameter selection and
// data entry are not among them: they act together with what comes before
// or after them, so they all go out in order. A long event is replaced by
// a later one with the same bytes.
constexpr std::uint32_t KEY_POLY_PRESSURE = 0;        // + channel * 128 + key
constexpr std::uint32_t KEY_CONTROLLER = 2048;        // + channel * 128 + controller
constexpr std::uint32_t KEY_CHANNEL_PRESSURE = 4096;  // + channel
constexpr std::uint32_t KEY_PITCH_BEND = 4112;        // + channel
constexpr std::uint32_t KEY_PROGRAM = 4128;           // + channel
constexpr std::uint32_t KEY_TEMPO = 4144;
constexpr std::uint32_t KEY_COUNT = 4145;
constexpr std::uint32_t NO_KEY = KEY_COUNT;

bool ReplacedWhole(std::uint32_t controller) {
    switch (controller) {
        case 0:
        case 32:
        case 6:
        case 38:
        case 96:
        case 97:
        case 98:
        case 99:
        case 100:
        case 101: return false;
        default: return true;
    }
}

enum class Before { Drop, Keep };

// What becomes of an event before the target, and the kind a later event
// replaces it by (NO_KEY: none).
Before Classify(std::uint32_t eventWord, std::uint32_t* key) {
    *key = NO_KEY;
    if (eventWord & MEVT_F_LONG) return Before::Keep;
    std::uint32_t type = EventType(eventWord);
    if (type == MEVT_TEMPO) {
        *key = KEY_TEMPO;
        return Before::Keep;
    }
    if (type != MEVT_SHORTMSG) return Before::Drop;
    std::uint32_t status = eventWord & 0xFFu;
    std::uint32_t ch = status & 0x0Fu;
    std::uint32_t data1 = (eventWord >> 8) & 0x7Fu;
    switch (status & 0xF0u) {
        case 0x80:
        case 0x90: return Before::Drop;
        case 0xA0: *key = KEY_POLY_PRESSURE + ch * 128 + data1; return Before::Keep;
        case 0xB0:
            // Sound off and notes off: nothing sounds before the target.
            if (data1 == 120 || data1 == 123) return Before::Drop;
            if (ReplacedWhole(data1)) *key = KEY_CONTROLLER + ch * 128 + data1;
            return Before::Keep;
        case 0xC0: *key = KEY_PROGRAM + ch; return Before::Keep;
        case 0xD0: *key = KEY_CHANNEL_PRESSURE + ch; return Before::Keep;
        case 0xE0: *key = KEY_PITCH_BEND + ch; return Before::Keep;
        default: return Before::Keep;
    }
}

// A loop whose events take no time would never reach the target; so many
// events at one moment end the search.
constexpr std::uint64_t MAX_EVENTS_AT_ONE_TIME = 1u << 20;

// Ticks at `tempo` closest to `us`.
std::uint32_t TicksIn(std::uint64_t us, std::uint32_t tempo, std::uint32_t division) {
    if (tempo == 0) return 0;
    std::uint64_t ticks = (us * (division ? division : 1) + tempo / 2) / tempo;
    return ticks > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                             : static_cast<std::uint32_t>(ticks);
}

// The notes that sound at the target, so that they are struck again with
// their velocity: for each channel and key the note-on still held, the
// program the channel had when it was struck (which a later program
// change before the target would otherwise replace), and the note-off of
// a note the sustain pedal still holds, which goes out after it so that
// lifting the pedal later ends it.
struct HeldNotes {
    static constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> noteOn = std::vector<std::uint64_t>(std::size_t{16} * 128, NONE);
    std::vector<std::uint64_t> program = std::vector<std::uint64_t>(std::size_t{16} * 128, NONE);
    std::vector<std::uint64_t> pedalledOff = std::vector<std::uint64_t>(std::size_t{16} * 128, NONE);
    std::array<bool, 16> pedal{};
};

void ReleaseChannel(HeldNotes& held, std::uint32_t ch, bool pedalledOnly) {
    for (std::uint32_t i = ch * 128; i < ch * 128 + 128; ++i) {
        if (pedalledOnly && held.pedalledOff[i] == HeldNotes::NONE) continue;
        held.noteOn[i] = HeldNotes::NONE;
        held.pedalledOff[i] = HeldNotes::NONE;
    }
}

void FollowNotes(HeldNotes& held, std::uint32_t word, std::uint64_t index, std::uint64_t programIndex) {
    if ((word & MEVT_F_LONG) || EventType(word) != MEVT_SHORTMSG) return;
    const std::uint32_t status = word & 0xF0u;
    const std::uint32_t ch = word & 0x0Fu;
    const std::uint32_t key = (word >> 8) & 0x7Fu;
    const std::uint32_t value = (word >> 16) & 0x7Fu;
    const std::uint32_t at = ch * 128 + key;
    if (status == 0x90 && value != 0) {
        held.noteOn[at] = index;
        held.program[at] = programIndex;
        held.pedalledOff[at] = HeldNotes::NONE;
    } else if (status == 0x80 || status == 0x90) {
        if (held.pedal[ch] && held.noteOn[at] != HeldNotes::NONE) {
            held.pedalledOff[at] = index;
        } else {
            held.noteOn[at] = HeldNotes::NONE;
        }
    } else if (status == 0xB0 && key == 64) {
        held.pedal[ch] = value >= 64;
        if (!held.pedal[ch]) ReleaseChannel(held, ch, true);
    } else if (status == 0xB0 && key == 121) {
        held.pedal[ch] = false;
        ReleaseChannel(held, ch, true);
    } else if (status == 0xB0 && (key == 120 || key == 123)) {
        ReleaseChannel(held, ch, false);
    }
}

// The held notes go out where they stood among the state.
void KeepHeldNotes(SeekPlan& plan, const HeldNotes& held) {
    for (std::size_t i = 0; i < held.noteOn.size(); ++i) {
        if (held.noteOn[i] == HeldNotes::NONE) continue;
        for (std::uint64_t kept : {held.noteOn[i], held.program[i], held.pedalledOff[i]}) {
            if (kept != HeldNotes::NONE) plan.keep[static_cast<std::size_t>(kept)] = true;
        }
    }
}

// The packer's events up to the target, from the start; decides which of
// them go out.
void PlanEventsBefore(PlayerState& p, std::uint64_t targetUs, HeldNotes& held) {
    SeekPlan& plan = p.seek;
    p.cursorBlock = 0;
    p.cursorOffset = 0;
    p.cursorCarry = 0;
    std::uint8_t* scratch = p.bufferMemory;
    constexpr std::uint64_t NONE = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> lastOf(KEY_COUNT, NONE);
    std::unordered_map<std::string, std::uint64_t> lastLong;  // by the bytes
    StreamTime time{0, 0};
    std::uint32_t tempo = PLAYER_TEMPO;
    const std::uint32_t division = p.song->timebase;
    std::uint64_t index = 0;
    std::uint64_t lastMove = 0;
    for (;;) {
        std::uint32_t count = FillStreamBuffer(p, scratch);
        if (count == 0) break;
        for (std::uint32_t at = 0; at + STREAM_EVENT_SIZE <= count;) {
            std::uint32_t delta = ReadLe32(scratch + at);
            std::uint32_t word = ReadLe32(scratch + at + STREAM_EVENT_WORD);
            StreamTime next = StreamTimeAfter(time, delta, tempo, division);
            if (next.us >= targetUs) {
                plan.moveTarget = true;
                plan.targetDelta = TicksIn(next.us - targetUs, tempo, division);
                return;
            }
            if (next.us != time.us) lastMove = index;
            if (index - lastMove > MAX_EVENTS_AT_ONE_TIME) return;
            time = next;
            std::uint32_t key = NO_KEY;
            plan.keep.push_back(Classify(word, &key) == Before::Keep);
            FollowNotes(held, word, index, lastOf[KEY_PROGRAM + (word & 0x0Fu)]);
            std::uint64_t* last = key != NO_KEY ? &lastOf[key] : nullptr;
            if (word & MEVT_F_LONG) {
                const char* bytes = reinterpret_cast<const char*>(scratch + at + STREAM_EVENT_SIZE);
                auto [it, added] = lastLong.try_emplace(std::string(bytes, EventParameter(word)), NONE);
                last = &it->second;
            }
            if (last) {
                if (*last != NONE) plan.keep[static_cast<std::size_t>(*last)] = false;
                *last = index;
            }
            if (!(word & MEVT_F_LONG) && EventType(word) == MEVT_TEMPO) tempo = EventParameter(word);
            ++index;
            plan.before = index;
            at += STREAM_EVENT_SIZE + RecordParameterBytes(word);
        }
    }
}

std::uint32_t WriteReset(PlayerState& p, std::uint8_t* buffer) {
    SeekPlan& plan = p.seek;
    std::uint32_t written = 0;
    while (plan.resetSent < RESET_RECORDS && written + STREAM_EVENT_SIZE <= p.bufferSize) {
        WriteLe32(buffer + written, 0);
        WriteLe32(buffer + written + STREAM_EVENT_STREAM_ID, 0);
        WriteLe32(buffer + written + STREAM_EVENT_WORD, resetMessages[plan.resetSent++]);
        written += STREAM_EVENT_SIZE;
    }
    return written;
}

}  // namespace

bool PrepareSeek(PlayerState& p, std::uint64_t targetUs, std::uint32_t serial) {
    SeekPlan& plan = p.seek;
    plan.serial.store(0);
    plan.resetSent = 0;
    plan.before = 0;
    plan.moveTarget = false;
    plan.targetDelta = 0;
    plan.index = 0;
    plan.keep.clear();
    if (targetUs > 0) {
        try {
            HeldNotes held;
            PlanEventsBefore(p, targetUs, held);
            KeepHeldNotes(plan, held);
        } catch (const std::bad_alloc&) {
            plan.keep.clear();
            return false;
        }
    }
    plan.serial.store(serial);
    return true;
}

void CancelSeek(PlayerState& p) { p.seek.serial.store(0); }

bool SeekAppliesTo(const PlayerState& p, std::uint32_t serial) { return serial != 0 && p.seek.serial.load() == serial; }

std::uint32_t FillSeekingBuffer(PlayerState& p, std::uint8_t* buffer) {
    SeekPlan& plan = p.seek;
    if (plan.resetSent < RESET_RECORDS) return WriteReset(p, buffer);
    for (;;) {
        std::uint32_t count = FillStreamBuffer(p, buffer);
        if (count == 0) {
            plan.serial.store(0);
            return 0;
        }
        // Compacted in place: what goes out never lies after where it was.
        std::uint32_t out = 0;
        for (std::uint32_t at = 0; at + STREAM_EVENT_SIZE <= count;) {
            std::uint32_t word = ReadLe32(buffer + at + STREAM_EVENT_WORD);
            std::uint32_t size = STREAM_EVENT_SIZE + RecordParameterBytes(word);
            bool before = plan.index < plan.before;
            if (!before || plan.keep[static_cast<std::size_t>(plan.index)]) {
                std::memmove(buffer + out, buffer + at, size);
                if (before) WriteLe32(buffer + out, 0);
                if (plan.index == plan.before && plan.moveTarget) WriteLe32(buffer + out, plan.targetDelta);
                out += size;
            }
            ++plan.index;
            at += size;
        }
        // Past the target the packer's buffers go out as they are.
        if (plan.index > plan.before) plan.serial.store(0);
        if (out != 0) return out;
    }
}
