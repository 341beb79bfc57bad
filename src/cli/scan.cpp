// SPDX-License-Identifier: BSD-3-Clause
// --scan: every RQV file under a folder, one line each.
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/song_json.h"
#include "cli/text.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool HasRqvEnding(const fs::path& path) {
    std::string ending = path.extension().string();
    for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ending == ".rqv";
}

// The .rqv files in `folder` and its subfolders (not through links to
// folders, which could lead round in circles), and links named so that
// lead nowhere. A folder that cannot be
// read is told on standard error and makes `failed` true.
void CollectSongs(const fs::path& folder, std::vector<std::string>* songs, bool* failed) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        std::error_code ignored;
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            CollectSongs(entry.path(), songs, failed);
        } else if (!entry.is_directory(ignored) && HasRqvEnding(entry.path())) {
            // Whatever bears the name gets its line: a link to nowhere or
            // something that is no regular file is reported as the error
            // its load gives, not left out without a word.
            songs->push_back(entry.path().string());
        }
    }
    if (ec) {
        FailSystem(folder.string(), ec.value());
        *failed = true;
    }
}

// "m:ss.mmm"
std::string ClockOfMilliseconds(std::uint64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u.%03u", static_cast<unsigned>(ms / 60000),
                  static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000));
    return text;
}

std::string Text(const nlohmann::ordered_json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// The table's columns, the path and the names last since their widths vary.
std::string TableLine(const nlohmann::ordered_json& song) {
    char line[160];
    if (song.contains("error")) {
        std::snprintf(line, sizeof line, "%-8s  %8s  %10s  %-21s  %-13s  ", "-", "-", "-", "-", "-");
        return line + ShownName(Text(song["path"])) + "  error " + Text(song["error"]["code"]) + ": " +
               Text(song["error"]["message"]) + "\n";
    }
    std::string loop = "-";
    if (song["loops"].get<bool>()) {
        loop = ClockOfMilliseconds(song["loopStartMs"].get<std::uint64_t>()) + "+" +
               ClockOfMilliseconds(song["loopLengthMs"].get<std::uint64_t>());
    }
    std::snprintf(line, sizeof line, "%-8s  %8u  %10s  %-21s  %-13s  ", Text(song["crc32"]).c_str(),
                  song["size"].get<unsigned>(), ClockOfMilliseconds(song["totalMs"].get<std::uint64_t>()).c_str(),
                  loop.c_str(), Text(song["type"]).c_str());
    std::string names = Text(song["game"]);
    if (!Text(song["title"]).empty()) names += " / " + Text(song["title"]);
    return line + ShownName(Text(song["path"])) + (names.empty() ? "" : "  " + names) + "\n";
}

}  // namespace

int RunScan(const Options& options) {
    const std::string& top = options.words[0];
    std::error_code ec;
    fs::file_status status = fs::status(top, ec);
    if (ec) return FailSystem(top, ec.value());

    bool failed = false;
    std::vector<std::string> songs;
    if (fs::is_directory(status)) {
        CollectSongs(top, &songs, &failed);
    } else {
        songs.push_back(top);  // one file: itself, whatever its name
    }
    std::sort(songs.begin(), songs.end());

    if (!options.json && isatty(STDOUT_FILENO)) {
        std::printf("%-8s  %8s  %10s  %-21s  %-13s  %s\n", "CRC-32", "SIZE", "TIME", "LOOP START+LENGTH", "TYPE",
                    "FILE  GAME / TITLE");
    }
    for (const std::string& song : songs) {
        bool told = false;
        const nlohmann::ordered_json facts = SongFileJson(song, &told);
        failed = failed || !told;
        std::fputs((options.json ? JsonLine(facts) : TableLine(facts)).c_str(), stdout);
        if (std::ferror(stdout)) break;
    }
    return failed ? 1 : 0;
}
