/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include "cli/options.h"

#include <cstdint>
#include <span>
#include <string>

// The command line's two tables, from which the parser, the check of each
// value and the help are all built: every form with the words and options
// it takes, every option with what its value must be and where it goes.

// The options that take part in some forms, as bits of Form::options.
enum OptionBit : unsigned {
    MAX_MS = 1,
    DEVICE = 2,
    SOUNDFONT = 4,
    LOOPS = 8,
    JSON = 16,
    SHUFFLE = 32,
    REPEAT = 64,
    RECURSIVE = 128,
    FADE = 256,
    GAIN = 512,
    AUDIO_DRIVER = 1024,
    FORMAT = 2048,
    RATE = 4096,
    NORMALIZE = 8192,
    LOOP_POINTS = 16384,
    THREADS = 32768,
    FORCE = 65536,
    START = 1u << 17,
    QUIET = 1u << 18,
    NAME = 1u << 19,
    JOBS = 1u << 20,
};
// Those that play several songs.
inline constexpr unsigned PLAYLIST = SHUFFLE | REPEAT | RECURSIVE;

// How an option's value is read.
enum class ValueKind {
    Flag,     // it has none
    Whole,    // digits only, from `min` to `max`
    Decimal,  // digits, optionally a point and more, up to `max`
    Name,     // any text but an empty one
    Text,     // any text; ValidateOptions judges it with the form's words
};

// A value once read, in the field of its kind.
struct OptionValue {
    std::uint64_t whole = 0;
    double decimal = 0;
    std::string text;
};

struct OptionEntry {
    OptionBit bit;
    const char* name;
    const char* value;  // the value's name in the help; null for a flag
    const char* help;
    ValueKind kind;
    std::uint64_t min;
    std::uint64_t max;
    // What a value must be, as the message refusing one says it:
    // "--rate takes TAKES, not "5"".
    const char* takes;
    // Puts a value that passed into the options (a flag: sets it).
    void (*store)(Options* options, const OptionValue& value);
};

// Each command, with the words it takes and the options that apply to it.
struct Form {
    Command command;
    const char* flag;  // the option that asks for it
    const char* words;
    std::size_t wordCount;
    const char* wordsText;  // for the message when the words fall short
    unsigned options;
    const char* help;
    // Any number of words from wordCount on (the songs of a list).
    bool moreWords = false;
};

// In the order the help lists them.
std::span<const OptionEntry> OptionTable();
std::span<const Form> FormTable();

const Form& FormOf(Command command);
