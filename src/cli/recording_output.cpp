// SPDX-License-Identifier: BSD-3-Clause
#include "cli/recording_output.h"

#include <chrono>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Writes each message a stream receives as a timestamped line in a file, then hands it to a second
// output if one was opened. SetRecordingOutput must come before the open it is meant for: Open
// copies the settings under this lock into a Recording of the stream's own, which the Record
// functions get back as their context until Release deletes it. A later change of settings
// therefore leaves open streams as they are.
std::mutex configLock;
std::string recordPath;
unsigned long crashAfter = 0;
const MidiOutputDriver* throughDriver = nullptr;

struct Recording {
    std::FILE* file;
    unsigned long messages;
    unsigned long crashAfter;
    std::uint32_t volume;
    MidiOutput through;  // through.sink.context null: none
};

std::uint64_t MonotonicUs() {
    auto since = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// Flushed line by line because std::abort need not write out stdio's buffers, and the log has to
// survive it.
void Line(Recording* r, const char* what) {
    // A test's log: a line that cannot be written shows as missing there.
    (void)std::fprintf(r->file, "%" PRIu64 " %s\n", MonotonicUs(), what);
    (void)std::fflush(r->file);
}

// The volume is polled here, not notified, so a change shows in the log only when the next message
// or level call arrives.
void NoteVolume(Recording* r) {
    std::uint32_t volume = MidiOutputVolume();
    if (volume != r->volume) {
        r->volume = volume;
        char text[32];
        (void)std::snprintf(text, sizeof text, "volume %u", static_cast<unsigned>(volume));
        Line(r, text);
    }
}

// Runs before the message is logged or passed on, so the one that reaches the limit appears
// nowhere: with crashAfter 3 the file ends after two messages. Short messages and sysex share the
// count; silences are not counted.
void Counted(Recording* r) {
    NoteVolume(r);
    if (r->crashAfter != 0 && ++r->messages >= r->crashAfter) std::abort();
}

void RecordShort(void* context, std::uint32_t message) {
    auto* r = static_cast<Recording*>(context);
    Counted(r);
    char text[32];
    (void)std::snprintf(text, sizeof text, "msg %06X", static_cast<unsigned>(message & 0xFFFFFFu));
    // The log keeps the low 24 bits, while the second output gets the whole word.
    Line(r, text);
    if (r->through.sink.shortMessage) r->through.sink.shortMessage(r->through.sink.context, message);
}

void RecordSysex(void* context, const std::uint8_t* bytes, std::uint32_t size) {
    auto* r = static_cast<Recording*>(context);
    Counted(r);
    std::string text = "sysex ";
    char hex[3];
    for (std::uint32_t i = 0; i < size; ++i) {
        (void)std::snprintf(hex, sizeof hex, "%02X", bytes[i]);
        text += hex;
    }
    Line(r, text.c_str());
    if (r->through.sink.sysex) r->through.sink.sysex(r->through.sink.context, bytes, size);
}

void RecordSilence(void* context, std::uint32_t message, std::uint64_t timeUs) {
    auto* r = static_cast<Recording*>(context);
    char text[32];
    (void)std::snprintf(text, sizeof text, "silence %06X", static_cast<unsigned>(message & 0xFFFFFFu));
    Line(r, text);
    const StreamSink& t = r->through.sink;
    if (t.silence) {
        t.silence(t.context, message, timeUs);
    } else if (t.shortMessage) {
        // An output without a silence entry gets the message as an ordinary one, and the time is
        // dropped.
        t.shortMessage(t.context, message);
    }
}

void RecordLevel(void* context, double gain, std::uint64_t timeUs) {
    auto* r = static_cast<Recording*>(context);
    NoteVolume(r);
    // The gain is passed on but not logged.
    if (r->through.sink.level) r->through.sink.level(r->through.sink.context, gain, timeUs);
}

void Release(void* context) {
    auto* r = static_cast<Recording*>(context);
    Line(r, "close");
    (void)std::fclose(r->file);
    if (r->through.release) r->through.release(r->through.context);
    delete r;
}

std::uint32_t Count() { return 1; }

bool Name(std::uint32_t index, char* name) {
    if (index != 0) return false;
    // The size includes the terminating NUL, so `name` needs room for the whole array.
    std::memcpy(name, RECORDING_DEVICE_NAME, sizeof RECORDING_DEVICE_NAME);
    return true;
}

std::uint32_t Open(std::uint32_t, MidiOutput* output) {
    std::string path;
    unsigned long crash = 0;
    const MidiOutputDriver* through = nullptr;
    {
        std::lock_guard<std::mutex> lock(configLock);
        path = recordPath;
        crash = crashAfter;
        through = throughDriver;
    }
    std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "a");
    if (!file) {
        SetMidiOutputError((path + ": " + std::strerror(errno)).c_str());
        return MMSYSERR_ALLOCATED;
    }
    MidiOutput inner{};
    if (through) {
        if (std::uint32_t failed = through->open(0, &inner); failed != MMSYSERR_NOERROR) {
            (void)std::fclose(file);
            // Nothing has been logged yet, so a refused second output leaves no "open" line.
            return failed;
        }
    }
    // Volume starts at 100, so a first reading of 100 writes no line and any other value does.
    auto* r = new Recording{file, 0, crash, 100, inner};
    Line(r, "open");
    // Owned by the stream from here: Release frees it once it closes.
    // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDeleteLeaks)
    *output = LiveMidiOutput({r, RecordShort, RecordSysex, nullptr, RecordSilence, nullptr, RecordLevel}, Release);
    return MMSYSERR_NOERROR;
}

}  // namespace

void SetRecordingOutput(const std::string& path, unsigned long crashAfterMessages, const MidiOutputDriver* through) {
    std::lock_guard<std::mutex> lock(configLock);
    recordPath = path;
    crashAfter = crashAfterMessages;
    throughDriver = through;
}

const MidiOutputDriver recordingDriver{"recorder (tests)", Count, Name, Open};
