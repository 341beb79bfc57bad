// SPDX-License-Identifier: BSD-3-Clause
// --map: the song drawn so its shape shows at a glance. The blocks in the
// order the packer plays them along a time axis, the links as arcs, the
// tempo and the notes as a piano roll, all at the times the device
// receives them.
//
// The picture has a fixed size, so what is drawn is gathered per column
// of pixels as the events come, and neither the memory nor the drawing
// grows with the song beyond its blocks: a note or a block narrower than a
// pixel shares the pixel with its neighbours. A PNG is drawn with cairo; an
// SVG is written here, its texts as text.
#include "cli/map.h"

#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/output_file.h"
#include "cli/text.h"
#include "rqv/rqv.h"

#include <cairo-ft.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Rgb {
    double r, g, b;
};

// Each colour means one thing. The notes are coloured by channel; the
// song's structure is drawn in greys and black, which no channel has.
constexpr Rgb INTRO_BLOCK{0.66, 0.66, 0.66};
constexpr Rgb LOOP_BLOCK{0.33, 0.33, 0.33};
constexpr Rgb BACKWARD_ARC{0.0, 0.0, 0.0};
constexpr Rgb FORWARD_ARC{0.62, 0.62, 0.62};
constexpr Rgb LOOP_SHADE{1.0, 0.97, 0.85};
constexpr Rgb INK{0.13, 0.13, 0.13};
constexpr Rgb GRID{0.85, 0.85, 0.85};
constexpr Rgb WHITE{1.0, 1.0, 1.0};

// One colour per MIDI channel, none of them a grey, each far from every
// other (at least 45 apart in CIE76 Delta E) so that neighbours on the
// roll and in the legend stay apart. The drums' is dark, for their thin
// strokes.
constexpr Rgb channelColours[16] = {
    {0.90, 0.10, 0.10}, {0.00, 0.00, 1.00}, {0.00, 0.95, 0.00}, {0.20, 0.80, 1.00},
    {0.30, 0.35, 0.00}, {0.45, 0.05, 0.40}, {1.00, 0.80, 0.00}, {0.20, 0.90, 0.65},
    {1.00, 0.10, 0.95}, {0.45, 0.15, 0.10}, {0.00, 0.45, 1.00}, {1.00, 0.00, 0.50},
    {1.00, 0.65, 0.65}, {0.95, 0.60, 1.00}, {0.60, 0.80, 0.25}, {0.00, 0.30, 0.55},
};

// The channel General MIDI keeps for the drum kit (channel 10).
constexpr std::uint32_t DRUMS = 9;

// General MIDI's instruments, by program number.
constexpr const char* programNames[128] = {
    "Acoustic Grand Piano",
    "Bright Acoustic Piano",
    "Electric Grand Piano",
    "Honky-tonk Piano",
    "Electric Piano 1",
    "Electric Piano 2",
    "Harpsichord",
    "Clavinet",
    "Celesta",
    "Glockenspiel",
    "Music Box",
    "Vibraphone",
    "Marimba",
    "Xylophone",
    "Tubular Bells",
    "Dulcimer",
    "Drawbar Organ",
    "Percussive Organ",
    "Rock Organ",
    "Church Organ",
    "Reed Organ",
    "Accordion",
    "Harmonica",
    "Tango Accordion",
    "Nylon Guitar",
    "Steel Guitar",
    "Jazz Guitar",
    "Clean Guitar",
    "Muted Guitar",
    "Overdriven Guitar",
    "Distortion Guitar",
    "Guitar Harmonics",
    "Acoustic Bass",
    "Finger Bass",
    "Pick Bass",
    "Fretless Bass",
    "Slap Bass 1",
    "Slap Bass 2",
    "Synth Bass 1",
    "Synth Bass 2",
    "Violin",
    "Viola",
    "Cello",
    "Contrabass",
    "Tremolo Strings",
    "Pizzicato Strings",
    "Orchestral Harp",
    "Timpani",
    "String Ensemble 1",
    "String Ensemble 2",
    "Synth Strings 1",
    "Synth Strings 2",
    "Choir Aahs",
    "Voice Oohs",
    "Synth Voice",
    "Orchestra Hit",
    "Trumpet",
    "Trombone",
    "Tuba",
    "Muted Trumpet",
    "French Horn",
    "Brass Section",
    "Synth Brass 1",
    "Synth Brass 2",
    "Soprano Sax",
    "Alto Sax",
    "Tenor Sax",
    "Baritone Sax",
    "Oboe",
    "English Horn",
    "Bassoon",
    "Clarinet",
    "Piccolo",
    "Flute",
    "Recorder",
    "Pan Flute",
    "Blown Bottle",
    "Shakuhachi",
    "Whistle",
    "Ocarina",
    "Square Lead",
    "Sawtooth Lead",
    "Calliope Lead",
    "Chiff Lead",
    "Charang Lead",
    "Voice Lead",
    "Fifths Lead",
    "Bass and Lead",
    "New Age Pad",
    "Warm Pad",
    "Polysynth Pad",
    "Choir Pad",
    "Bowed Pad",
    "Metallic Pad",
    "Halo Pad",
    "Sweep Pad",
    "Rain",
    "Soundtrack",
    "Crystal",
    "Atmosphere",
    "Brightness",
    "Goblins",
    "Echoes",
    "Sci-fi",
    "Sitar",
    "Banjo",
    "Shamisen",
    "Koto",
    "Kalimba",
    "Bagpipe",
    "Fiddle",
    "Shanai",
    "Tinkle Bell",
    "Agogo",
    "Steel Drums",
    "Woodblock",
    "Taiko Drum",
    "Melodic Tom",
    "Synth Drum",
    "Reverse Cymbal",
    "Guitar Fret Noise",
    "Breath Noise",
    "Seashore",
    "Bird Tweet",
    "Telephone Ring",
    "Helicopter",
    "Applause",
    "Gunshot",
};

