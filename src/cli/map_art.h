/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <string>

// The song's map as its cover for the desktop's media controls: a PNG in
// the user's cache folder ($XDG_CACHE_HOME/rqvplay, else ~/.cache/rqvplay),
// one file per song played, drawn on a thread of its own so that the song
// starts at once. Called from the play's thread only.

// Begins the map of the song about to play; the last song's is ended.
void BeginMapArt(const char* songPath);
// "file://..." of the picture once it is written, else "".
std::string MapArtUrl();
// Ends the drawing and removes the picture.
void EndMapArt();
