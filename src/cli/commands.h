#pragma once

#include <cstdint>

// The commands of rqvplay; each answers the process's exit status.

int Info(const char* path);
// Plays on the simulated device in virtual time, listing every event up to
// maxMs (UINT64_MAX: the whole song).
int Events(const char* path, std::uint64_t maxMs);
int Play(const char* path, std::uint32_t deviceId);
int Render(const char* wavPath, const char* path, std::uint64_t maxMs);
int ListDevices();

// Whether the loaded song has nothing the device would receive.
bool SongIsSilent();

// The usage text on standard error, after `message` when there is one;
// answers the exit status 2.
int Usage(const char* message);
