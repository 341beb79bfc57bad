// SPDX-License-Identifier: BSD-3-Clause
// Any bytes as an RQV file, through librqv's timed-event stream, as a
// front end driving a MIDI device reads it: started for ever, read in
// pieces of sizes the input picks, then seeked to a time it picks and read
// on. From the start, the events are those rqv_get_events lists for the
// same span, in any pieces, followed at most by the player's stop (note
// offs and the controllers that silence a channel); after a seek nothing
// comes before the target, and the times always keep their order and the
// limit each read asked for. The work of one input is bounded: a second of
// music and a few thousand events.
#include "fuzz_support.h"

#include "rqv/rqv.h"

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Check(bool kept, const char* promise) {
    if (!kept) FuzzFailure(promise, __FILE__, __LINE__);
}

constexpr std::uint64_t HORIZON_US = 1'000'000;
constexpr std::size_t MOST_EVENTS = 20'000;

// What decides the input's pieces and its seek, spread over the bytes.
std::uint64_t Mix(const std::uint8_t* data, std::size_t size) {
    std::uint64_t h = 1469598103934665603u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211u;
    return h;
}

bool SameEvent(const rqv_event& a, const rqv_event& b) {
    if (a.time_us != b.time_us || a.delta_ticks != b.delta_ticks || a.event_word != b.event_word ||
        a.parameter_bytes != b.parameter_bytes) {
        return false;
    }
    return a.parameter_bytes == 0 || std::memcmp(a.parameters, b.parameters, a.parameter_bytes) == 0;
}

// A short message of the player's stop: a note off, or the sustain pedal
// lifted and all notes off.
bool IsStopMessage(const rqv_event& e) {
    if (e.event_word >> 24 != 0) return false;
    const std::uint32_t status = e.event_word & 0xF0u, controller = (e.event_word >> 8) & 0x7Fu;
    return status == 0x80 || (status == 0xB0 && (controller == 64 || controller == 123 || controller == 120));
}

// Reads on to `until_us` in pieces of `piece` events, appending what
// comes; the long events' bytes are copied, as they live only to the next
// call. False when a promise broke.
struct Copied {
    rqv_event event;
    std::vector<std::uint8_t> bytes;
};

bool ReadUntil(rqv_song* song, std::uint64_t untilUs, std::size_t piece, std::vector<Copied>* out) {
    std::vector<rqv_event> buffer(piece);
    for (;;) {
        std::size_t count = 0;
        const int code = rqv_events_read(song, untilUs, sizeof(rqv_event), buffer.data(), piece, &count);
        if (code == RQV_ERROR_OUT_OF_MEMORY) return true;
        Check(code == RQV_OK, "rqv_events_read failed on a started stream");
        Check(count <= piece, "more events than asked for");
        for (std::size_t i = 0; i < count; ++i) {
            const rqv_event& e = buffer[i];
            Check(e.struct_size == sizeof(rqv_event), "an event's struct_size is not the size asked with");
            Check(e.time_us <= untilUs, "an event later than the read asked for");
            Check(out->empty() || e.time_us >= out->back().event.time_us, "the events' times go back");
            Check((e.parameters == nullptr) == (e.parameter_bytes == 0), "a long event without its bytes");
            Copied c{e, std::vector<std::uint8_t>(e.parameters, e.parameters + e.parameter_bytes)};
            out->push_back(std::move(c));
            out->back().event.parameters = out->back().bytes.data();
        }
        if (count < piece || out->size() >= MOST_EVENTS) return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    rqv_song* song = nullptr;
    if (rqv_open_memory(data, size, &song, nullptr) != RQV_OK) return 0;
    const std::uint64_t mix = Mix(data, size);
    const std::size_t piece = 1 + mix % 97;
    const std::uint64_t seekUs = (mix >> 8) % HORIZON_US;

    rqv_event* listed = nullptr;
    std::size_t listedCount = 0;
    const int listing = rqv_get_events(song, HORIZON_US, sizeof(rqv_event), &listed, &listedCount);
    const int started = rqv_events_start(song, RQV_LOOPS_FOREVER, 0.0);
    Check(started == RQV_OK || started == RQV_ERROR_DEVICE || started == RQV_ERROR_TOO_LONG ||
              started == RQV_ERROR_OUT_OF_MEMORY,
          "rqv_events_start answered a code it does not promise");
    if (started == RQV_OK && listing == RQV_OK && listedCount <= MOST_EVENTS) {
        std::vector<Copied> read;
        if (ReadUntil(song, HORIZON_US, piece, &read) && read.size() < MOST_EVENTS) {
            Check(read.size() >= listedCount, "the stream gives fewer events than the listing");
            for (std::size_t i = 0; i < listedCount && i < read.size(); ++i) {
                Check(SameEvent(read[i].event, listed[i]), "the stream's events are not the listing's");
            }
            for (std::size_t i = listedCount; i < read.size(); ++i) {
                Check(IsStopMessage(read[i].event), "past the listing, more than the player's stop");
            }
        }
        // A seek: the chase first, at the target, then the song from there.
        if (rqv_events_seek(song, seekUs) == RQV_OK) {
            std::vector<Copied> after;
            if (ReadUntil(song, seekUs + HORIZON_US / 5, piece, &after)) {
                for (const Copied& c : after) Check(c.event.time_us >= seekUs, "an event before the seek's target");
            }
        }
    }
    rqv_free(listed);
    rqv_close(song);
    return 0;
}
