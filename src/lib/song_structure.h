/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "rqv/rqv.h"
#include "song/song.h"

#include <cstdint>
#include <string>

// The song's structure for rqv.h's last section: its blocks, the route
// through them and what the device receives on it. Each answers an RQV_
// code, with the reason in `message` where the code's own text says too
// little.

int GetRouteSummary(const SongImage& song, std::uint32_t bufferSize, std::uint32_t passes, rqv_route* route);
int WalkRouteParts(SongImage& song, std::uint32_t bufferSize, std::uint32_t passes, const rqv_walk_handlers& handlers,
                   std::string* message);
int WalkListedEvents(SongImage& song, std::uint32_t bufferSize, std::uint64_t maxUs,
                     int (*each)(void* context, const rqv_event* event), void* context, std::string* message);
