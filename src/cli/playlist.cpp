// SPDX-License-Identifier: BSD-3-Clause
#include "cli/playlist.h"

#include "cli/messages.h"
#include "cli/text.h"
#include "rqv/rqv.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <random>
#include <system_error>

namespace fs = std::filesystem;

namespace {

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
    if (text.size() < tail.size()) return false;
    return std::equal(tail.rbegin(), tail.rend(), text.rbegin(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

bool IsPlaylistFile(const std::string& path) { return EndsWithNoCase(path, ".m3u") || EndsWithNoCase(path, ".m3u8"); }

void AddFolder(const std::string& folder, bool recursive, Playlist* list) {
    std::vector<fs::path> found;
    std::error_code error;
    auto take = [&](const fs::directory_entry& entry) {
        std::error_code e;
        if (entry.is_regular_file(e) && EndsWithNoCase(entry.path().filename().string(), ".rqv")) {
            found.push_back(entry.path());
        }
    };
    if (recursive) {
        for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
             !error && it != end; it.increment(error)) {
            take(*it);
        }
    } else {
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) take(*it);
    }
    if (error) {
        std::fprintf(stderr, "rqvplay: %s: %s\n", ShownName(folder).c_str(), error.message().c_str());
        ++list->failures;
        return;
    }
    if (found.empty()) {
        std::fprintf(stderr, "rqvplay: %s: no RQV files%s\n", ShownName(folder).c_str(),
                     recursive ? "" : " (--recursive?)");
        ++list->failures;
        return;
    }
    // Name order, folder by folder: paths compare element by element.
    std::sort(found.begin(), found.end());
    for (const fs::path& p : found) list->songs.push_back(p.string());
}

// Bounds that no list of songs comes near and that a device or a wrong
// file meets at once: a path is at most PATH_MAX bytes on Linux, and 4 MiB
// hold tens of thousands of them.
constexpr std::size_t MAX_LIST_LINE = 4096;
constexpr std::size_t MAX_LIST_BYTES = std::size_t{4} << 20;

// One line of a list, without its line end: its entry, if it has one.
void TakeListLine(std::string& line, bool first, const fs::path& base, std::vector<std::string>* entries) {
    if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a byte-order mark
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') return;
    fs::path entry(line.substr(start));
    entries->push_back(entry.is_absolute() ? entry.string() : (base / entry).string());
}

// A list's entries, or why it is no list: it grows a line or the whole
// past the bounds above, or holds a NUL, which no path can hold.
const char* ReadListEntries(std::istream& in, const fs::path& base, std::vector<std::string>* entries) {
    std::string line;
    bool first = true;
    std::size_t total = 0;
    char chunk[65536];
    // A line's length is told without its line end, CR LF or LF.
    auto tooLong = [&] { return line.size() > MAX_LIST_LINE + (line.back() == '\r' ? 1 : 0); };
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        const auto got = static_cast<std::size_t>(in.gcount());
        total += got;
        if (total > MAX_LIST_BYTES) return "longer than 4 MiB: no playlist";
        for (std::size_t i = 0; i < got; ++i) {
            if (chunk[i] == '\0') return "holds a NUL byte: no playlist";
            if (chunk[i] != '\n') {
                line.push_back(chunk[i]);
                if (line.size() > MAX_LIST_LINE + 1) return "has a line longer than 4096 bytes: no playlist";
                continue;
            }
            if (!line.empty() && tooLong()) return "has a line longer than 4096 bytes: no playlist";
            TakeListLine(line, first, base, entries);
            first = false;
            line.clear();
        }
    }
    if (in.bad()) return std::strerror(EIO);
    if (!line.empty() && tooLong()) return "has a line longer than 4096 bytes: no playlist";
    TakeListLine(line, first, base, entries);
    return nullptr;
}

void AddPlaylistFile(const std::string& path, Playlist* list) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code e;
        Fail(path.c_str(), fs::exists(path, e) ? RQV_ERROR_FILE : RQV_ERROR_FILE_NOT_FOUND);
        ++list->failures;
        return;
    }
    std::vector<std::string> entries;
    if (const char* refusal = ReadListEntries(in, fs::path(path).parent_path(), &entries)) {
        std::fprintf(stderr, "rqvplay: %s: %s\n", ShownName(path).c_str(), refusal);
        ++list->failures;
        return;
    }
    if (entries.empty()) {
        std::fprintf(stderr, "rqvplay: %s: the playlist names no song\n", ShownName(path).c_str());
        ++list->failures;
        return;
    }
    list->songs.insert(list->songs.end(), entries.begin(), entries.end());
}

}  // namespace

Playlist ExpandPlaylist(const std::vector<std::string>& words, bool recursive) {
    Playlist list;
    for (const std::string& word : words) {
        std::error_code e;
        if (fs::is_directory(word, e)) {
            AddFolder(word, recursive, &list);
        } else if (IsPlaylistFile(word)) {
            AddPlaylistFile(word, &list);
        } else {
            // Anything else is a song; one that cannot be loaded says so
            // when its turn comes.
            list.songs.push_back(word);
        }
    }
    return list;
}
