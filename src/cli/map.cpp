// --map: the song drawn so its shape shows at a glance. The blocks in the
// order the packer plays them along a time axis, the links as arcs, the
// tempo and the notes as a piano roll, all at the times the device
// receives them.
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/played.h"
#include "cli/text.h"
#include "playback/player.h"
#include "song/catalogue.h"
#include "song/links.h"
#include "song/song.h"

#include <cairo-ft.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Rgb {
    double r, g, b;
};

// Fills and strokes that mean one thing each, so the picture's parts can
// be told apart (and counted) by colour.
constexpr Rgb INTRO_BLOCK{0.25, 0.5, 0.75};
constexpr Rgb LOOP_BLOCK{0.25, 0.625, 0.375};
constexpr Rgb BACKWARD_ARC{0.875, 0.125, 0.125};
constexpr Rgb FORWARD_ARC{0.5, 0.5, 0.5};
constexpr Rgb LOOP_SHADE{1.0, 0.97, 0.85};
constexpr Rgb LOOP_MARK{0.1, 0.45, 0.2};
constexpr Rgb INK{0.13, 0.13, 0.13};
constexpr Rgb GRID{0.85, 0.85, 0.85};

// One colour per MIDI channel; channel 10 (drums) grey.
constexpr Rgb channelColours[16] = {
    {0.90, 0.10, 0.10}, {0.10, 0.45, 0.85}, {0.10, 0.65, 0.25}, {0.95, 0.55, 0.05},
    {0.55, 0.20, 0.75}, {0.05, 0.70, 0.70}, {0.85, 0.25, 0.60}, {0.55, 0.55, 0.05},
    {0.40, 0.25, 0.10}, {0.45, 0.45, 0.45}, {0.95, 0.40, 0.40}, {0.40, 0.65, 0.95},
    {0.45, 0.85, 0.45}, {0.95, 0.75, 0.30}, {0.75, 0.50, 0.95}, {0.30, 0.30, 0.65},
};

constexpr double WIDTH = 1600, HEIGHT = 900;
constexpr double LEFT = 64, RIGHT = 24;
constexpr double ARC_TOP = 84, BAND_TOP = 150, BAND_BOTTOM = 184;
constexpr double TEMPO_TOP = 200, TEMPO_BOTTOM = 246;
constexpr double ROLL_TOP = 262, ROLL_BOTTOM = 822;
constexpr double AXIS = 830;

struct Note {
    std::uint64_t startUs, endUs;
    std::uint32_t channel, key;
};

struct TempoChange {
    std::uint64_t timeUs;
    std::uint32_t tempo;
};

// The notes and tempo changes of what the device receives; a note still
// sounding at the end lasts to it.
void ReadMusic(const PlayedSong& played, std::uint64_t endUs, std::vector<Note>* notes,
               std::vector<TempoChange>* tempos) {
    // The start of each sounding note, per channel and key, oldest first.
    std::vector<std::uint64_t> open[16][128];
    auto release = [&](std::uint32_t ch, std::uint32_t key, std::uint64_t at) {
        if (open[ch][key].empty()) return;
        notes->push_back({open[ch][key].front(), at, ch, key});
        open[ch][key].erase(open[ch][key].begin());
    };
    auto message = [&](std::uint32_t m, std::uint64_t at) {
        const std::uint32_t status = m & 0xF0u, ch = m & 0x0Fu, data1 = (m >> 8) & 0x7Fu, data2 = (m >> 16) & 0x7Fu;
        if (status == 0x90 && data2 > 0) {
            open[ch][data1].push_back(at);
        } else if (status == 0x80 || status == 0x90) {
            release(ch, data1, at);
        } else if (status == 0xB0 && (data1 == 120 || data1 == 123)) {
            for (std::uint32_t key = 0; key < 128; ++key) {
                while (!open[ch][key].empty()) release(ch, key, at);
            }
        }
    };
    tempos->push_back({0, PLAYER_TEMPO});
    for (const SimulatedEvent& e : played.events) {
        const std::uint32_t type = EventType(e.eventWord);
        if (type == MEVT_SHORTMSG) message(EventParameter(e.eventWord), e.timeUs);
        if (type == MEVT_TEMPO) tempos->push_back({e.timeUs, EventParameter(e.eventWord)});
        if (type == MEVT_LONGMSG && !e.parameters.empty()) {
            SplitLongMessage(
                e.parameters.data(), static_cast<std::uint32_t>(e.parameters.size()),
                [&](std::uint32_t m) { message(m, e.timeUs); }, [](const std::uint8_t*, std::uint32_t) {});
        }
    }
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        for (std::uint32_t key = 0; key < 128; ++key) {
            while (!open[ch][key].empty()) release(ch, key, endUs);
        }
    }
}

