#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// An audio file being written: 16-bit stereo PCM in a WAV file, its
// header completed when it is closed.
struct AudioFile;

// Null when the file cannot be made, with the system's reason in `error`.
AudioFile* CreateAudioFile(const char* path, std::uint32_t sampleRate, std::string* error);
// Interleaved left and right samples. False once any write has failed.
bool WriteAudioFrames(AudioFile* file, const std::int16_t* samples, std::size_t frames);
std::uint64_t AudioFramesWritten(const AudioFile* file);
// Completes the header and closes the file; false when anything written
// since it was made did not reach it. The file is gone after the call.
bool CloseAudioFile(AudioFile* file);
