/* SPDX-License-Identifier: BSD-3-Clause */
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
