// SPDX-License-Identifier: BSD-3-Clause
// The private-profile file on Linux, read and rewritten whole on every call:
// the program reads it once at start and writes it once at exit.
#include "platform/profile.h"

#include "platform/posix/profile_storage.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view LINE_END = "\r\n";  // what Windows tools expect

// The file's text and its whole lines, each a view into the text with its
// own line end (if it had one) kept as it was. One allocation for the
// text and one for the views, however many lines: a fuzz target calls
// this a hundred times per input.
struct Lines {
    std::string text;
    std::vector<std::string_view> views;

    std::size_t size() const { return views.size(); }
    std::string_view operator[](std::size_t i) const { return views[i]; }
    std::size_t Start(std::size_t i) const { return static_cast<std::size_t>(views[i].data() - text.data()); }
    std::size_t End(std::size_t i) const { return Start(i) + views[i].size(); }
};

ProfileFileRead DiskRead(const char* file, std::string* text) {
    int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ProfileFileRead::Missing : ProfileFileRead::Failed;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text->append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    return got < 0 ? ProfileFileRead::Failed : ProfileFileRead::Read;
}

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

// Into a file beside it first, then renamed over it: a crash leaves either
// the old file or the new one, never half of one.
bool DiskReplace(const char* file, const std::string& text) {
    std::string temporary = std::string(file) + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), file) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

const ProfileStorage diskStorage{DiskRead, DiskReplace};
std::atomic<const ProfileStorage*> storageSlot{nullptr};

const ProfileStorage& Storage() {
    const ProfileStorage* s = storageSlot.load(std::memory_order_acquire);
    return s ? *s : diskStorage;
}

ProfileFileRead ReadLines(const char* path, Lines& lines) {
    const ProfileFileRead read = Storage().read(path, &lines.text);
    if (read != ProfileFileRead::Read) return read;
    const std::string_view text(lines.text);
    std::size_t count = 1;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1)) ++count;
    lines.views.reserve(count);
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        lines.views.push_back(text.substr(start, end - start));
        start = end;
    }
    return ProfileFileRead::Read;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A line without its line end (LF or CRLF).
std::string_view Content(std::string_view line) {
    std::string_view s = line;
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldCase(a[i]) != FoldCase(b[i])) return false;
    }
    return true;
}

bool SectionHeader(std::string_view line, std::string_view& name) {
    std::string_view s = Trim(Content(line));
    if (s.empty() || s.front() != '[') return false;
    s.remove_prefix(1);
    name = Trim(s.substr(0, s.find(']')));
    return true;
}

bool KeyLine(std::string_view line, std::string_view& key, std::string_view& value) {
    std::string_view s = Content(line);
    std::size_t equals = s.find('=');
    if (equals == std::string_view::npos) return false;
    key = Trim(s.substr(0, equals));
    value = Trim(s.substr(equals + 1));
    return true;
}

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

struct Place {
    std::size_t section = NONE;  // the section's header line
    std::size_t key = NONE;
    std::size_t lastEntry = NONE;  // the section's last line that is not blank
    std::string_view value;
};

// The first section of that name, and the first key of that name in it.
Place Find(const Lines& lines, std::string_view section, std::string_view key) {
    Place place;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view name;
        if (SectionHeader(lines[i], name)) {
            if (place.section != NONE) break;
            if (SameName(name, section)) place.section = place.lastEntry = i;
            continue;
        }
        if (place.section == NONE) continue;
        if (!Trim(Content(lines[i])).empty()) place.lastEntry = i;
        std::string_view k, v;
        if (place.key == NONE && KeyLine(lines[i], k, v) && SameName(k, key)) {
            place.key = i;
            place.value = v;
        }
    }
    return place;
}