cairo_font_face_t* Face(const char* pattern) {
    FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
    FcConfigSubstitute(nullptr, wanted, FcMatchPattern);
    FcDefaultSubstitute(wanted);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, wanted, &result);
    FcPatternDestroy(wanted);
    if (!match) return nullptr;
    cairo_font_face_t* face = cairo_ft_font_face_create_for_pattern(match);
    FcPatternDestroy(match);
    return face;
}

struct Painter {
    cairo_t* cr;
    cairo_font_face_t* latin;
    cairo_font_face_t* japanese;  // the catalogue's texts
    std::uint64_t endUs;

    double X(std::uint64_t us) const {
        return LEFT + (WIDTH - LEFT - RIGHT) * static_cast<double>(us) / static_cast<double>(endUs);
    }
    void Colour(const Rgb& c) const { cairo_set_source_rgb(cr, c.r, c.g, c.b); }
    void Rect(double x0, double y0, double x1, double y1, const Rgb& c) const {
        Colour(c);
        cairo_rectangle(cr, x0, y0, std::max(x1 - x0, 2.0), y1 - y0);
        cairo_fill(cr);
    }
    void Line(double x0, double y0, double x1, double y1, const Rgb& c, double width) const {
        Colour(c);
        cairo_set_line_width(cr, width);
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
        cairo_stroke(cr);
    }
    // Text at (x, y) on its baseline; `align` 0 left, 0.5 centred, 1 right.
    double Text(const std::string& text, double x, double y, double size, const Rgb& c, double align = 0,
                bool catalogue = false) const {
        cairo_set_font_face(cr, catalogue && japanese ? japanese : latin);
        cairo_set_font_size(cr, size);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text.c_str(), &extents);
        Colour(c);
        cairo_move_to(cr, x - extents.x_advance * align, y);
        cairo_show_text(cr, text.c_str());
        return extents.x_advance;
    }
    // From the end of one block to the start of another, above the band,
    // with the arrowhead at the target.
    void Arc(double from, double to, const Rgb& c, double width, bool dashed) const {
        const double rise = std::min(60.0, 12.0 + std::fabs(from - to) / 6);
        Colour(c);
        cairo_set_line_width(cr, width);
        if (dashed) {
            const double dash[] = {5, 3};
            cairo_set_dash(cr, dash, 2, 0);
        }
        cairo_move_to(cr, from, BAND_TOP);
        cairo_curve_to(cr, from, BAND_TOP - rise, to, BAND_TOP - rise, to, BAND_TOP - 6);
        cairo_stroke(cr);
        cairo_set_dash(cr, nullptr, 0, 0);
        cairo_move_to(cr, to, BAND_TOP);
        cairo_line_to(cr, to - 4, BAND_TOP - 8);
        cairo_line_to(cr, to + 4, BAND_TOP - 8);
        cairo_close_path(cr);
        cairo_fill(cr);
    }
};

std::string ClockOfMicroseconds(std::uint64_t us) {
    const std::uint64_t ms = us / 1000;
    char text[32];
    std::snprintf(text, sizeof text, "%u:%02u.%03u", static_cast<unsigned>(ms / 60000),
                  static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000));
    return text;
}

std::uint32_t BlockId(std::int32_t index) {
    return ReadLe32(BlockAt(static_cast<std::uint32_t>(index)) + BLOCK_HEADER_ID);
}

