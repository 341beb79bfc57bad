/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An audio file being written through libsndfile: 16-bit stereo WAV or
// FLAC, Ogg Vorbis or Ogg Opus, with title and album tags and, for a
// looping render, its loop points. Samples arrive as floats and are
// written on a thread of the file's own, so encoding runs beside the
// synthesizer.

enum class AudioFormat { Wav, Flac, Vorbis, Opus };

struct AudioFileSettings {
    std::string path;  // "-": standard output
    // When not -1, a descriptor open for writing on `path`: the file is
    // written through it, and it stays the caller's to close.
    int fd = -1;
    AudioFormat format = AudioFormat::Wav;
    std::uint32_t sampleRate = 44100;
    std::string title;  // UTF-8; empty for none
    std::string album;
    // The loop, in frames of the file: a WAV "smpl" loop, LOOPSTART and
    // LOOPLENGTH comments in FLAC and Ogg. No loop when the length is 0.
    std::uint64_t loopStart = 0;
    std::uint64_t loopLength = 0;
    // Scales the whole file at the end so that its peak is at -1 dBFS.
    bool normalize = false;
    // The most frames it will hold: a WAV beyond 4 GiB is written as RF64.
    std::uint64_t plannedFrames = 0;
};

struct AudioFile;

// Null when the file cannot be made, with the reason in `error`.
AudioFile* CreateAudioFile(const AudioFileSettings& wanted, std::string* error);
// Interleaved left and right samples, full scale ±1. False once anything
// written has failed.
bool WriteAudioFrames(AudioFile* file, const float* samples, std::size_t frames);
std::uint64_t AudioFramesWritten(const AudioFile* file);
// What a completed file holds.
struct AudioFileSummary {
    std::uint64_t frames = 0;
    // Samples beyond full scale, clipped to it.
    std::uint64_t clippedSamples = 0;
    // The largest magnitude among the samples before clipping (1: full scale).
    float peak = 0.0f;
};

// Completes the file (header, loop points, normalisation) and closes it;
// false with the reason in `error` when anything did not reach it. A file
// of no frames is a valid, empty one in every format. The file object is
// gone after the call; `summary` (when not null) says what it held.
bool CloseAudioFile(AudioFile* file, AudioFileSummary* summary, std::string* error);

// Whether this libsndfile writes the format (Opus came with 1.0.29).
bool AudioFormatAvailable(AudioFormat format);
// The sample rates a format takes: Opus only 8, 12, 16, 24 and 48 kHz.
bool AudioFormatTakesRate(AudioFormat format, std::uint32_t rate);
// The most frames a file of the format can count; UINT64_MAX for no limit.
std::uint64_t AudioFormatMaxFrames(AudioFormat format);
// The bytes a file of `frames` frames will take, for a check of the free
// space before a render: for WAV what it needs at most, exactly but for
// its tags; for the compressed formats what music usually takes, which
// the music itself decides, and the least they take whatever it is.
struct AudioFileSize {
    std::uint64_t bytes = 0;
    std::uint64_t least = 0;
    bool known = false;  // WAV's: at most `bytes`
};
AudioFileSize AudioFormatExpectedSize(AudioFormat format, std::uint32_t rate, std::uint64_t frames);
const char* AudioFormatName(AudioFormat format);
