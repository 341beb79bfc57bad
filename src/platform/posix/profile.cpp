// The private-profile file on Linux, read and rewritten whole on every call:
// the program reads it once at start and writes it once at exit.
#include "platform/profile.h"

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

// Whole lines, each with its own line end (if it had one) kept as it was.
using Lines = std::vector<std::string>;

enum class FileRead { Read, Missing, Failed };

FileRead ReadLines(const char* path, Lines& lines) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? FileRead::Missing : FileRead::Failed;
    std::string text;
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    if (got < 0) return FileRead::Failed;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t newline = text.find('\n', start);
        std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        lines.emplace_back(text, start, end - start);
        start = end;
    }
    return FileRead::Read;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
    return s;
}

// A line without its line end (LF or CRLF).
std::string_view Content(const std::string& line) {
    std::string_view s(line);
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

bool SectionHeader(const std::string& line, std::string_view& name) {
    std::string_view s = Trim(Content(line));
    if (s.empty() || s.front() != '[') return false;
    s.remove_prefix(1);
    name = Trim(s.substr(0, s.find(']')));
    return true;
}

bool KeyLine(const std::string& line, std::string_view& key, std::string_view& value) {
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
    if (!section || !key || !file || ReadLines(file, lines) != FileRead::Read) return false;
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
bool ReplaceFile(const char* file, const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += line;
    std::string temporary = std::string(file) + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(temporary.c_str(), file) == 0;
    if (!ok) ::unlink(temporary.c_str());
    return ok;
}

// A last line that ends in a lone CR already has half of its line end;
// a whole one more would make that CR part of the value.
void EndLastLine(Lines& lines, std::size_t index) {
    if (index >= lines.size()) return;
    std::string& line = lines[index];
    if (!line.empty() && line.back() == '\r') {
        line += '\n';
    } else if (line.empty() || line.back() != '\n') {
        line += LINE_END;
    }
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
    if (ReadLines(file, lines) == FileRead::Failed) return false;
    Place place = Find(lines, section, key);
    if (place.key != NONE) {
        std::string_view k, v;
        KeyLine(lines[place.key], k, v);
        lines[place.key] = KeyValueLine(k, value);
    } else if (place.section != NONE) {
        EndLastLine(lines, place.lastEntry);
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(place.lastEntry + 1), KeyValueLine(key, value));
    } else {
        if (!lines.empty()) EndLastLine(lines, lines.size() - 1);
        lines.push_back(SectionLine(section));
        lines.push_back(KeyValueLine(key, value));
    }
    return ReplaceFile(file, lines);
}

const ProfileService posixProfile{PosixReadString, PosixReadInt, PosixWriteString};

}  // namespace

const ProfileService& PlatformProfileService() { return posixProfile; }