void DrawTimeAxis(const Painter& p) {
    // A step of 1, 2 or 5 times a power of ten seconds, about 12 of them.
    const double seconds = static_cast<double>(p.endUs) / 1e6;
    double step = 0.1;
    for (double s : {0.1, 0.2, 0.5, 1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0, 600.0}) {
        step = s;
        if (seconds / s <= 12) break;
    }
    for (int i = 0; i * step <= seconds + 1e-9; ++i) {
        const auto us = static_cast<std::uint64_t>(std::llround(i * step * 1e6));
        const double x = p.X(us);
        p.Line(x, ROLL_TOP, x, ROLL_BOTTOM, GRID, 0.5);
        p.Line(x, ROLL_BOTTOM, x, AXIS, INK, 1);
        const auto tenths = static_cast<unsigned>(std::llround(i * step * 10));
        char label[32];
        if (step < 1) {
            std::snprintf(label, sizeof label, "%u:%02u.%u", tenths / 600, tenths / 10 % 60, tenths % 10);
        } else {
            std::snprintf(label, sizeof label, "%u:%02u", tenths / 600, tenths / 10 % 60);
        }
        p.Text(label, x, AXIS + 14, 12, INK, 0.5);
    }
}

void DrawRoll(const Painter& p, const std::vector<Note>& notes) {
    std::uint32_t low = 127, high = 0;
    for (const Note& n : notes) {
        low = std::min(low, n.key);
        high = std::max(high, n.key);
    }
    if (notes.empty()) low = 60, high = 72;
    low = low > 2 ? low - 2 : 0;
    high = std::min(127u, high + 2);
    const double row = (ROLL_BOTTOM - ROLL_TOP) / (high - low + 1);
    auto y = [&](std::uint32_t key) { return ROLL_BOTTOM - (key - low + 1) * row; };
    // A line and a name at every C.
    for (std::uint32_t key = low; key <= high; ++key) {
        if (key % 12 != 0) continue;
        p.Line(LEFT, y(key) + row, WIDTH - RIGHT, y(key) + row, GRID, 0.5);
        char name[16];
        std::snprintf(name, sizeof name, "C%d", static_cast<int>(key / 12) - 1);
        p.Text(name, LEFT - 6, y(key) + row - 1, 11, INK, 1);
    }
    for (const Note& n : notes) {
        p.Rect(p.X(n.startUs), y(n.key) + 0.5, p.X(n.endUs), y(n.key) + std::max(row - 0.5, 1.5),
               channelColours[n.channel]);
    }
    cairo_set_source_rgb(p.cr, INK.r, INK.g, INK.b);
    cairo_set_line_width(p.cr, 1);
    cairo_rectangle(p.cr, LEFT, ROLL_TOP, WIDTH - LEFT - RIGHT, ROLL_BOTTOM - ROLL_TOP);
    cairo_stroke(p.cr);

    // The channels that play, in their colours.
    bool used[16] = {};
    for (const Note& n : notes) used[n.channel] = true;
    double x = LEFT;
    x += p.Text("channels:", x, HEIGHT - 14, 12, INK) + 8;
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        if (!used[ch]) continue;
        p.Rect(x, HEIGHT - 24, x + 12, HEIGHT - 12, channelColours[ch]);
        x += 16 + p.Text(std::to_string(ch + 1), x + 16, HEIGHT - 14, 12, INK) + 10;
    }
}

void DrawTempo(const Painter& p, const std::vector<TempoChange>& tempos) {
    std::uint32_t slowest = 0, fastest = 0xFFFFFFFFu;
    for (const TempoChange& t : tempos) {
        slowest = std::max(slowest, t.tempo);
        fastest = std::min(fastest, t.tempo);
    }
    auto bpm = [](std::uint32_t tempo) { return tempo ? 60e6 / tempo : 0.0; };
    auto y = [&](std::uint32_t tempo) {
        if (slowest == fastest) return (TEMPO_TOP + TEMPO_BOTTOM) / 2;
        return TEMPO_BOTTOM - 4 -
               (TEMPO_BOTTOM - TEMPO_TOP - 16) * (bpm(tempo) - bpm(slowest)) / (bpm(fastest) - bpm(slowest));
    };
    p.Text("tempo", LEFT - 6, TEMPO_BOTTOM - 2, 11, INK, 1);
    double lastLabel = -1e9;
    for (std::size_t i = 0; i < tempos.size(); ++i) {
        const double x0 = p.X(tempos[i].timeUs);
        const double x1 = i + 1 < tempos.size() ? p.X(tempos[i + 1].timeUs) : WIDTH - RIGHT;
        const double level = y(tempos[i].tempo);
        p.Line(x0, level, x1, level, INK, 1.5);
        if (i + 1 < tempos.size()) p.Line(x1, level, x1, y(tempos[i + 1].tempo), INK, 1);
        if (x0 - lastLabel > 44) {
            char label[32];
            std::snprintf(label, sizeof label, "%.1f", bpm(tempos[i].tempo));
            p.Text(label, x0 + 2, level - 3, 10, INK);
            lastLabel = x0;
        }
    }
}

