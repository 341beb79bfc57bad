/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The rendered file's format (cli/audio_file.h), named here
// only, so that the forms on the library need no header of the platform.
enum class AudioFormat;

// What the command line asks for: one command and the options that apply
// to it, parsed, then validated, before anything runs.

enum class Command { Play, Info, Events, Render, ExportSmf, Map, Scan, ListDevices, Help, Version };

struct Options {
    Command command = Command::Play;
    // The command's words, in the order its form names them: FILE; OUT
    // and FILE for --render and --export-smf; FILE and OUT for --map; DIR
    // for --scan; DIR and the songs for a collection's --render.
    std::vector<std::string> words;
    std::optional<std::uint64_t> maxMs;
    std::optional<std::uint32_t> device;
    std::string soundFont;  // empty: the system's
    bool json = false;

    // How the song sounds and ends (play and render); --export-smf unrolls
    // `loops` passes (1 when not given).
    std::optional<std::uint32_t> loops;  // the N-th backward jump, then the fade
    std::optional<double> fadeSeconds;
    std::optional<double> gain;  // the synthesizer's
    std::string audioDriver;     // FluidSynth's, for live play
    // Rendering only.
    std::string formatName;  // --format as given; empty: OUT's name tells
    AudioFormat format{};    // WAV until ValidateOptions settles it
    std::optional<std::uint32_t> rate;
    bool normalize = false;
    bool loopPoints = false;
    std::optional<std::uint32_t> threads;
    // A collection (--render DIR/ SONG...): each song's file in DIR, named
    // by the pattern, `jobs` songs at once. ValidateOptions tells it from
    // a single render.
    bool collection = false;
    std::string namePattern;  // empty: the default
    std::optional<std::uint32_t> jobs;
    // Forms that write a file: one that exists may be replaced.
    bool force = false;

    // Live play: where each song starts, in seconds; no info lines and no
    // status line.
    std::optional<double> startSeconds;
    bool quiet = false;

    // Several songs (play): the words are songs, folders and M3U lists.
    bool shuffle = false;
    bool repeat = false;
    bool recursive = false;  // folders' folders too
};

struct ParsedCommandLine {
    Options options;
    // Set when the command line is not one rqvplay takes: one line naming
    // the option or the value at fault.
    std::optional<std::string> usageError;
};

// One grammar for every form: options anywhere, `--` ends them. Each
// option is read and checked by itself (its value, whether the form takes
// it). Nothing is changed while parsing.
ParsedCommandLine ParseCommandLine(int argc, char** argv);

// What the options and words mean together, once each has been read: the
// usage problem in one line, or none when the command can run. Settles
// what follows from the words (the format a render writes).
std::optional<std::string> ValidateOptions(Options* options);

inline constexpr std::uint32_t MAX_LOOPS = 1000;
inline constexpr std::uint32_t MAX_JOBS = 256;
inline constexpr const char* DEFAULT_NAME_PATTERN = "{name}.flac";
