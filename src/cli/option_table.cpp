// SPDX-License-Identifier: BSD-3-Clause
#include "cli/option_table.h"

#include "platform/midi_stream.h"

#include <iterator>
#include <limits>

namespace {

// The words of --loops say its range.
static_assert(MAX_LOOPS == 1000);

// Holds the grammar of the command line as two compile-time arrays, so that the parser needs no
// code of its own for a single option. ParseCommandLine walks this array through OptionTable to
// register each name with CLI11, then to test each given option's bit against the chosen form's
// mask, then to read its text by kind and range and hand the result to the row's store function.
// The forms array supplies that mask, the word count and the words of the refusals. EntriesAgree
// checks the option rows while compiling. Row order counts: when two values are bad, the earlier
// row's is refused.
constexpr OptionEntry optionTable[] = {
    {MAX_MS, "--max-ms", "T",
     "stop before the first event later than T ms; with --render, the audio file lasts at most T ms", ValueKind::Whole,
     0, std::numeric_limits<std::uint64_t>::max() / 1000u, "a whole number of milliseconds",
     [](Options* o, const OptionValue& v) { o->maxMs = v.whole; }},
    {DEVICE, "--device", "N", "play on device N of --list-devices instead of the default", ValueKind::Whole, 0,
     MIDI_MAPPER - 1u, "a device number",
     [](Options* o, const OptionValue& v) { o->device = static_cast<std::uint32_t>(v.whole); }},
    {SOUNDFONT, "--soundfont", "SF2",
     "the General MIDI sound font the synthesizer loads (default: the first of "
     "/usr/share/sounds/sf2/{FluidR3_GM,TimGM6mb,default-GM}.sf2)",
     ValueKind::Name, 0, 0, "a file", [](Options* o, const OptionValue& v) { o->soundFont = v.text; }},
    {LOOPS, "--loops", "N",
     "passes through a looping song's loop, 1 to 1000: play and --render take the intro and N passes, then "
     "fade out (live play otherwise loops until stopped; a render's default is 2); --export-smf unrolls N "
     "passes (default 1)",
     ValueKind::Whole, 1, MAX_LOOPS, "a number of passes from 1 to 1000",
     [](Options* o, const OptionValue& v) { o->loops = static_cast<std::uint32_t>(v.whole); }},
    {FADE, "--fade", "S", "the fade after the last loop, and the f key's, in seconds (default 8)", ValueKind::Decimal,
     0, 3600, "seconds from 0 to 3600", [](Options* o, const OptionValue& v) { o->fadeSeconds = v.decimal; }},
    {GAIN, "--gain", "G", "the synthesizer's gain, 0 to 10 (default 0.2, the level of FluidSynth's own player)",
     ValueKind::Decimal, 0, 10, "0 to 10", [](Options* o, const OptionValue& v) { o->gain = v.decimal; }},
    {AUDIO_DRIVER, "--audio-driver", "NAME",
     "the synthesizer's audio output, one of FluidSynth's drivers (pulseaudio, alsa, jack, sdl2, oss, file, "
     "...); default: the first that opens, else it plays on in silence",
     ValueKind::Name, 0, 0, "a driver's name", [](Options* o, const OptionValue& v) { o->audioDriver = v.text; }},
    {FORMAT, "--format", "F", "wav, flac, ogg or opus, whatever OUT is called", ValueKind::Text, 0, 0, nullptr,
     [](Options* o, const OptionValue& v) { o->formatName = v.text; }},
    {RATE, "--rate", "HZ", "the rendered file's sample rate, 8000 to 96000 (default 44100, Opus 48000)",
     ValueKind::Whole, 8000, 96000, "8000 to 96000 samples a second",
     [](Options* o, const OptionValue& v) { o->rate = static_cast<std::uint32_t>(v.whole); }},
    {NORMALIZE, "--normalize", nullptr, "scale the rendered file so that its peak is -1 dBFS", ValueKind::Flag, 0, 0,
     nullptr, [](Options* o, const OptionValue&) { o->normalize = true; }},
    {LOOP_POINTS, "--loop-points", nullptr,
     "render the intro and one pass of the loop, and mark the loop in the file (a WAV smpl loop, LOOPSTART "
     "and LOOPLENGTH comments in FLAC and Ogg)",
     ValueKind::Flag, 0, 0, nullptr, [](Options* o, const OptionValue&) { o->loopPoints = true; }},
    {THREADS, "--threads", "N",
     "synthesizer threads for --render, 1 to 256 (default: for a render of 20 s or more, as many as the machine "
     "has, up to 4; else 1); the samples are the same",
     ValueKind::Whole, 1, 256, "1 to 256",
     [](Options* o, const OptionValue& v) { o->threads = static_cast<std::uint32_t>(v.whole); }},
    {NAME, "--name", "PATTERN",
     "the file names of a collection's --render: {name} (the song's file name without its extension), {game} and "
     "{title} (the catalogue's; the song's name when it does not know them), {n} (the place in the list, from 1, "
     "with as many digits as the list's length) and any other text but /; its ending chooses the format (default "
     "{name}.flac); what would not do as a file name is made safe (/ and control characters become _, and so "
     "does a leading .)",
     ValueKind::Name, 0, 0, "a pattern", [](Options* o, const OptionValue& v) { o->namePattern = v.text; }},
    {JOBS, "--jobs", "N",
     "songs a collection's --render renders at once, each on a thread of its own, 1 to 256 (default: the "
     "cores); the files are the same",
     ValueKind::Whole, 1, MAX_JOBS, "1 to 256",
     [](Options* o, const OptionValue& v) { o->jobs = static_cast<std::uint32_t>(v.whole); }},
    {START, "--start", "T",
     "start each song T seconds in, with the state of everything before (the right pass of a loop); a song "
     "that ends before T is passed over",
     ValueKind::Decimal, 0, 86400, "seconds from 0 to 86400",
     [](Options* o, const OptionValue& v) { o->startSeconds = v.decimal; }},
    {QUIET, "--quiet", nullptr, "show neither the six lines of each song nor the status line; errors still show",
     ValueKind::Flag, 0, 0, nullptr, [](Options* o, const OptionValue&) { o->quiet = true; }},
    {FORCE, "--force", nullptr,
     "let --render, --export-smf and --map replace a file that exists (never the song or the sound font); "
     "without it they refuse. A single --render, --export-smf or --map follows a symbolic link and replaces "
     "the file it leads to; a --render into a folder never writes through one: it replaces the link itself",
     ValueKind::Flag, 0, 0, nullptr, [](Options* o, const OptionValue&) { o->force = true; }},
    {JSON, "--json", nullptr,
     "with --info, one JSON object: path, size, crc32, timebase, totalMs, blocks, loops, loopStartMs, "
     "loopLengthMs, game, title and type, or path and error {code, message}; with --scan, one such object a line",
     ValueKind::Flag, 0, 0, nullptr, [](Options* o, const OptionValue&) { o->json = true; }},
    {SHUFFLE, "--shuffle", nullptr, "play the songs in a random order", ValueKind::Flag, 0, 0, nullptr,
     [](Options* o, const OptionValue&) { o->shuffle = true; }},
    {REPEAT, "--repeat", nullptr, "start the list again after its last song", ValueKind::Flag, 0, 0, nullptr,
     [](Options* o, const OptionValue&) { o->repeat = true; }},
    {RECURSIVE, "--recursive", nullptr, "take the RQV files of folders within folders too", ValueKind::Flag, 0, 0,
     nullptr, [](Options* o, const OptionValue&) { o->recursive = true; }},
};

// A flag is an option without a value, and every value is checked with
// the words a refusal gives.
constexpr bool EntriesAgree() {
    // Both this loop and the table are constant expressions, so the walk costs nothing at run time
    // and a row is judged as soon as it is compiled.
    for (const OptionEntry& o : optionTable) {
        // The parser looks at `value` to choose between a CLI11 option and a CLI11 flag, while
        // ReadValue looks at `kind`. If the two disagreed, a row of kind Flag with a value name
        // would swallow the next word and then drop it unread, and a Whole row without one would
        // be read from an empty text and refused each time it was given.
        if ((o.value == nullptr) != (o.kind == ValueKind::Flag)) return false;
        // These are the kinds for which ReadValue can answer false. Flag and Text accept whatever
        // they get, so no refusal is ever worded for them.
        const bool checked = o.kind == ValueKind::Whole || o.kind == ValueKind::Decimal || o.kind == ValueKind::Name;
        // A refusal joins `takes` to a std::string, which must not be given a null pointer, so a
        // kind that can fail needs the text; one that cannot must leave it null, as --format does.
        // A min above max would make a Whole option refuse every number. Rows without a range pass
        // with 0 and 0, and --rate passes with 8000 and 96000.
        if (checked != (o.takes != nullptr) || o.min > o.max) return false;
    }
    // Whether a max fits the field it ends in is not part of this check, and the store functions
    // narrow with a plain cast, so the range in the row is what keeps the number whole. The max of
    // --max-ms is chosen likewise: 18446744073709551 ms times 1000 still fits in 64 bits.
    return true;
}
// A row that breaks the rules stops the build here, before any command line could reach it.
static_assert(EntriesAgree());

// One row for each Command. With moreWords set, as for --play and --render, wordCount is the least
// number of words; otherwise it is the exact number. An option whose bit is absent from a row's
// mask is refused by name, so --scan with --recursive fails although both are known. The --help
// and --version rows have an empty mask that is never consulted, as the parser returns for them
// before it looks at options. Play must stay first, because FormOf falls back on the first row.
// When two commands are given, the message names them in this order, not in the order typed.
constexpr Form forms[] = {
    {Command::Play, "--play", "SONG...", 1, "a FILE to play",
     DEVICE | SOUNDFONT | PLAYLIST | LOOPS | FADE | GAIN | AUDIO_DRIVER | START | QUIET,
     "play each SONG in real time on the default device (the synthesizer), showing its six --info lines "
     "and the elapsed time; a SONG is an RQV file, a folder (its RQV files in name order) or an M3U "
     "playlist; on a terminal the keys are space pause and resume, r restart, n and p next and previous "
     "song, + and - volume, left and right seek 10 s, Shift+left and right (or , and .) seek 1 s, q quit "
     "(see Keys); Ctrl+C, SIGTERM or SIGHUP stops it with every note silenced, Ctrl+Z suspends it; without "
     "an audio output it plays on in silence; --play may be left out",
     true},
    {Command::Info, "--info", "FILE", 1, "a FILE", JSON,
     "check FILE and print its path, game, title, module type, timebase and total time, one line each"},
    {Command::Events, "--events", "FILE", 1, "a FILE", MAX_MS,
     "play FILE through the stream player in virtual time and print each event as a MIDI device receives "
     "it: time in microseconds, delta ticks, event word, and a long event's parameter bytes"},
    {Command::Render, "--render", "OUT FILE | DIR/ SONG...", 2, "OUT and FILE",
     MAX_MS | SOUNDFONT | LOOPS | FADE | GAIN | FORMAT | RATE | NORMALIZE | LOOP_POINTS | THREADS | FORCE | NAME |
         JOBS | RECURSIVE,
     "render FILE with the synthesizer into OUT, as fast as it goes: WAV, FLAC, Ogg Vorbis or Ogg Opus by "
     "OUT's name (.wav, .flac, .ogg, .opus), 16-bit stereo; OUT - writes WAV to standard output. A song that "
     "ends: to its last event, 400 ms and its release; one that loops: 2 loops and an 8 s fade; --max-ms T "
     "cuts it at T with a 20 ms fade. Title and album come from the catalogue. Into a folder (DIR/, or one "
     "that exists): each SONG (songs, folders and M3U lists, as for play) into a file of its own named by "
     "--name, --jobs songs at once, each file the same as the song rendered alone; a song that fails is "
     "reported and passed over, and names that two songs would share are refused before anything is written; "
     "--max-ms, --loop-points, --threads and --format are for one song; --name, --jobs and --recursive for a "
     "folder",
     true},
    {Command::ExportSmf, "--export-smf", "OUT.mid FILE", 2, "OUT.mid and FILE", LOOPS | FORCE,
     "write what the device receives from FILE as a Standard MIDI File, format 0, the song's timebase "
     "as its division: short messages, tempo changes and system-exclusive messages at their ticks, "
     "held-back events' time kept; a looping song unrolled through --loops passes of its loop, the last "
     "pass between the markers \"loopStart\" and \"loopEnd\", with controller 111 at its start"},
    {Command::Map, "--map", "FILE OUT.svg|OUT.png", 2, "FILE and OUT.svg or OUT.png", FORCE,
     "draw FILE's song map into OUT.svg or OUT.png: the blocks along a time axis with their ids, the "
     "loop links as arcs, the tempo changes and the notes as a piano roll coloured by channel, with the "
     "title and the total time; a looping song shows its intro and one pass"},
    {Command::Scan, "--scan", "DIR", 1, "a DIR", JSON,
     "identify every .rqv file under DIR (and its subfolders), one line each in path order: CRC-32, "
     "size, total time, loop start and length, module type, path, game and title, or the error code "
     "and reason; exit status 1 when any file is bad"},
    {Command::ListDevices, "--list-devices", "", 0, "", SOUNDFONT,
     "list the MIDI output devices: 0 is the synthesizer, then the ALSA sequencer ports"},
    {Command::Help, "--help", "", 0, "", 0, "print this help (also -h)"},
    {Command::Version, "--version", "", 0, "", 0,
     "print the version of rqvplay, and of FluidSynth when it is built with it"},
};

}  // namespace

// The span views an array of static storage, so it stays valid for the whole run and copies
// nothing. The parser keeps its own lists parallel to it, using the same index for a row and for
// what was given.
std::span<const OptionEntry> OptionTable() { return optionTable; }
// Likewise a view without an owner; the position of a form here is also its position in the
// parser's list of commands seen.
std::span<const Form> FormTable() { return forms; }

// Finds a command's row by searching the array, and answers with a reference into it that a caller
// may keep. ParseCommandLine uses it to get the --play row when no command option was given.
const Form& FormOf(Command command) {
    // By reference, as the address of `f` outlives the loop; a copy would leave the caller with a
    // dangling reference.
    for (const Form& f : forms) {
        // The first match wins, so a second row for the same command would never be found here.
        if (f.command == command) return f;
    }
    // Each Command has a row, so this is reached only by a value outside the enum or one added
    // without its row. A reference has to refer to something, and the --play row serves.
    return forms[0];
}
