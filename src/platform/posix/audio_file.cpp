/*
 * Writes samples to a WAV file whose final length is unknown at the start. Creation puts down a
 * header with a data size of zero, each write appends samples and adds to the frame count, and
 * closing seeks back to replace the header using that count. A failed write stays recorded in the
 * shared state, so later writes and the close report it too.
 */
#include "platform/posix/audio_file.h"

#include "base/stream_events.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

struct AudioFile {
    std::FILE* file;
    std::uint32_t rate;
    std::uint64_t frames;
    bool failed;
    std::vector<std::uint8_t> bytes;
};

namespace {

constexpr std::uint32_t WAV_HEADER_SIZE = 44;

// The data size is capped so that 36 plus it still fits the 32-bit RIFF size. 44100 frames give
// 176400 data bytes and a RIFF size of 176436.
void WriteWavHeader(std::uint8_t* h, std::uint32_t rate, std::uint64_t frames) {
    std::uint64_t dataBytes64 = frames * 4u;
    auto dataBytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(dataBytes64, 0xFFFFFFFFu - 36u));
    std::memcpy(h, "RIFF", 4);
    WriteLe32(h + 4, 36u + dataBytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    WriteLe32(h + 16, 16);
    WriteLe32(h + 20, 1u | (2u << 16));  // PCM, two channels
    WriteLe32(h + 24, rate);
    WriteLe32(h + 28, rate * 4u);
    WriteLe32(h + 32, 4u | (16u << 16));  // block align, bits per sample
    std::memcpy(h + 36, "data", 4);
    WriteLe32(h + 40, dataBytes);
}

}  // namespace

AudioFile* CreateAudioFile(const char* path, std::uint32_t sampleRate, std::string* error) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) {
        *error = std::strerror(errno);
        return nullptr;
    }
    auto* file = new AudioFile{f, sampleRate, 0, false, {}};
    std::uint8_t header[WAV_HEADER_SIZE];
    WriteWavHeader(header, sampleRate, 0);
    // A failure here still returns a file; the next write or the close reports it.
    file->failed = std::fwrite(header, 1, sizeof header, f) != sizeof header;
    return file;
}

bool WriteAudioFrames(AudioFile* file, const std::int16_t* samples, std::size_t frames) {
    // The file is little-endian whatever the host is.
    std::size_t count = frames * 2u;
    file->bytes.resize(count * 2u);
    for (std::size_t i = 0; i < count; ++i) {
        // Unsigned, so the shift takes plain bits: -2 becomes 0xFFFE, stored as FE FF.
        auto v = static_cast<std::uint16_t>(samples[i]);
        file->bytes[2 * i] = static_cast<std::uint8_t>(v);
        file->bytes[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    if (std::fwrite(file->bytes.data(), 1, file->bytes.size(), file->file) != file->bytes.size()) file->failed = true;
    file->frames += frames;
    return !file->failed;
}

std::uint64_t AudioFramesWritten(const AudioFile* file) { return file->frames; }

bool CloseAudioFile(AudioFile* file) {
    std::uint8_t header[WAV_HEADER_SIZE];
    WriteWavHeader(header, file->rate, file->frames);
    bool ok = !file->failed && std::fseek(file->file, 0, SEEK_SET) == 0 &&
              std::fwrite(header, 1, sizeof header, file->file) == sizeof header;
    // fclose comes first so that it runs even after a failure; it also flushes buffered data,
    // which can itself fail.
    ok = std::fclose(file->file) == 0 && ok;
    delete file;
    return ok;
}
