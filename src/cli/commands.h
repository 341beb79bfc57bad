#pragma once

#include "cli/options.h"

// The commands of rqvplay, one each per form; each answers the process's
// exit status.

int RunInfo(const Options& options);
// Plays the player's buffers in virtual time, listing every event up to
// --max-ms.
int RunEvents(const Options& options);
int RunPlay(const Options& options);
int RunRender(const Options& options);
// --render DIR/ SONG...: each song into a file of its own in DIR.
int RunRenderCollection(const Options& options);
int RunListDevices(const Options& options);
int RunExportSmf(const Options& options);
int RunMap(const Options& options);
int RunScan(const Options& options);
int RunVersion();

// For every command that takes a song: initialises the player and loads
// `path`. 0, or the exit status after saying why not (the player is shut
// down then).
int LoadSongOrFail(const char* path);
// With the song loaded: refuses it, shutting the player down, when
// playing it up to `endUs` (UINT64_MAX: for ever, or to a song's end)
// asks more work than the budget; 0 when it does not.
int RefuseOverBudget(const char* path, std::uint64_t endUs);
