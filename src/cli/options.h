#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// What the command line asks for: one command and the options that apply
// to it, parsed and checked before anything runs.

enum class Command { Play, Info, Events, Render, ListDevices, Help };

struct Options {
    Command command = Command::Play;
    // The command's words: FILE, or OUT FILE for --render.
    std::vector<std::string> words;
    std::optional<std::uint64_t> maxMs;
    std::optional<std::uint32_t> device;
    std::string soundFont;  // empty: the system's

    // How the song sounds and ends (play and render).
    std::optional<std::uint32_t> loops;  // the N-th backward jump, then the fade
    std::optional<double> fadeSeconds;
    std::optional<double> gain;  // the synthesizer's
    std::string audioDriver;     // FluidSynth's, for live play
    // Rendering only.
    std::string format;  // "wav", "flac", "ogg", "opus"; empty: from OUT's name
    std::optional<std::uint32_t> rate;
    bool normalize = false;
    bool loopPoints = false;
    std::optional<std::uint32_t> threads;
};

struct ParsedCommandLine {
    Options options;
    // Set when the command line is not one rqvplay takes; the text names
    // the problem. Empty with no arguments at all.
    std::optional<std::string> usageError;
};

// One grammar for every form: options anywhere, `--` ends them. Nothing is
// changed while parsing.
ParsedCommandLine ParseCommandLine(int argc, char** argv);

// The help text: every form and option.
const char* UsageText();