// General MIDI's drum kit, keys 35 to 81.
constexpr std::uint32_t FIRST_DRUM_KEY = 35;
constexpr const char* drumNames[47] = {
    "Acoustic Bass Drum", "Bass Drum 1",   "Side Stick",     "Acoustic Snare", "Hand Clap",      "Electric Snare",
    "Low Floor Tom",      "Closed Hi-Hat", "High Floor Tom", "Pedal Hi-Hat",   "Low Tom",        "Open Hi-Hat",
    "Low-Mid Tom",        "Hi-Mid Tom",    "Crash Cymbal 1", "High Tom",       "Ride Cymbal 1",  "Chinese Cymbal",
    "Ride Bell",          "Tambourine",    "Splash Cymbal",  "Cowbell",        "Crash Cymbal 2", "Vibraslap",
    "Ride Cymbal 2",      "Hi Bongo",      "Low Bongo",      "Mute Hi Conga",  "Open Hi Conga",  "Low Conga",
    "High Timbale",       "Low Timbale",   "High Agogo",     "Low Agogo",      "Cabasa",         "Maracas",
    "Short Whistle",      "Long Whistle",  "Short Guiro",    "Long Guiro",     "Claves",         "Hi Wood Block",
    "Low Wood Block",     "Mute Cuica",    "Open Cuica",     "Mute Triangle",  "Open Triangle",
};

std::string DrumName(std::uint32_t key) {
    if (key >= FIRST_DRUM_KEY && key - FIRST_DRUM_KEY < std::size(drumNames)) return drumNames[key - FIRST_DRUM_KEY];
    return "drum " + std::to_string(key);
}

constexpr double WIDTH = 1600, HEIGHT = 900;
constexpr double LEFT = 64, RIGHT = 24;
constexpr double ARC_TOP = 84, BAND_TOP = 150, BAND_BOTTOM = 184;
constexpr double TEMPO_TOP = 200, TEMPO_BOTTOM = 246;
constexpr double ROLL_TOP = 262, ROLL_BOTTOM = 822;
constexpr double AXIS = 830;
constexpr auto COLUMNS = static_cast<std::size_t>(WIDTH - LEFT - RIGHT);

// Where a time lies across the picture, in pixels from LEFT.
struct TimeScale {
    std::uint64_t endUs;
    double X(std::uint64_t us) const {
        return LEFT + (WIDTH - LEFT - RIGHT) * (static_cast<double>(us) / static_cast<double>(endUs));
    }
    std::size_t Column(std::uint64_t us) const {
        const double c = (WIDTH - LEFT - RIGHT) * (static_cast<double>(us) / static_cast<double>(endUs));
        return std::min(COLUMNS - 1, static_cast<std::size_t>(std::max(0.0, c)));
    }
};

// The tempo changes within one column: the tempo in force after them, and
// the slowest and fastest among them.
struct TempoColumn {
    bool changed = false;
    std::uint32_t last = 0, slowest = 0, fastest = 0xFFFFFFFFu;
};

// Of a block, what the map shows.
struct Block {
    std::uint32_t id;
    std::int32_t linkTarget;
};

// Of a step of the route, what the map shows.
struct Step {
    std::uint32_t block;
    std::uint32_t pass;
    std::uint64_t startUs, endUs;
};

// The song's blocks and the route through its intro and one pass, as the
// library lays them out.
struct Shape {
    rqv_info info{};
    // The catalogue's names, kept past the handle (info's die with it).
    std::string game, title;
    rqv_route route{};
    std::vector<Block> blocks;  // in file order
    std::vector<Step> steps;
};

struct Cell {
    std::uint8_t last = 0, other = 0;
};