// The blocks in playing order and the links between them. Answers the
// number of blocks the route never reaches.
std::uint32_t DrawBlocks(const Painter& p, const RouteLayout& layout) {
    std::vector<bool> reached(songImage.blockCount, false);
    for (const RouteBlock& b : layout.blocks) {
        reached[static_cast<std::size_t>(b.block)] = true;
        const double x0 = p.X(b.start.us), x1 = p.X(b.end.us);
        p.Rect(x0, BAND_TOP, x1, BAND_BOTTOM, b.pass ? LOOP_BLOCK : INTRO_BLOCK);
        const std::string id = std::to_string(BlockId(b.block));
        cairo_set_font_face(p.cr, p.latin);
        cairo_set_font_size(p.cr, 12);
        cairo_text_extents_t extents;
        cairo_text_extents(p.cr, id.c_str(), &extents);
        if (extents.x_advance + 4 <= x1 - x0) p.Text(id, (x0 + x1) / 2, BAND_BOTTOM - 12, 12, {1, 1, 1}, 0.5);
    }
    // Where each block first stands on the map.
    std::vector<const RouteBlock*> first(songImage.blockCount, nullptr);
    for (const RouteBlock& b : layout.blocks) {
        if (!first[static_cast<std::size_t>(b.block)]) first[static_cast<std::size_t>(b.block)] = &b;
    }
    // The packer follows a link to an earlier block (drawn strong); one
    // that names a later block is not followed (drawn faint).
    const std::vector<std::int32_t> links = FindLinkTargets(songImage);
    for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
        const RouteBlock& b = layout.blocks[i];
        if (first[static_cast<std::size_t>(b.block)] != &b) continue;
        const std::int32_t next = NextBlockAfter(b.block);
        const std::int32_t target = next < b.block ? next : links[static_cast<std::size_t>(b.block)];
        if (target < 0 || target == b.block || !first[static_cast<std::size_t>(target)]) continue;
        const RouteBlock& to = *first[static_cast<std::size_t>(target)];
        if (target < b.block) {
            p.Arc(p.X(b.end.us), p.X(to.start.us), BACKWARD_ARC, 2.5, false);
            p.Text("back to " + std::to_string(BlockId(target)), p.X(b.end.us) - 4, ARC_TOP - 6, 12, BACKWARD_ARC, 1);
        } else {
            p.Arc(p.X(b.end.us), p.X(to.start.us), FORWARD_ARC, 1, true);
        }
    }
    p.Text("blocks", LEFT - 6, BAND_BOTTOM - 12, 11, INK, 1);
    return static_cast<std::uint32_t>(std::count(reached.begin(), reached.end(), false));
}

