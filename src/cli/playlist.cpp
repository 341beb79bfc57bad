#include "cli/playlist.h"

#include "cli/messages.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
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
        std::fprintf(stderr, "rqvplay: %s: %s\n", folder.c_str(), error.message().c_str());
        ++list->failures;
        return;
    }
    if (found.empty()) {
        std::fprintf(stderr, "rqvplay: %s: no RQV files%s\n", folder.c_str(), recursive ? "" : " (--recursive?)");
        ++list->failures;
        return;
    }
    // Name order, folder by folder: paths compare element by element.
    std::sort(found.begin(), found.end());
    for (const fs::path& p : found) list->songs.push_back(p.string());
}

void AddPlaylistFile(const std::string& path, Playlist* list) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code e;
        Fail(path.c_str(), fs::exists(path, e) ? RESULT_FILE_ERROR : RESULT_FILE_NOT_FOUND);
        ++list->failures;
        return;
    }
    fs::path base = fs::path(path).parent_path();
    const std::size_t before = list->songs.size();
    std::string line;
    bool first = true;
    while (std::getline(in, line)) {
        if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a byte-order mark
        first = false;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        fs::path entry(line.substr(start));
        list->songs.push_back(entry.is_absolute() ? entry.string() : (base / entry).string());
    }
    if (list->songs.size() == before) {
        std::fprintf(stderr, "rqvplay: %s: the playlist names no song\n", path.c_str());
        ++list->failures;
    }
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

void ShufflePlaylist(Playlist* playlist) {
    std::random_device seed;
    std::mt19937 order(seed());
    std::shuffle(playlist->songs.begin(), playlist->songs.end(), order);
}
