// SPDX-License-Identifier: BSD-3-Clause
#include "cli/help.h"

#include "cli/option_table.h"

#include <utility>

#ifndef RQV_WITH_FLUIDSYNTH
// Left at 0 when the build does not define it, so the plain `if` in UsageText compiles either way
// and drops the Environment section.
#define RQV_WITH_FLUIDSYNTH 0
#endif

namespace {

// Words of `text` filled into lines of `width` columns, each after
// `indent` spaces; the first line continues after `first` columns.
std::string Wrap(const std::string& text, std::size_t first, std::size_t indent, std::size_t width) {
    std::string out;
    // `column` is where the next character would stand. Equal to `indent`, it means a line has
    // just begun, so the next word needs no space before it.
    std::size_t column = first;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        // The 1 is the space before the word. With width 79 and column 75, a word of 3 letters
        // ends at 79 and stays, one of 4 begins a new line. At the start of a line the test is not
        // made, so a word wider than the line runs over instead of breaking for ever.
        if (column > indent && column + 1 + word.size() > width) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        } else if (column < indent) {
            // Only the first line can begin short of the indent. After "  0", 3 columns long, 17
            // spaces bring the help to column 20.
            out += std::string(indent - column, ' ');
            column = indent;
        }
        out += word;
        column += word.size();
    }
    // The newline is added even for an empty text, so each entry ends its own line.
    return out + "\n";
}

// "  NAME  help", the help from column 20 (on a line of its own under a
// long name).
std::string Entry(const std::string& name, const char* help) {
    constexpr std::size_t column = 20;
    std::string line = "  " + name;
    // At least two spaces part name and help. A name of 16 letters makes 18 columns and still fits
    // before column 20; one of 17 sends the help to the next line, where Wrap starts from column 0
    // and pads the whole indent.
    if (line.size() + 2 > column) return line + "\n" + Wrap(help, 0, column, 79);
    return line + Wrap(help, line.size(), column, 79);
}

// One form's usage on a single line, not wrapped however many options it takes. Play's flag stands
// in brackets because songs alone mean the same form.
std::string Synopsis(const Form& f) {
    std::string line = f.command == Command::Play ? "rqvplay [--play]" : std::string("rqvplay ") + f.flag;
    // An empty `words` means the form takes none, and no space is left behind.
    if (*f.words) line += std::string(" ") + f.words;
    for (const OptionEntry& o : OptionTable()) {
        // The form's option bits pick the entries, in the table's order. A null `value` marks an
        // option that stands alone, shown as [NAME]; the others become [NAME VALUE].
        if (f.options & o.bit) line += std::string(" [") + o.name + (o.value ? std::string(" ") + o.value : "") + "]";
    }
    return line;
}

// The keys of live play on a terminal.
constexpr std::pair<const char*, const char*> PLAY_KEYS[] = {
    {"space", "pause, every sounding note released, and play on from the same moment"},
    {"left, right",
     "seek 10 s back or forward, with every controller, program and tempo as it would stand there (keys held or "
     "pressed together make one jump, a key held down one every 0.15 s; past the end of a song that ends, the "
     "next song)"},
    {"Shift+left, Shift+right", "seek 1 s back or forward; so do , and ."},
    {"r", "restart the song"},
    {"n, p", "the next and the previous song"},
    {"+, -", "volume up and down, in steps of 10 %, from 0 to 200 %"},
    {"f", "fade out from here (over the --fade time), then the next song"},
    {"l", "a looping song for ever, or its loop count again (--loops, else 2)"},
    {"j", "back to the start of the loop"},
    {"h, ?", "these keys on the screen; any key closes them"},
    {"q", "quit"},
    {"Ctrl+Z",
     "suspend: the song pauses with the terminal as it was; fg goes on from the same moment, bg plays on "
     "in the background without the status line or the keys"},
    {"Ctrl+C", "stop, every note silenced; the exit status is that of a program Ctrl+C ended"},
};

