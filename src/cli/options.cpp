// SPDX-License-Identifier: BSD-3-Clause
#include "cli/options.h"

#include "cli/option_table.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdlib>
#include <deque>

namespace {

// Turns argv into one command with its options in several passes, each ending at the first problem
// with a one-line usageError. A look at the raw arguments refuses values glued to flags, then
// CLI11 only gathers texts and flags, with names taken from the tables. After that the form is
// chosen, its word count checked, each given option matched against the form's mask, and each
// value read by ReadValue and stored. This order decides which of several mistakes is reported.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// A whole number, digits only.
bool ParseWhole(const std::string& text, std::uint64_t* value) {
    // Checked first because strtoull would accept leading blanks and a sign, turning "-1" into a
    // huge number.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull sets errno on overflow but does not clear it on success, so an older error would
    // refuse a good number. 18446744073709551616 is one too many and fails here.
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (errno) return false;
    *value = v;
    return true;
}

// A number of seconds or a gain: digits, optionally a point and more.
bool ParseDecimal(const std::string& text, double* value) {
    std::size_t point = text.find('.');
    std::string whole = text.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : text.substr(point + 1);
    auto digits = [](const std::string& t) { return t.find_first_not_of("0123456789") == std::string::npos; };
    // Takes "8", "8.5" and ".5"; refuses "", ".", "8.", "1.2.3" (its fraction would be "2.3"),
    // signs and exponents such as "1e3".
    if ((whole.empty() && fraction.empty()) || !digits(whole) || !digits(fraction) ||
        (point != std::string::npos && fraction.empty()) || text.size() > 20) {
        return false;
    }
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

// The value of `entry` as its kind reads it; false when it is not one the
// option takes.
bool ReadValue(const OptionEntry& entry, const std::string& text, OptionValue* value) {
    switch (entry.kind) {
        case ValueKind::Flag: return true;
        case ValueKind::Whole:
            return ParseWhole(text, &value->whole) && value->whole >= entry.min && value->whole <= entry.max;
        case ValueKind::Decimal:
            // Only the upper bound is compared: ParseDecimal admits no sign, so the value cannot
            // be below 0, and a Decimal row's min is not read.
            return ParseDecimal(text, &value->decimal) && value->decimal <= static_cast<double>(entry.max);
        case ValueKind::Name: value->text = text; return !text.empty();
        case ValueKind::Text: value->text = text; return true;
    }
    return false;
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, char** argv) {
    ParsedCommandLine parsed;
    // Returns a copy of `parsed`, so each failure can be a single return statement.
    auto refuse = [&parsed](std::string problem) {
        parsed.usageError = std::move(problem);
        return parsed;
    };
    if (argc < 2) return refuse("no FILE to play");
    const std::span<const OptionEntry> optionTable = OptionTable();
    const std::span<const Form> forms = FormTable();

    // CLI11 lets a flag take "=value"; none of ours does.
    for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
        const std::string arg = argv[i];
        const std::size_t equals = arg.find('=');
        if (arg.rfind("--", 0) != 0 || equals == std::string::npos) continue;
        const std::string name = arg.substr(0, equals);
        bool flag = false;
        for (const OptionEntry& o : optionTable) flag = flag || (name == o.name && !o.value);
        for (const Form& f : forms) flag = flag || name == f.flag;
        // For example, --json=yes gives: --json takes no value, not "yes".
        if (flag) return refuse(name + " takes no value, not " + Quoted(arg.substr(equals + 1)));
    }

    CLI::App app{"rqvplay"};
    // Removes CLI11's built-in help option, whose names would clash with the --help and -h added
    // below.
    app.set_help_flag();
    // Unknown options are collected instead of thrown, and refused below in our own words.
    app.allow_extras();
    // Deques, for CLI11 keeps a reference to each.
    std::deque<bool> given(forms.size(), false);
    for (std::size_t i = 0; i < forms.size(); ++i) app.add_flag(forms[i].flag, given[i]);
    bool help = false;
    app.add_flag("-h", help);
    // Optional, so that an option not given differs from one given a text.
    std::deque<std::optional<std::string>> values(optionTable.size());
    std::deque<bool> flags(optionTable.size(), false);
    for (std::size_t i = 0; i < optionTable.size(); ++i) {
        const OptionEntry& o = optionTable[i];
        if (o.value) {
            // A repeated option is no error; with --gain 1 --gain 2 the gain is 2.
            app.add_option(o.name, values[i])->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
        } else {
            app.add_flag(o.name, flags[i]);
        }
    }
    std::vector<std::string> words;
    app.add_option("words", words);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11's own texts begin with the option's name.
        std::string what = e.what();
        std::string option = what.substr(0, what.find(':'));
        for (const OptionEntry& o : optionTable) {
            if (option == o.name) return refuse(option + " needs a value (" + o.value + ")");
        }
        return refuse(what);
    }
    for (const std::string& extra : app.remaining()) {
        // A lone "-" passes, as it is the word for standard output.
        if (extra != "--" && extra.size() > 1 && extra[0] == '-') return refuse("unknown option " + Quoted(extra));
    }

    Options& o = parsed.options;
    for (std::size_t i = 0; i < forms.size(); ++i) {
        if (forms[i].command == Command::Help) given[i] = given[i] || help;
    }
    // --help and --version answer whatever else is there.
    for (Command first : {Command::Help, Command::Version}) {
        for (std::size_t i = 0; i < forms.size(); ++i) {
            if (forms[i].command == first && given[i]) {
                o.command = first;
                return parsed;
            }
        }
    }
    const Form* chosen = nullptr;
    for (std::size_t i = 0; i < forms.size(); ++i) {
        if (!given[i]) continue;
        if (chosen) return refuse(std::string(chosen->flag) + " and " + forms[i].flag + " cannot be given together");
        chosen = &forms[i];
    }
    const Form& form = chosen ? *chosen : FormOf(Command::Play);
    o.command = form.command;
    const std::string commandName = form.flag;

    o.words = words;
    // Too few words is tested before too many, and before any option is judged.
    if (o.words.size() < form.wordCount) {
        return refuse(form.command == Command::Play ? std::string("no FILE to play")
                                                    : commandName + " needs " + form.wordsText);
    }
    if (o.words.size() > form.wordCount && !form.moreWords) {
        return refuse("unexpected " + Quoted(o.words[form.wordCount]) + ": " + commandName + " takes " +
                      (form.wordCount ? form.words : "no FILE"));
    }

    for (std::size_t i = 0; i < optionTable.size(); ++i) {
        const bool present = optionTable[i].value ? values[i].has_value() : flags[i];
        // So --info with --gain 1 is refused even though 1 is a valid gain.
        if (present && !(form.options & optionTable[i].bit)) {
            return refuse(commandName + " does not take " + optionTable[i].name);
        }
    }
    for (std::size_t i = 0; i < optionTable.size(); ++i) {
        const OptionEntry& entry = optionTable[i];
        if (entry.value ? !values[i] : !flags[i]) continue;
        const std::string text = values[i].value_or("");
        OptionValue value;
        if (!ReadValue(entry, text, &value)) {
            // `takes` is not null here: EntriesAgree demands it for each kind that can fail.
            return refuse(std::string(entry.name) + " takes " + entry.takes + ", not " + Quoted(text));
        }
        entry.store(&o, value);
    }
    return parsed;
}
