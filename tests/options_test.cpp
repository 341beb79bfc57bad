// SPDX-License-Identifier: BSD-3-Clause
// rqvplay's command line read into one record and validated: the values
// at the edges of what each option takes, and what the words settle.
#include "cli/options.h"
#include "cli/audio_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifndef RQV_WITH_FLUIDSYNTH
// Runs a table of command lines through two stages: ParseCommandLine turns the words into Options
// or a usage error, and ValidateOptions then checks what the values mean together. A case expects
// either the exact text of the problem or, where that is null, a condition that holds for the
// options. Many cases come in pairs, one on each side of a limit. RQV_WITH_FLUIDSYNTH falls back
// to 0 where the build does not set it, because one expected text depends on it.
#define RQV_WITH_FLUIDSYNTH 0
#endif

namespace {

struct CommandLineCase {
    const char* name;
    // The words after the program's name, which the test puts in front itself.
    std::vector<std::string> args;
    const char* problem;                              // null: the command can run
    // Called only where problem is null, so a case that expects a problem may leave it out and any
    // other must give it.
    bool (*holds)(const Options& options) = nullptr;  // what it then asks for
};

// 18446744073709551 ms is 2^64 / 1000 rounded down: times 1000 it still fits 64-bit microseconds,
// and one more would not. Device 4294967295, 2^32 - 1, is the default's own number and cannot be
// asked for, so 4294967294 is the last one taken. The rate check for Opus is expected only with
// FluidSynth compiled in; without it the same command passes, hence a condition that accepts
// anything. Names become part of the test names, so they must be unique and made of letters and
// digits.
const CommandLineCase commandLineCases[] = {
    {"MaxMsUpToWhatMicrosecondsHold",
     {"--events", "s.rqv", "--max-ms", "18446744073709551"},
     nullptr,
     [](const Options& o) { return o.command == Command::Events && o.maxMs == 18446744073709551u; }},
    {"MaxMsBeyond",
     {"--events", "s.rqv", "--max-ms", "18446744073709552"},
     "--max-ms takes a whole number of milliseconds, not \"18446744073709552\""},
    {"DeviceBelowTheDefaultsNumber",
     {"s.rqv", "--device", "4294967294"},
     nullptr,
     [](const Options& o) { return o.command == Command::Play && o.device == 4294967294u; }},
    {"DeviceTheDefaultsNumber",
     {"s.rqv", "--device", "4294967295"},
     "--device takes a device number, not \"4294967295\""},
    {"LoopsFromOne",
     {"--export-smf", "o.mid", "s.rqv", "--loops", "1"},
     nullptr,
     [](const Options& o) { return o.loops == 1u; }},
    {"LoopsNotNone",
     {"--export-smf", "o.mid", "s.rqv", "--loops", "0"},
     "--loops takes a number of passes from 1 to 1000, not \"0\""},
    {"FadeAFraction",
     {"s.rqv", "--loops", "2", "--fade", ".5"},
     nullptr,
     [](const Options& o) { return o.loops == 2u && o.fadeSeconds == 0.5; }},
    {"FadeUpToAnHour",
     {"s.rqv", "--loops", "2", "--fade", "3600"},
     nullptr,
     [](const Options& o) { return o.fadeSeconds == 3600.0; }},
    {"FadePastAnHour",
     {"s.rqv", "--loops", "2", "--fade", "3600.5"},
     "--fade takes seconds from 0 to 3600, not \"3600.5\""},
    {"FadeAPointWithoutDigits",
     {"s.rqv", "--loops", "2", "--fade", "5."},
     "--fade takes seconds from 0 to 3600, not \"5.\""},
    {"GainPastTen", {"s.rqv", "--gain", "10.5"}, "--gain takes 0 to 10, not \"10.5\""},
    {"AnEmptySoundFont", {"s.rqv", "--soundfont", ""}, "--soundfont takes a file, not \"\""},
    {"ThreadsUpTo256",
     {"--render", "o.wav", "s.rqv", "--threads", "256"},
     nullptr,
     [](const Options& o) { return o.threads == 256u; }},
    {"ThreadsPast256", {"--render", "o.wav", "s.rqv", "--threads", "257"}, "--threads takes 1 to 256, not \"257\""},
    {"RateBelow8000",
     {"--render", "o.wav", "s.rqv", "--rate", "7999"},
     "--rate takes 8000 to 96000 samples a second, not \"7999\""},
    {"ForceForEveryFormThatWrites",
     {"--map", "s.rqv", "o.png", "--force"},
     nullptr,
     [](const Options& o) { return o.command == Command::Map && o.force; }},
    {"ForceNotByDefault", {"--export-smf", "o.mid", "s.rqv"}, nullptr, [](const Options& o) { return !o.force; }},
    {"ForceOnlyWhereAFileIsWritten", {"--info", "s.rqv", "--force"}, "--info does not take --force"},
    {"FlagsSet",
     {"--scan", "d", "--json"},
     nullptr,
     [](const Options& o) {
         // words holds what is left once the command and the flags are taken out, here the folder
         // alone. A flag that was not given, as normalize here, stays off.
         return o.command == Command::Scan && o.json && !o.normalize && o.words == std::vector<std::string>{"d"};
     }},
    {"TheLastValueCounts",
     {"--events", "s.rqv", "--max-ms", "x", "--max-ms", "7"},
     nullptr,
     [](const Options& o) { return o.maxMs == 7u; }},
    // What the words settle, once every option has been read.
    {"FormatByTheEndingInAnyCase",
     {"--render", "O.FLAC", "s.rqv"},
     nullptr,
     [](const Options& o) { return o.format == AudioFormat::Flac; }},
    {"OgaIsOgg",
     {"--render", "o.oga", "s.rqv"},
     nullptr,
     [](const Options& o) { return o.format == AudioFormat::Vorbis; }},
    {"FormatOverTheEnding",
     {"--render", "o.wav", "s.rqv", "--format", "opus"},
     nullptr,
     [](const Options& o) { return o.format == AudioFormat::Opus; }},
    {"StandardOutputIsWav",
     {"--render", "-", "s.rqv"},
     nullptr,
     [](const Options& o) { return o.format == AudioFormat::Wav; }},
    {"StandardOutputOnlyWav", {"--render", "-", "s.rqv", "--format", "flac"}, "--render - writes WAV only"},
    {"FormatNamesOnly",
     {"--render", "o.wav", "s.rqv", "--format", "WAV"},
     "--format takes wav, flac, ogg or opus, not \"WAV\""},
    {"ADotInTheFolderIsNoEnding",
     {"--render", "d.ogg/out", "s.rqv"},
     "--render cannot tell the format of \"d.ogg/out\": name it .wav, .flac, .ogg or .opus, or give --format"},
    {"OpusAtItsRates",
     {"--render", "o.opus", "s.rqv", "--rate", "24000"},
     nullptr,
     [](const Options& o) { return o.format == AudioFormat::Opus && o.rate == 24000u; }},
    {"OtherFormatsAtAnyRate",
     {"--render", "o.ogg", "s.rqv", "--rate", "44100"},
     nullptr,
     [](const Options& o) { return o.rate == 44100u; }},
    {"OpusNotAtOthers",
     {"--render", "o.opus", "s.rqv", "--rate", "44100"},
     RQV_WITH_FLUIDSYNTH ? "--rate for Opus takes 8000, 12000, 16000, 24000 or 48000" : nullptr,
     [](const Options&) { return true; }},
    // Without --loops the fade is the f key's, and l's once it counts loops.
    {"FadeWhenPlayingIsTheKeys",
     {"s.rqv", "--fade", "2"},
     nullptr,
     [](const Options& o) { return o.fadeSeconds == 2.0 && !o.loops; }},
    {"FadeWithoutLoopsRenders",
     {"--render", "o.wav", "s.rqv", "--fade", "2"},
     nullptr,
     [](const Options& o) { return o.fadeSeconds == 2.0 && !o.loops; }},
    {"LoopPointsAlone",
     {"--render", "o.wav", "s.rqv", "--loop-points", "--max-ms", "5"},
     "--loop-points renders one pass of the loop: it takes no --loops, --fade or --max-ms"},
    {"MapEndingInAnyCase",
     {"--map", "s.rqv", "m.PNG"},
     nullptr,
     [](const Options& o) { return o.command == Command::Map; }},
    {"MapNotJpeg", {"--map", "s.rqv", "m.jpg"}, "--map writes OUT.svg or OUT.png, not \"m.jpg\""},
    // A grammar problem comes before what the values mean together.
    {"GrammarFirst", {"s.rqv", "--fade", "2", "--max-ms", "5"}, "--play does not take --max-ms"},
};

class CommandLine : public ::testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, ParsedAndValidated) {
    const CommandLineCase& c = GetParam();
    std::vector<std::string> texts{"rqvplay"};
    texts.insert(texts.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // The pointers are taken once texts is complete: a string added later could move the others
    // and leave argv pointing at freed memory. Unlike main's argv, this one has no null pointer
    // after the last word, so the parser has to go by the count.
    for (std::string& t : texts) argv.push_back(t.data());
    ParsedCommandLine parsed = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    // Validation runs only where parsing found no problem, so a grammar problem is never replaced
    // by one about the values. The table's last case, with --fade and --max-ms, rests on this.
    if (!parsed.usageError) parsed.usageError = ValidateOptions(&parsed.options);
    if (c.problem) {
        // A command accepted by mistake shows up as "(none)" in the failure, where reading the
        // empty optional itself would be undefined.
        EXPECT_EQ(parsed.usageError.value_or("(none)"), c.problem);
    } else {
        // An ASSERT, so that holds is not asked about options that were refused; comparing with an
        // empty text prints the unexpected problem.
        ASSERT_EQ(parsed.usageError.value_or(""), "");
        EXPECT_TRUE(c.holds(parsed.options));
    }
}

INSTANTIATE_TEST_SUITE_P(Rqvplay, CommandLine, ::testing::ValuesIn(commandLineCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
