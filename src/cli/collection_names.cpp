// SPDX-License-Identifier: BSD-3-Clause
#include "cli/collection_names.h"

#include <climits>
#include <cctype>

namespace {

// Checks a file name pattern with fields in braces and expands it for one song into a single path
// component. CheckNamePattern comes first and returns a message for the first mistake, or nothing;
// CollectionFileName depends on that check, since it reports no errors itself. The expanded text
// then passes through SafeFileName, which walks it one UTF-8 character at a time with Utf8Length
// and CodePoint, replaces what a name must not hold and limits its length. NameEnding works on its
// own, and the functions share no changing state.
constexpr const char* FIELDS[] = {"name", "game", "title", "n"};

// {n} with as many digits as the list's length, so that the files sort
// in the list's order.
std::string Numbered(std::uint32_t n, std::uint32_t count) {
    std::string digits = std::to_string(n);
    const std::size_t width = std::to_string(count).size();
    // With a count of 120, 7 becomes "007"; a number already wider than the count is left whole.
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

std::string FieldValue(const std::string& field, const SongNameFields& f) {
    if (field == "name") return f.name;
    if (field == "game") return f.game.empty() ? f.name : f.game;
    if (field == "title") return f.title.empty() ? f.name : f.title;
    // Any other field name lands here too, so the pattern must have been checked before.
    return Numbered(f.n, f.count);
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bytes of the well-formed UTF-8 character at `at` (no overlong form,
// no surrogate, at most U+10FFFF), or 0.
std::size_t Utf8Length(const std::string& s, std::size_t at) {
    const auto lead = static_cast<unsigned char>(s[at]);
    std::size_t length = 0;
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    if (lead >= 0xE0 && lead <= 0xEF) length = 3;
    if (lead >= 0xF0 && lead <= 0xF4) length = 4;
    // Stray continuation bytes, C0, C1 and F5 upwards leave the length at 0. The size test must
    // precede the loop, which reads the following bytes.
    if (!length || at + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if (!IsContinuation(static_cast<unsigned char>(s[at + k]))) return 0;
    }
    const auto second = static_cast<unsigned char>(s[at + 1]);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90)) {
        return 0;
    }
    return length;
}

std::uint32_t CodePoint(const std::string& s, std::size_t at, std::size_t length) {
    // Indexed by length. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    static constexpr unsigned char LEAD_BITS[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    std::uint32_t code = static_cast<unsigned char>(s[at]) & LEAD_BITS[length];
    for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(s[at + k]) & 0x3Fu);
    return code;
}

bool IsBidiControl(std::uint32_t code) {
    return code == 0x061C || code == 0x200E || code == 0x200F || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

std::optional<std::string> CheckNamePattern(const std::string& pattern) {
    if (pattern.find('/') != std::string::npos) {
        return "--name makes one file name in DIR, with no /, not \"" + pattern + "\"";
    }
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        if (pattern[at] == '}') return "--name: a } without its {, in \"" + pattern + "\"";
        if (pattern[at] != '{') continue;
        // The first } ends the field, so "{a{n}" is rejected as the unknown field "a{n".
        const std::size_t end = pattern.find('}', at);
        if (end == std::string::npos) return "--name: a { without its }, in \"" + pattern + "\"";
        const std::string field = pattern.substr(at + 1, end - at - 1);
        bool known = false;
        for (const char* f : FIELDS) known = known || field == f;
        if (!known) return "--name knows {name}, {game}, {title} and {n}, not {" + field + "}";
        at = end;
    }
    return std::nullopt;
}

std::string CollectionFileName(const std::string& pattern, const SongNameFields& fields) {
    std::string name;
    for (std::size_t at = 0; at < pattern.size(); ++at) {
        const std::size_t end = pattern[at] == '{' ? pattern.find('}', at) : std::string::npos;
        if (end == std::string::npos) {
            name += pattern[at];
            continue;
        }
        std::string value = FieldValue(pattern.substr(at + 1, end - at - 1), fields);
        // A field's / is no folder of its own.
        for (char& c : value) c = c == '/' ? '_' : c;
        // The value is appended without being scanned again, so braces in a title stay literal.
        name += value;
        at = end;
    }
    return SafeFileName(name);
}

std::string SafeFileName(const std::string& raw) {
    std::string name;
    for (std::size_t i = 0; i < raw.size();) {
        const std::size_t length = Utf8Length(raw, i);
        const std::uint32_t code = length ? CodePoint(raw, i, length) : 0;
        // Bytes that are no character, the controls (C0, DEL, C1) and the
        // bidirectional ones, with which a name could show another ending.
        if (!length || code < 0x20 || code == 0x7F || code == '/' || (code >= 0x80 && code < 0xA0) ||
            IsBidiControl(code)) {
            name += '_';
            // A malformed byte is skipped alone, so decoding can resume at the very next one.
            i += length ? length : 1;
            continue;
        }
        name.append(raw, i, length);
        i += length;
    }
    if (name.empty()) return "_";
    // This also keeps "." and ".." from coming out as names.
    if (name[0] == '.') name[0] = '_';
    // NAME_MAX counts bytes, not characters.
    if (name.size() > NAME_MAX) {
        const std::size_t dot = name.find_last_of('.');
        std::string ending = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
        if (ending.size() > NAME_MAX / 2) ending.clear();
        // With a NAME_MAX of 255, a 300-byte name ending in ".flac" keeps at most 250 bytes before
        // it. The cut moves back while the first dropped byte is a continuation, so no character
        // is split.
        std::size_t keep = NAME_MAX - ending.size();
        while (keep > 0 && IsContinuation(static_cast<unsigned char>(name[keep]))) --keep;
        name.resize(keep);
        name += ending;
    }
    return name;
}

std::string NameEnding(const std::string& name) {
    // The folders go first, so "a.b/song" has no ending.
    const std::size_t slash = name.find_last_of('/');
    const std::string last = name.substr(slash == std::string::npos ? 0 : slash + 1);
    const std::size_t dot = last.find_last_of('.');
    std::string ending = dot == std::string::npos ? "" : last.substr(dot + 1);
    for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ending;
}