void DrawMap(cairo_t* cr, const PlayedSong& played, const std::string& path) {
    const RouteLayout& layout = played.layout;
    std::uint64_t endUs = layout.blocks.empty() ? 0 : layout.blocks.back().end.us;
    if (!played.events.empty()) endUs = std::max(endUs, played.events.back().timeUs);
    Painter p{cr, Face("sans-serif"), Face("sans-serif:lang=ja"), std::max<std::uint64_t>(endUs, 1)};

    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    std::uint64_t loopStart = 0;
    for (const RouteBlock& b : layout.blocks) {
        if (b.pass == 1) {
            loopStart = b.start.us;
            break;
        }
    }
    if (layout.loops) {
        p.Rect(p.X(loopStart), ARC_TOP - 20, WIDTH - RIGHT, ROLL_BOTTOM, LOOP_SHADE);
        p.Line(p.X(loopStart), ARC_TOP - 20, p.X(loopStart), ROLL_BOTTOM, LOOP_MARK, 1);
        p.Text("loop", p.X(loopStart) + 4, ARC_TOP - 8, 12, LOOP_MARK);
    }

    // Title: the catalogue's game and title, else the file.
    const CatalogueEntry* entry = FindCatalogueEntry(GetSongData(), GetSongSize());
    std::string title = entry && entry->title && *entry->title ? Cp932ToUtf8(entry->title) : "";
    std::string game = entry && entry->game ? Cp932ToUtf8(entry->game) : "";
    const std::string file = path.substr(path.find_last_of('/') + 1);
    std::string heading = title.empty() ? (game.empty() ? file : game) : (game.empty() ? title : game + " - " + title);
    p.Text(heading, LEFT, 34, 24, INK, 0, true);

    std::vector<Note> notes;
    std::vector<TempoChange> tempos;
    ReadMusic(played, p.endUs, &notes, &tempos);
    std::uint32_t unreached = DrawBlocks(p, layout);

    const std::uint32_t total = ComputeTotalTime();
    char facts[256];
    std::snprintf(facts, sizeof facts, "TOTALTIME %u.%03u s   TIMEBASE %u   %u blocks",
                  static_cast<unsigned>(total / 1000), static_cast<unsigned>(total % 1000),
                  static_cast<unsigned>(GetSongTimebase()), static_cast<unsigned>(songImage.blockCount));
    std::string line = facts;
    if (layout.loops) {
        line += "   intro " + ClockOfMicroseconds(loopStart) + ", loop " + ClockOfMicroseconds(endUs - loopStart) +
                " (shown once)";
    } else {
        line += "   ends at " + ClockOfMicroseconds(endUs);
    }
    if (unreached) line += "   " + std::to_string(unreached) + " never reached";
    line += "   " + std::to_string(notes.size()) + " notes";
    p.Text(line, LEFT, 58, 13, INK);
    p.Text(path, WIDTH - RIGHT, 58, 13, INK, 1, true);

    DrawTempo(p, tempos);
    DrawTimeAxis(p);
    DrawRoll(p, notes);
    if (p.latin) cairo_font_face_destroy(p.latin);
    if (p.japanese) cairo_font_face_destroy(p.japanese);
}

cairo_status_t WriteToFile(void* closure, const unsigned char* data, unsigned int length) {
    return std::fwrite(data, 1, length, static_cast<std::FILE*>(closure)) == length ? CAIRO_STATUS_SUCCESS
                                                                                    : CAIRO_STATUS_WRITE_ERROR;
}

bool EndsWithSvg(const std::string& path) {
    std::string ending = path.size() >= 4 ? path.substr(path.size() - 4) : "";
    for (char& c : ending) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ending == ".svg";
}

}  // namespace

int RunMap(const Options& options) {
    const char* path = options.words[0].c_str();
    const std::string& outPath = options.words[1];
    PlayedSong played;
    if (int failed = PlaySongSilently(path, 1, &played)) return failed;

    std::FILE* out = std::fopen(outPath.c_str(), "wb");
    if (!out) {
        int error = errno;
        PlayerShutdown();
        return FailSystem(outPath, error);
    }
    const bool svg = EndsWithSvg(outPath);
    cairo_surface_t* surface =
        svg ? cairo_svg_surface_create_for_stream(WriteToFile, out, WIDTH, HEIGHT)
            : cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(WIDTH), static_cast<int>(HEIGHT));
    cairo_t* cr = cairo_create(surface);
    DrawMap(cr, played, path);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_status_t status = svg ? CAIRO_STATUS_SUCCESS : cairo_surface_write_to_png_stream(surface, WriteToFile, out);
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    PlayerShutdown();

    int error = errno;
    bool closed = std::fclose(out) == 0;
    if (!closed) error = errno;
    if (status == CAIRO_STATUS_SUCCESS && closed) return 0;
    RemoveFailedOutput(outPath);
    if (status != CAIRO_STATUS_SUCCESS && status != CAIRO_STATUS_WRITE_ERROR) {
        std::fprintf(stderr, "rqvplay: %s: %s\n", outPath.c_str(), cairo_status_to_string(status));
        return 1;
    }
    return FailSystem(outPath, error);
}
