// SPDX-License-Identifier: BSD-3-Clause
#include "cli/map_art.h"

#include "cli/map.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

struct Art {
    std::thread drawer;
    std::atomic<bool> cancel{false};
    std::atomic<bool> written{false};
    std::string path;         // of the picture being drawn or drawn; "" for none
    std::uint32_t songs = 0;  // drawn in this process, for the file's name

    // An exit that skips EndMapArt still ends the drawer and takes the
    // picture away (a thread left joinable would end the process).
    Art() = default;
    Art(const Art&) = delete;
    Art& operator=(const Art&) = delete;
    ~Art() {
        if (drawer.joinable()) {
            cancel = true;
            drawer.join();
        }
        if (!path.empty()) (void)std::remove(path.c_str());
    }
};

Art art;

std::string CacheFolder() {
    // A relative $XDG_CACHE_HOME is to be ignored.
    const char* cache = std::getenv("XDG_CACHE_HOME");
    if (cache && cache[0] == '/') return std::string(cache) + "/rqvplay";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.cache/rqvplay";
    return "";
}

}  // namespace

void EndMapArt() {
    if (art.drawer.joinable()) {
        art.cancel = true;
        art.drawer.join();
    }
    if (!art.path.empty()) (void)std::remove(art.path.c_str());
    art.path.clear();
    art.cancel = false;
    art.written = false;
}

void BeginMapArt(const char* songPath) {
    EndMapArt();
    const std::string folder = CacheFolder();
    if (folder.empty()) return;
    std::error_code e;
    std::filesystem::create_directories(folder, e);
    if (e) return;
    art.path = folder + "/map-" + std::to_string(getpid()) + "-" + std::to_string(++art.songs) + ".png";
    // The name holds this process's id: a file of that name is left from
    // one that was killed, and is replaced.
    art.drawer = std::thread([song = std::string(songPath), out = art.path] {
        if (WriteSongMap(song.c_str(), out, true, &art.cancel) == 0) art.written = true;
    });
}

std::string MapArtUrl() {
    if (!art.written) return "";
    // A URL's path has its other bytes escaped.
    std::string url = "file://";
    for (const char c : art.path) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || std::strchr("/-._~", c)) {
            url += c;
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", b);
            url += escaped;
        }
    }
    return url;
}