// What the device receives, gathered for the picture.
struct Music {
    TimeScale scale;
    // The player's tempo until the song's first tempo event.
    std::uint32_t startTempo = 0;
    // Per key, per column: the channel of the note drawn there last, plus
    // one (0: none), and another channel that played the same key there
    // (0: none), so that a unison shows both. Notes are drawn as they end,
    // later over earlier.
    std::vector<Cell> cells = std::vector<Cell>(128 * COLUMNS);
    // Per key, per column: a drum note starts there.
    std::vector<std::uint8_t> hits = std::vector<std::uint8_t>(128 * COLUMNS, 0);
    bool drumKeyUsed[128] = {};
    bool channelUsed[16] = {};
    // The program each channel has at its first note (-1: none yet).
    std::int32_t program[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
    std::uint32_t lowKey = 127, highKey = 0;
    std::uint64_t notes = 0;
    std::vector<TempoColumn> tempo = std::vector<TempoColumn>(COLUMNS);
    // The player's own tempo is the song's until its first tempo event,
    // and only if that comes after the start.
    bool tempoEvents = false;
    std::uint64_t firstTempoUs = 0;
};

// A note as the library hands it over when it ends; one still sounding at
// the end lasts to the picture's end.
void DrawNote(Music& m, const rqv_note& note) {
    const std::uint32_t ch = note.channel, key = note.key;
    const std::uint64_t at = note.ended ? note.end_us : m.scale.endUs;
    const std::size_t c0 = m.scale.Column(note.start_us), c1 = m.scale.Column(at);
    if (ch == DRUMS) {
        // A drum's length says nothing: it is drawn where it is struck.
        m.hits[key * COLUMNS + c0] = 1;
        m.drumKeyUsed[key] = true;
    } else {
        const auto mark = static_cast<std::uint8_t>(ch + 1);
        for (std::size_t c = c0; c <= c1; ++c) {
            Cell& cell = m.cells[key * COLUMNS + c];
            if (cell.last != 0 && cell.last != mark) cell.other = cell.last;
            cell.last = mark;
        }
    }
    m.channelUsed[ch] = true;
    m.lowKey = std::min(m.lowKey, key);
    m.highKey = std::max(m.highKey, key);
    ++m.notes;
}

void NoteTempo(Music& m, const rqv_tempo_change& change) {
    if (!m.tempoEvents) m.firstTempoUs = change.time_us;
    m.tempoEvents = true;
    TempoColumn& c = m.tempo[m.scale.Column(change.time_us)];
    c.changed = true;
    c.last = change.tempo;
    c.slowest = std::max(c.slowest, change.tempo);
    c.fastest = std::min(c.fastest, change.tempo);
}

// The map is drawn from one walk: the route first, which sets the time
// scale before the first note, then the blocks and steps, then the music.
struct Drawn {
    Shape* shape;
    Music* music;
};

void KeepRoute(void* context, const rqv_route* route) {
    const auto& d = *static_cast<Drawn*>(context);
    d.shape->route = *route;
    d.music->scale.endUs = std::max<std::uint64_t>(route->end_us, 1);
    d.music->startTempo = route->start_tempo;
}

void KeepBlock(void* context, const rqv_block* block) {
    static_cast<Drawn*>(context)->shape->blocks.push_back({block->id, block->link_target});
}

void KeepStep(void* context, const rqv_route_step* step) {
    static_cast<Drawn*>(context)->shape->steps.push_back({step->block, step->pass, step->start_us, step->end_us});
}

void DrawnNote(void* context, const rqv_note* note) { DrawNote(*static_cast<Drawn*>(context)->music, *note); }

void DrawnTempo(void* context, const rqv_tempo_change* change) {
    NoteTempo(*static_cast<Drawn*>(context)->music, *change);
}

// The program in force on each channel, as the events come; a channel's
// first note takes the one it has then.
struct Programs {
    Music* music;
    std::uint64_t endUs;
    const std::atomic<bool>* cancel;
    std::uint8_t current[16] = {};
};

int NoteProgram(void* context, const rqv_event* event) {
    auto& p = *static_cast<Programs*>(context);
    if (event->time_us > p.endUs || (p.cancel && p.cancel->load(std::memory_order_relaxed))) return 1;
    const std::uint32_t word = event->event_word;
    if (word >> 24 != 0) return 0;  // not a short message
    const std::uint32_t status = word & 0xF0, ch = word & 0x0F;
    if (status == 0xC0) p.current[ch] = static_cast<std::uint8_t>((word >> 8) & 0x7F);
    const bool noteOn = status == 0x90 && ((word >> 16) & 0x7F) != 0;
    if (noteOn && p.music->program[ch] < 0) p.music->program[ch] = p.current[ch];
    return 0;
}

struct Font {
    cairo_font_face_t* face = nullptr;
    std::string family;  // as fontconfig matched it, for the SVG
};

Font FindFont(const char* pattern) {
    Font font;
    FcPattern* wanted = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
    FcConfigSubstitute(nullptr, wanted, FcMatchPattern);
    FcDefaultSubstitute(wanted);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, wanted, &result);
    FcPatternDestroy(wanted);
    if (!match) return font;
    FcChar8* family = nullptr;
    if (FcPatternGetString(match, FC_FAMILY, 0, &family) == FcResultMatch && family) {
        font.family = reinterpret_cast<const char*>(family);
    }
    font.face = cairo_ft_font_face_create_for_pattern(match);
    FcPatternDestroy(match);
    return font;
}

