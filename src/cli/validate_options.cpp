// SPDX-License-Identifier: BSD-3-Clause
#include "cli/options.h"

#include "cli/collection_names.h"
#include "cli/audio_file.h"

#include <cctype>
#include <filesystem>
#include <span>
#include <system_error>

#ifndef RQV_WITH_FLUIDSYNTH
#define RQV_WITH_FLUIDSYNTH 0
#endif

namespace {

struct FormatName {
    const char* name;
    AudioFormat format;
};

// The formats --render writes, by the names --format and OUT's ending
// give them.
constexpr FormatName renderFormats[] = {
    {"wav", AudioFormat::Wav},
    {"flac", AudioFormat::Flac},
    {"ogg", AudioFormat::Vorbis},
    {"opus", AudioFormat::Opus},
};
// Endings taken too, though --format does not name them.
constexpr FormatName otherEndings[] = {{"oga", AudioFormat::Vorbis}};

const FormatName* Named(std::span<const FormatName> names, const std::string& name) {
    for (const FormatName& f : names) {
        if (name == f.name) return &f;
    }
    return nullptr;
}

// "wav, flac, ogg or opus", each name after `before`.
std::string FormatNames(const char* before) {
    std::string text;
    for (std::size_t i = 0; i < std::size(renderFormats); ++i) {
        if (i) text += i + 1 == std::size(renderFormats) ? " or " : ", ";
        text += std::string(before) + renderFormats[i].name;
    }
    return text;
}

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

std::string Lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The format a file of this name is written in, by its ending.
const FormatName* FormatOfName(const std::string& name) {
    const std::string ending = NameEnding(name);
    const FormatName* named = Named(renderFormats, ending);
    return named ? named : Named(otherEndings, ending);
}

// The rendered file's format: --format, else OUT's name.
std::optional<std::string> SettleRenderFormat(Options* o) {
    const std::string& out = o->words[0];
    const std::string& chosen = o->formatName;
    if (!chosen.empty()) {
        const FormatName* named = Named(renderFormats, chosen);
        if (out == "-" && (!named || named->format != AudioFormat::Wav)) return "--render - writes WAV only";
        if (!named) return "--format takes " + FormatNames("") + ", not " + Quoted(chosen);
        o->format = named->format;
        return std::nullopt;
    }
    if (out == "-") {
        o->format = AudioFormat::Wav;
        return std::nullopt;
    }
    const FormatName* named = FormatOfName(out);
    if (!named) {
        return "--render cannot tell the format of " + Quoted(out) + ": name it " + FormatNames(".") +
               ", or give --format";
    }
    o->format = named->format;
    return std::nullopt;
}

// OUT is a folder when its name says so or when one is there; several
// songs need one.
bool NamesFolder(const std::string& out) {
    std::error_code error;
    return !out.empty() && (out.back() == '/' || std::filesystem::is_directory(out, error));
}

// A collection: the options that are for one song are refused, and the
// pattern settles the format.
std::optional<std::string> SettleCollection(Options* o) {
    if (o->maxMs || o->loopPoints || o->threads || !o->formatName.empty()) {
        return "--render into a folder takes no --max-ms, --loop-points, --threads or --format: each song is "
               "rendered whole on a thread of its own, in the format --name's ending says";
    }
    if (o->namePattern.empty()) o->namePattern = DEFAULT_NAME_PATTERN;
    if (std::optional<std::string> problem = CheckNamePattern(o->namePattern)) return problem;
    const FormatName* named = FormatOfName(o->namePattern);
    if (!named) {
        return "--name " + Quoted(o->namePattern) + " says no format: end it in " + FormatNames(".");
    }
    o->format = named->format;
    return std::nullopt;
}

}  // namespace

std::optional<std::string> ValidateOptions(Options* options) {
    Options& o = *options;
    if (o.command == Command::Help || o.command == Command::Version) return std::nullopt;
    if (o.loopPoints && (o.loops || o.fadeSeconds || o.maxMs)) {
        return "--loop-points renders one pass of the loop: it takes no --loops, --fade or --max-ms";
    }
    if (o.command == Command::Render) {
        o.collection = o.words.size() > 2 || NamesFolder(o.words[0]);
        if (o.collection && !NamesFolder(o.words[0])) {
            return "--render of several songs writes into a folder: name it DIR/, not " + Quoted(o.words[0]);
        }
        if (!o.collection && (!o.namePattern.empty() || o.jobs || o.recursive)) {
            return "--name, --jobs and --recursive are for --render into a folder (DIR/ SONG...)";
        }
        std::optional<std::string> problem = o.collection ? SettleCollection(&o) : SettleRenderFormat(&o);
        if (problem) return problem;
#if RQV_WITH_FLUIDSYNTH
        // Without the synthesizer there are no audio files to ask, and
        // --render is refused when it would run.
        if (o.rate && !AudioFormatTakesRate(o.format, *o.rate)) {
            return "--rate for Opus takes 8000, 12000, 16000, 24000 or 48000";
        }
#endif
    }
    if (o.command == Command::Map) {
        const std::string& out = o.words[1];
        const std::string ending = Lowercase(out.size() >= 4 ? out.substr(out.size() - 4) : "");
        if (ending != ".svg" && ending != ".png") return "--map writes OUT.svg or OUT.png, not " + Quoted(out);
    }
    return std::nullopt;
}