std::string_view WithoutQuotes(std::string_view value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// Only a key that is present has a value; `value` views into `lines`.
bool LookUp(const char* section, const char* key, const char* file, Lines& lines, std::string_view& value) {
    if (!section || !key || !file || ReadLines(file, lines) != ProfileFileRead::Read) return false;
    Place place = Find(lines, section, key);
    if (place.key == NONE) return false;
    value = WithoutQuotes(place.value);
    return true;
}

std::uint32_t PosixReadString(const char* section, const char* key, const char* defaultValue, char* buffer,
                              std::uint32_t capacity, const char* file) {
    if (!buffer || capacity == 0) return 0;
    Lines lines;
    std::string_view value;
    if (!LookUp(section, key, file, lines, value)) {
        // Trailing blanks of the default go too, as on Windows.
        value = defaultValue ? std::string_view(defaultValue) : std::string_view("");
        while (!value.empty() && IsBlank(value.back())) value.remove_suffix(1);
    }
    std::size_t n = value.size() < capacity - 1 ? value.size() : capacity - 1;
    std::memcpy(buffer, value.data(), n);
    buffer[n] = '\0';
    return static_cast<std::uint32_t>(n);
}

std::int32_t PosixReadInt(const char* section, const char* key, std::int32_t defaultValue, const char* file) {
    Lines lines;
    std::string_view value;
    // A key whose value is empty counts as missing, as on Windows.
    if (!LookUp(section, key, file, lines, value) || value.empty()) return defaultValue;
    bool negative = false;
    if (!value.empty() && (value.front() == '-' || value.front() == '+')) {
        negative = value.front() == '-';
        value.remove_prefix(1);
    }
    // Wraps modulo 2^32 like the system's conversion.
    std::uint32_t magnitude = 0;
    for (char c : value) {
        if (c < '0' || c > '9') break;
        magnitude = magnitude * 10u + static_cast<std::uint32_t>(c - '0');
    }
    return static_cast<std::int32_t>(negative ? 0u - magnitude : magnitude);
}

// What ends a line before another goes after it. A last line that ends
// in a lone CR already has half of its line end; a whole one more would
// make that CR part of the value.
std::string_view LineEndAfter(std::string_view line) {
    if (!line.empty() && line.back() == '\r') return "\n";
    if (line.empty() || line.back() != '\n') return LINE_END;
    return "";
}

// Built by appending: GCC 12 at -O2 and above takes the chained operator+
// of a temporary for an overlapping copy and warns (-Wrestrict).
std::string KeyValueLine(std::string_view key, std::string_view value) {
    std::string line;
    line.reserve(key.size() + 1 + value.size() + LINE_END.size());
    line.append(key).append(1, '=').append(value).append(LINE_END);
    return line;
}

std::string SectionLine(std::string_view section) {
    std::string line;
    line.reserve(section.size() + 2 + LINE_END.size());
    line.append(1, '[').append(section).append(1, ']').append(LINE_END);
    return line;
}

bool PosixWriteString(const char* section, const char* key, const char* value, const char* file) {
    if (!section && !key && !value) return true;  // nothing is cached here
    if (!section || !key || !value || !file) return false;
    Lines lines;
    if (ReadLines(file, lines) == ProfileFileRead::Failed) return false;
    const std::string_view text(lines.text);
    Place place = Find(lines, section, key);
    std::string out;
    if (place.key != NONE) {
        std::string_view k, v;
        KeyLine(lines[place.key], k, v);
        out.append(text.substr(0, lines.Start(place.key)))
            .append(KeyValueLine(k, value))
            .append(text.substr(lines.End(place.key)));
    } else if (place.section != NONE) {
        const std::size_t end = lines.End(place.lastEntry);
        out.append(text.substr(0, end))
            .append(LineEndAfter(lines[place.lastEntry]))
            .append(KeyValueLine(key, value))
            .append(text.substr(end));
    } else {
        out.append(text);
        if (lines.size() > 0) out.append(LineEndAfter(lines[lines.size() - 1]));
        out.append(SectionLine(section)).append(KeyValueLine(key, value));
    }
    return Storage().replace(file, out);
}

const ProfileService posixProfile{PosixReadString, PosixReadInt, PosixWriteString};

}  // namespace

const ProfileService& PlatformProfileService() { return posixProfile; }

void SetProfileStorage(const ProfileStorage* storage) { storageSlot.store(storage, std::memory_order_release); }