std::string XmlEscaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default:
                // Control bytes have no place in XML text.
                if (static_cast<unsigned char>(c) >= 0x20 || c == '\t') out += c;
        }
    }
    return out;
}

std::string Hex(const Rgb& c) {
    char text[8];
    auto byte = [](double v) { return static_cast<unsigned>(std::lround(std::clamp(v, 0.0, 1.0) * 255)); };
    std::snprintf(text, sizeof text, "#%02x%02x%02x", byte(c.r), byte(c.g), byte(c.b));
    return text;
}

// Draws into a PNG's cairo surface, or writes SVG elements to a file;
// texts are measured with cairo either way, so both lay out alike.
struct Painter {
    cairo_t* cr;     // draws (PNG) or only measures (SVG)
    std::FILE* svg;  // null for a PNG
    Font latin;
    Font japanese;  // the catalogue's texts

    void Svg(const char* format, ...) const __attribute__((format(printf, 2, 3)));

    void Colour(const Rgb& c) const { cairo_set_source_rgb(cr, c.r, c.g, c.b); }
    // `what` names the part in the SVG (its class and, for a run of
    // blocks, how many), for whoever reads the picture by its parts.
    void Rect(double x0, double y0, double x1, double y1, const Rgb& c, const std::string& what = "") const {
        const double w = std::max(x1 - x0, 1.0);
        if (svg) {
            Svg("<rect%s x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>\n", what.c_str(), x0, y0, w,
                y1 - y0, Hex(c).c_str());
            return;
        }
        Colour(c);
        cairo_rectangle(cr, x0, y0, w, y1 - y0);
        cairo_fill(cr);
    }
    void Frame(double x0, double y0, double x1, double y1, const Rgb& c) const {
        if (svg) {
            Svg("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" stroke=\"%s\"/>\n", x0, y0,
                x1 - x0, y1 - y0, Hex(c).c_str());
            return;
        }
        Colour(c);
        cairo_set_line_width(cr, 1);
        cairo_rectangle(cr, x0, y0, x1 - x0, y1 - y0);
        cairo_stroke(cr);
    }
    void Line(double x0, double y0, double x1, double y1, const Rgb& c, double width) const {
        if (svg) {
            Svg("<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"%s\" stroke-width=\"%.2f\"/>\n", x0, y0,
                x1, y1, Hex(c).c_str(), width);
            return;
        }
        Colour(c);
        cairo_set_line_width(cr, width);
        cairo_move_to(cr, x0, y0);
        cairo_line_to(cr, x1, y1);
        cairo_stroke(cr);
    }
    double Advance(const std::string& text, double size, bool catalogue) const {
        const Font& f = catalogue && japanese.face ? japanese : latin;
        if (f.face) cairo_set_font_face(cr, f.face);
        cairo_set_font_size(cr, size);
        cairo_text_extents_t extents;
        cairo_text_extents(cr, text.c_str(), &extents);
        return extents.x_advance;
    }
    // Text at (x, y) on its baseline; `align` 0 left, 0.5 centred, 1 right.
    // Answers its width.
    double Text(const std::string& text, double x, double y, double size, const Rgb& c, double align = 0,
                bool catalogue = false, const std::string& what = "") const {
        const double advance = Advance(text, size, catalogue);
        if (svg) {
            const Font& f = catalogue && japanese.face ? japanese : latin;
            const char* anchor = align == 0 ? "start" : align == 1 ? "end" : "middle";
            Svg("<text%s xml:space=\"preserve\" x=\"%.2f\" y=\"%.2f\" font-family=\"%s, sans-serif\" "
                "font-size=\"%.1f\" fill=\"%s\" "
                "text-anchor=\"%s\">%s</text>\n",
                what.c_str(), x, y, XmlEscaped(f.family).c_str(), size, Hex(c).c_str(), anchor,
                XmlEscaped(text).c_str());
            return advance;
        }
        Colour(c);
        cairo_move_to(cr, x - advance * align, y);
        cairo_show_text(cr, text.c_str());
        return advance;
    }
    // From the end of one block to the start of another, above the band,
    // with the arrowhead at the target.
    void Arc(double from, double to, const Rgb& c, double width, bool dashed, const std::string& what = "") const {
        const double rise = std::min(60.0, 12.0 + std::fabs(from - to) / 6);
        if (svg) {
            Svg("<path%s d=\"M%.2f %.2f C%.2f %.2f %.2f %.2f %.2f %.2f\" fill=\"none\" stroke=\"%s\" "
                "stroke-width=\"%.2f\"%s/>\n",
                what.c_str(), from, BAND_TOP, from, BAND_TOP - rise, to, BAND_TOP - rise, to, BAND_TOP - 6,
                Hex(c).c_str(), width, dashed ? " stroke-dasharray=\"5 3\"" : "");
            Svg("<path d=\"M%.2f %.2f L%.2f %.2f L%.2f %.2f Z\" fill=\"%s\"/>\n", to, BAND_TOP, to - 4, BAND_TOP - 8,
                to + 4, BAND_TOP - 8, Hex(c).c_str());
            return;
        }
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

void Painter::Svg(const char* format, ...) const {
    va_list args;
    va_start(args, format);
    // va_start has just set it; the analyzer loses track through the callers.
    (void)std::vfprintf(svg, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
    va_end(args);
}

std::string ClockOfMicroseconds(std::uint64_t us) {
    const std::uint64_t ms = us / 1000;
    char text[48];
    std::snprintf(text, sizeof text, "%llu:%02u.%03u", static_cast<unsigned long long>(ms / 60000),
                  static_cast<unsigned>(ms / 1000 % 60), static_cast<unsigned>(ms % 1000));
    return text;
}

// A tick's label: minutes and seconds (tenths where the step is below a
// second), hours once the song lasts that long.
std::string TickLabel(double seconds, double step, bool hours) {
    char label[48];
    const auto whole = static_cast<unsigned long long>(std::floor(seconds + 1e-6));
    if (hours) {
        std::snprintf(label, sizeof label, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    } else if (step < 1) {
        const auto tenths = static_cast<unsigned long long>(std::llround(seconds * 10));
        std::snprintf(label, sizeof label, "%llu:%02llu.%llu", tenths / 600, tenths / 10 % 60, tenths % 10);
    } else {
        std::snprintf(label, sizeof label, "%llu:%02llu", whole / 60, whole % 60);
    }
    return label;
}

void DrawTimeAxis(const Painter& p, const TimeScale& scale) {
    // A step of 1, 2 or 5 times a power of ten seconds, from a tenth, at
    // most 12 of them whatever the length.
    // Past two minutes the steps are the clock's: 15 s, 30 s, 1, 2, 5, 10,
    // 15 and 30 min, then hours in the same way.
    const double seconds = static_cast<double>(scale.endUs) / 1e6;
    double step = 0.1;
    if (seconds > 120) {
        constexpr double clock[] = {15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
        step = 0;
        for (double c : clock) {
            if (c * 12 >= seconds) {
                step = c;
                break;
            }
        }
        if (step == 0) step = 86400 * std::ceil(seconds / 12 / 86400);
    } else {
        for (int power = -1; step * 12 < seconds && power < 30; ++power) {
            for (double m : {1.0, 2.0, 5.0}) {
                step = std::pow(10.0, power) * m;
                if (step * 12 >= seconds) break;
            }
        }
    }
    const bool hours = seconds >= 3600;
    for (int i = 0; i <= 12 && i * step <= seconds + 1e-9; ++i) {
        const double at = i * step;
        const double px = LEFT + (WIDTH - LEFT - RIGHT) * (at / seconds);
        p.Line(px, ROLL_TOP, px, ROLL_BOTTOM, GRID, 0.5);
        p.Line(px, ROLL_BOTTOM, px, AXIS, INK, 1);
        // The last label stays inside the picture.
        const std::string text = TickLabel(at, step, hours);
        const double half = p.Advance(text, 12, false) / 2;
        if (px + half > WIDTH - 2) {
            p.Text(text, WIDTH - 2, AXIS + 14, 12, INK, 1, false, " class=\"tick\"");
        } else {
            p.Text(text, px, AXIS + 14, 12, INK, 0.5, false, " class=\"tick\"");
        }
    }
}

void DrawRoll(const Painter& p, const Music& m) {
    std::uint32_t low = m.lowKey, high = m.highKey;
    if (m.notes == 0) low = 60, high = 72;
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
    // Each key's row in runs of one channel, or of two halves where two
    // channels played the key there, the lower channel above.
    auto noteClass = [](std::uint32_t ch, bool unison) {
        return std::string(" class=\"note") + (unison ? " unison" : "") + "\" data-channel=\"" + std::to_string(ch) +
               "\"";
    };
    for (std::uint32_t key = low; key <= high; ++key) {
        const Cell* cells = &m.cells[key * COLUMNS];
        const double top = y(key) + 0.5, bottom = y(key) + std::max(row - 0.5, 1.5);
        for (std::size_t c = 0; c < COLUMNS;) {
            const Cell cell = cells[c];
            std::size_t end = c + 1;
            while (end < COLUMNS && cells[end].last == cell.last && cells[end].other == cell.other) ++end;
            const double x0 = LEFT + static_cast<double>(c), x1 = LEFT + static_cast<double>(end);
            if (cell.other != 0) {
                const std::uint32_t a = std::min(cell.last, cell.other), b = std::max(cell.last, cell.other);
                const double middle = (top + bottom) / 2;
                p.Rect(x0, top, x1, middle, channelColours[a - 1], noteClass(a, true));
                p.Rect(x0, middle, x1, bottom, channelColours[b - 1], noteClass(b, true));
            } else if (cell.last != 0) {
                p.Rect(x0, top, x1, bottom, channelColours[cell.last - 1], noteClass(cell.last, false));
            }
            c = end;
        }
    }
    // The drums as strokes where they are struck, named at the right.
    double named = -1e9;
    const double nameSize = std::clamp(row, 7.0, 10.0);
    for (std::uint32_t key = high + 1; key-- > low;) {
        if (!m.drumKeyUsed[key]) continue;
        const std::uint8_t* hits = &m.hits[key * COLUMNS];
        for (std::size_t c = 0; c < COLUMNS; ++c) {
            if (!hits[c]) continue;
            const double x0 = LEFT + static_cast<double>(c);
            p.Rect(x0, y(key) + 0.5, x0 + 2, y(key) + std::max(row - 0.5, 1.5), channelColours[DRUMS],
                   " class=\"hit\"");
        }
        // Top down, each name below the last one written.
        const double baseline = y(key) + row / 2 + nameSize * 0.35;
        if (baseline - nameSize < named) continue;
        p.Text(DrumName(key), WIDTH - RIGHT - 4, baseline, nameSize, INK, 1, false, " class=\"drum-name\"");
        named = baseline;
    }
    p.Frame(LEFT, ROLL_TOP, WIDTH - RIGHT, ROLL_BOTTOM, INK);

    // The channels that play, in their colours, with what they play, in
    // as many rows as they need.
    double x = LEFT, baseline = HEIGHT - 30;
    x += p.Text("channels:", x, baseline, 12, INK) + 8;
    const double indent = x;
    for (std::uint32_t ch = 0; ch < 16; ++ch) {
        if (!m.channelUsed[ch]) continue;
        const std::string number = std::to_string(ch + 1);
        const std::string name =
            ch == DRUMS ? "drums" : programNames[m.program[ch] < 0 ? 0 : static_cast<std::size_t>(m.program[ch])];
        const double width = 16 + p.Advance(number, 12, false) + 4 + p.Advance(name, 11, false) + 14;
        if (x + width > WIDTH - RIGHT && x > indent) {
            x = indent;
            baseline += 18;
        }
        p.Rect(x, baseline - 10, x + 12, baseline + 2, channelColours[ch],
               " class=\"channel\" data-channel=\"" + number + "\"");
        x += 16 + p.Text(number, x + 16, baseline, 12, INK) + 4;
        x += p.Text(name, x, baseline, 11, INK, 0, false, " class=\"program\" data-channel=\"" + number + "\"") + 14;
    }
}

double Bpm(std::uint32_t tempo) { return tempo ? 60e6 / tempo : 0.0; }

// The tempo line and the song's tempo at each change, the first included.
void DrawTempo(const Painter& p, const Music& m) {
    // What is in force at the start: the player's own tempo unless the
    // song sets its own there.
    const bool playerTempoPlays = !m.tempoEvents || m.firstTempoUs > 0;
    std::uint32_t slowest = playerTempoPlays ? m.startTempo : 0,
                  fastest = playerTempoPlays ? m.startTempo : 0xFFFFFFFFu;
    for (const TempoColumn& c : m.tempo) {
        if (!c.changed) continue;
        slowest = std::max(slowest, c.slowest);
        fastest = std::min(fastest, c.fastest);
    }
    auto y = [&](std::uint32_t tempo) {
        if (slowest == fastest) return (TEMPO_TOP + TEMPO_BOTTOM) / 2;
        return TEMPO_BOTTOM - 4 -
               (TEMPO_BOTTOM - TEMPO_TOP - 16) * (Bpm(tempo) - Bpm(slowest)) / (Bpm(fastest) - Bpm(slowest));
    };
    p.Text("tempo", LEFT - 6, TEMPO_BOTTOM - 2, 11, INK, 1);
    // Labels in three rows, each where the last in its row has ended.
    double rowEnd[3] = {-1e9, -1e9, -1e9};
    std::uint32_t labelled = 0;
    auto label = [&](double x, std::uint32_t tempo) {
        if (tempo == labelled) return;
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", Bpm(tempo));
        const double width = p.Advance(text, 10, false);
        for (int r = 0; r < 3; ++r) {
            if (x >= rowEnd[r] + 4) {
                p.Text(text, x + 2, TEMPO_TOP + 10 + 9 * r, 10, INK, 0, false, " class=\"tempo\"");
                rowEnd[r] = x + 2 + width;
                labelled = tempo;
                return;
            }
        }
    };
    std::uint32_t current = m.startTempo;
    double from = LEFT;
    if (playerTempoPlays) label(LEFT, current);
    for (std::size_t c = 0; c < COLUMNS; ++c) {
        const TempoColumn& t = m.tempo[c];
        if (!t.changed) continue;
        const double x = LEFT + static_cast<double>(c);
        if (x > from) p.Line(from, y(current), x, y(current), INK, 1.5);
        const double top = std::min({y(current), y(t.fastest), y(t.last)});
        const double bottom = std::max({y(current), y(t.slowest), y(t.last)});
        if (bottom > top) p.Line(x, top, x, bottom, INK, 1);
        current = t.last;
        from = x;
        label(x, current);
    }
    p.Line(from, y(current), WIDTH - RIGHT, y(current), INK, 1.5);
}

// The blocks in playing order and the links between them.
void DrawBlocks(const Painter& p, const TimeScale& scale, const Shape& shape) {
    // Blocks narrower than a pixel or two are drawn together with their
    // neighbours of the same kind.
    struct Run {
        double x0 = 0, x1 = -1;
        bool loop = false;
        std::uint64_t blocks = 0;
    } run;
    auto flush = [&] {
        if (run.blocks == 0) return;
        const std::string what = std::string(" class=\"block ") + (run.loop ? "loop" : "intro") + "\" data-blocks=\"" +
                                 std::to_string(run.blocks) + "\"";
        p.Rect(run.x0, BAND_TOP, run.x1, BAND_BOTTOM, run.loop ? LOOP_BLOCK : INTRO_BLOCK, what);
        run = Run{};
    };
    // A block too narrow for its number has it below the band, in small
    // type; those that stand together share one label, "1,2".
    struct Below {
        double x = 0, right = -1e9;
        std::string ids;
    } below;
    double belowEnd = -1e9;
    auto flushBelow = [&] {
        if (below.ids.empty()) return;
        const double half = p.Advance(below.ids, 9, false) / 2;
        const double x = std::clamp((below.x + below.right) / 2, LEFT + half, WIDTH - RIGHT - half);
        if (x - half >= belowEnd + 3) {
            p.Text(below.ids, x, BAND_BOTTOM + 10, 9, INK, 0.5, false, " class=\"block-id below\"");
            belowEnd = x + half;
        }
        below = Below{};
    };
    for (const Step& b : shape.steps) {
        const double x0 = scale.X(b.startUs), x1 = scale.X(b.endUs);
        const bool loop = b.pass != 0;
        const std::string id = std::to_string(shape.blocks[b.block].id);
        if (p.Advance(id, 12, false) + 4 > x1 - x0) {
            if (!below.ids.empty() && x0 - below.right > 3) flushBelow();
            if (below.ids.empty()) {
                below.x = x0;
                below.ids = id;
            } else {
                below.ids += "," + id;
            }
            below.right = x1;
        }
        if (x1 - x0 < 2 && run.blocks > 0 && run.x1 - run.x0 < 2 && run.loop == loop && x0 - run.x1 < 1) {
            run.x1 = std::max(run.x1, x1);
            ++run.blocks;
            continue;
        }
        flush();
        run = {x0, x1, loop, 1};
        if (x1 - x0 < 2) continue;
        flush();
        if (p.Advance(id, 12, false) + 4 <= x1 - x0) {
            p.Text(id, (x0 + x1) / 2, BAND_BOTTOM - 12, 12, WHITE, 0.5, false, " class=\"block-id\"");
        }
    }
    flush();
    flushBelow();
    // Where each block first stands on the map.
    std::vector<const Step*> first(shape.blocks.size(), nullptr);
    for (const Step& b : shape.steps) {
        if (!first[b.block]) first[b.block] = &b;
    }
    // The packer follows a link to an earlier block (drawn strong); one
    // that names a later block is not followed (drawn faint). An arc
    // between two pixels is drawn once.
    std::set<std::pair<long, long>> drawn;
    for (const Step& b : shape.steps) {
        if (first[b.block] != &b) continue;
        const std::int32_t target = shape.blocks[b.block].linkTarget;
        const auto block = static_cast<std::int32_t>(b.block);
        if (target < 0 || target == block || !first[static_cast<std::size_t>(target)]) continue;
        const Step& to = *first[static_cast<std::size_t>(target)];
        const double from = scale.X(b.endUs), at = scale.X(to.startUs);
        if (!drawn.insert({std::lround(from), std::lround(at)}).second) continue;
        if (target < block) {
            p.Arc(from, at, BACKWARD_ARC, 2.5, false, " class=\"link back\"");
            p.Text("back to " + std::to_string(shape.blocks[static_cast<std::size_t>(target)].id), from - 4,
                   ARC_TOP - 6, 12, BACKWARD_ARC, 1);
        } else {
            p.Arc(from, at, FORWARD_ARC, 1, true, " class=\"link forward\"");
        }
    }
    p.Text("blocks", LEFT - 6, BAND_BOTTOM - 12, 11, INK, 1);
}

void DrawMap(const Painter& p, const Shape& shape, const Music& m, const std::string& path) {
    const TimeScale& scale = m.scale;
    p.Rect(0, 0, WIDTH, HEIGHT, WHITE);

    const std::uint64_t loopStart = shape.route.loop_start_us;
    const bool loops = shape.route.loops != 0;
    if (loops) {
        p.Rect(scale.X(loopStart), ARC_TOP - 20, WIDTH - RIGHT, ROLL_BOTTOM, LOOP_SHADE);
        p.Line(scale.X(loopStart), ARC_TOP - 20, scale.X(loopStart), ROLL_BOTTOM, INK, 1);
        p.Text("loop", scale.X(loopStart) + 4, ARC_TOP - 8, 12, INK);
    }

    // Title: the catalogue's game and title, else the file.
    const std::string& title = shape.title;
    const std::string& game = shape.game;
    const std::string file = path.substr(path.find_last_of('/') + 1);
    std::string heading = title.empty() ? (game.empty() ? file : game) : (game.empty() ? title : game + " - " + title);
    p.Text(heading, LEFT, 34, 24, INK, 0, true);

    DrawBlocks(p, scale, shape);
    const std::uint32_t unreached = shape.route.unreached_blocks;
    const std::uint64_t endUs = shape.route.end_us;
    const std::uint32_t total = shape.info.total_ms;
    char facts[256];
    std::snprintf(facts, sizeof facts, "TOTALTIME %u.%03u s   TIMEBASE %u   %u blocks",
                  static_cast<unsigned>(total / 1000), static_cast<unsigned>(total % 1000),
                  static_cast<unsigned>(shape.info.timebase), static_cast<unsigned>(shape.info.blocks));
    std::string line = facts;
    if (loops) {
        line += "   intro " + ClockOfMicroseconds(loopStart) + ", loop " + ClockOfMicroseconds(endUs - loopStart) +
                " (shown once)";
    } else {
        line += "   ends at " + ClockOfMicroseconds(endUs);
    }
    if (unreached) line += "   " + std::to_string(unreached) + " never reached";
    line += "   " + std::to_string(m.notes) + " notes";
    p.Text(line, LEFT, 58, 13, INK, 0, false, " class=\"facts\"");
    p.Text(path, WIDTH - RIGHT, 58, 13, INK, 1, true);

    DrawTempo(p, m);
    DrawTimeAxis(p, scale);
    DrawRoll(p, m);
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
    return WriteSongMap(options.words[0].c_str(), options.words[1], options.force, nullptr);
}

int WriteSongMap(const char* path, const std::string& outPath, bool force, const std::atomic<bool>* cancel) {
    // Refused before the song is played; BeginOutputFile looks again.
    if (int refused = CheckOutputTarget(outPath, {{path, "the song"}}, force)) return refused;
    rqv_song* song = nullptr;
    if (int code = rqv_open_file(path, &song, nullptr); code != RQV_OK) return Fail(path, code);
    auto shape = std::make_unique<Shape>();
    auto music = std::make_unique<Music>();
    shape->info.struct_size = sizeof shape->info;
    int code = rqv_get_info(song, &shape->info);
    if (code == RQV_OK) {
        shape->game = shape->info.game ? shape->info.game : "";
        shape->title = shape->info.title ? shape->info.title : "";
        Drawn drawn{shape.get(), music.get()};
        rqv_walk_handlers parts{};
        parts.struct_size = sizeof parts;
        parts.context = &drawn;
        parts.route = KeepRoute;
        parts.block = KeepBlock;
        parts.step = KeepStep;
        parts.tempo = DrawnTempo;
        parts.note = DrawnNote;
        code = rqv_walk_route(song, 1, &parts);
    }
    if (code == RQV_OK) {
        // The programs come from a second walk, of the events as they are
        // sent, none of them kept.
        Programs programs{music.get(), shape->route.end_us, cancel};
        code = rqv_walk_events(song, shape->route.end_us, NoteProgram, &programs);
    }
    const int refused = code == RQV_OK ? 0 : FailOnLibrary(path, code, song);
    rqv_close(song);
    if (refused) return refused;
    // Called off: nothing is written, and nothing said.
    if (cancel && cancel->load()) return 1;

    OutputFile file;
    if (int failed = BeginOutputFile(outPath, {{path, "the song"}}, force, &file)) return failed;
    std::FILE* out = file.stream;
    const bool svg = EndsWithSvg(outPath);
    cairo_surface_t* surface =
        svg ? cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1)
            : cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(WIDTH), static_cast<int>(HEIGHT));
    cairo_t* cr = cairo_create(surface);
    Painter p{cr, svg ? out : nullptr, FindFont("sans-serif"), FindFont("sans-serif:lang=ja")};
    if (svg) {
        p.Svg(
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\">\n",
            WIDTH, HEIGHT, WIDTH, HEIGHT);
    }
    DrawMap(p, *shape, *music, path);
    if (svg) p.Svg("</svg>\n");
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_status_t status = svg ? CAIRO_STATUS_SUCCESS : cairo_surface_write_to_png_stream(surface, WriteToFile, out);
    cairo_surface_finish(surface);
    if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    if (p.latin.face) cairo_font_face_destroy(p.latin.face);
    if (p.japanese.face) cairo_font_face_destroy(p.japanese.face);

    if (status != CAIRO_STATUS_SUCCESS && status != CAIRO_STATUS_WRITE_ERROR) {
        DiscardOutputFile(&file);
        std::fprintf(stderr, "rqvplay: %s: %s\n", outPath.c_str(), cairo_status_to_string(status));
        return 1;
    }
    // A failed write shows in the stream; CommitOutputFile says why.
    if (std::ferror(out) && !file.error) file.error = errno ? errno : -1;
    return CommitOutputFile(&file);
}