// The codes a failure's message on standard error ends with ("(0x11)"), the
// Windows program's own.
constexpr std::pair<const char*, const char*> RESULT_CODES[] = {
    {"0x11", "the file does not exist"},
    {"0x12", "not enough memory"},
    {"0x13", "the file could not be opened (a folder, no access, a missing folder, 4 GiB or more) or read"},
    {"0x22", "not an RQV file (it does not begin with \"WRQV\")"},
    {"0x23", "an RQV file whose sizes or blocks do not agree"},
    {"0x31", "the output could not be opened: the audio output, the MIDI port or the sound font"},
    {"0x32", "MIDI device error"},
    {"0x44", "too much work: the song sends more events than any player could play"},
};

}  // namespace

// Uses the same Entry layout as the help's other sections, so the text can be shown by itself or
// put under the Keys heading unchanged.
std::string KeysText() {
    std::string text;
    for (const auto& [key, what] : PLAY_KEYS) text += Entry(key, what);
    return text;
}

// Builds the whole help in the order it is read. Forms and options come from their tables, so a
// new entry there appears here by itself; the keys, the exit statuses and the result codes are
// written out in this file and must be changed along with the behaviour they describe.
std::string UsageText() {
    std::string text;
    const char* lead = "Usage: ";
    for (const Form& f : FormTable()) {
        // Help's line names --version as well, so a line for Version would say it twice.
        if (f.command == Command::Version) continue;
        text += lead + (f.command == Command::Help ? std::string("rqvplay --help | --version") : Synopsis(f)) + "\n";
        // Seven spaces, as wide as "Usage: ", so the later forms line up under the first.
        lead = "       ";
    }
    text += "\n";
    text += Wrap(
        "rqvplay plays RQV song files: game music kept as ready-made MIDI stream events in blocks chained "
        "by loop links. It checks a file, identifies the song in its catalogue by the file's CRC-32, and "
        "plays it, lists its events, renders it to audio, exports it to MIDI or draws its map.",
        0, 0, 79);
    text += "\nForms:\n";
    // Version is not passed over here: each form of the table has its own help text to show.
    for (const Form& f : FormTable()) {
        std::string name = f.command == Command::Play ? "[--play] SONG..." : std::string(f.flag);
        // Play's words are already part of the name given above, so only the other forms have
        // theirs added.
        if (f.command != Command::Play && *f.words) name += std::string(" ") + f.words;
        text += Entry(name, f.help);
    }
    text += "\nOptions:\n";
    // Every option is listed once, whichever forms take it; the synopsis lines tell which form
    // goes with which.
    for (const OptionEntry& o : OptionTable()) {
        text += Entry(std::string(o.name) + (o.value ? std::string(" ") + o.value : ""), o.help);
    }
    text += "\nOptions may stand anywhere; -- ends them.\n";
    text += "\nKeys:\n" + KeysText();
    text += "\nExit status:\n";
    text += Entry("0", "done");
    text += Entry("1", "a song, a file, a device or the output failed; one line on standard error says why");
    text += Entry("2", "bad usage; one line on standard error names the option or the value");
    text += Entry("130, 143, 129",
                  "ended by Ctrl+C, SIGTERM or SIGHUP, as a program that signal ended, every note silenced and the "
                  "terminal put back");
    text += "\nResult codes:\n";
    for (const auto& [code, what] : RESULT_CODES) text += Entry(code, what);
    if (RQV_WITH_FLUIDSYNTH) {
        text += "\nEnvironment:\n";
        text += Entry("RQVPLAY_AUDIO_DRIVER",
                      "the one FluidSynth audio driver live play uses (\"file\" writes fluidsynth.wav in the "
                      "current folder)");
    }
    text += "\nFiles:\n";
    text += Entry(
        "$XDG_CONFIG_HOME/rqv/rqv.conf",
        "(by default ~/.config/rqv/rqv.conf) the settings rqvplay shares with the players' plugins, lines "
        "of KEY = VALUE ('#' begins a comment): loops (1 to 1000, or forever), fade (seconds), gain (0 to 10) and "
        "sound-font (a path; ~/ is the home folder). The command line wins over them. --render takes all "
        "four; live play takes the sound font and the gain, and the fade and loops when loops is set, "
        "since a looping song otherwise plays until it is stopped (as with loops = forever, which --render skips); "
        "--export-smf and the other forms take "
        "none but the sound font. A line that cannot be taken is skipped, with a warning");
    return text;
}
