// SPDX-License-Identifier: BSD-3-Clause
// The GStreamer plugin in real GStreamer pipelines (the plugin found on
// GST_PLUGIN_PATH, as an installed one can be): the type finder, seeking,
// segments, queries, the output formats and properties, push and pull
// input, and refused files. Every sample is checked against librqv
// rendering the same song with the same settings.
#include "rqv/rqv.h"

#include "support/song_builder.h"
#include "support/temp_folder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr const char* SOUND_FONT = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr std::uint64_t RATE = 44100;

// A song that loops (its intro 12 s, its loop 21.7 s) and one that ends
// (20.9 s).
std::string Song(const char* name) { return std::string(RQV_SOURCE_DIR "/songs/") + name; }
const std::string LOOPING = Song("DEMO02.RQV");
const std::string ENDING = Song("DEMO01.RQV");

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Settings {
    std::uint32_t rate = 44100;
    std::uint32_t loops = 2;
    double fade = 8;
    double gain = 0.2;
    const char* sound_font = SOUND_FONT;
    // false: the decoder keeps what it starts with (the settings file's).
    bool set_properties = true;
};

// The same settings on a library handle.
void SetLibrarySettings(rqv_song* song, const Settings& s) {
    EXPECT_EQ(rqv_set_sample_rate(song, s.rate), RQV_OK);
    EXPECT_EQ(rqv_set_loops(song, s.loops == 0 ? RQV_LOOPS_FOREVER : s.loops), RQV_OK);
    EXPECT_EQ(rqv_set_fade(song, s.fade), RQV_OK);
    EXPECT_EQ(rqv_set_gain(song, s.gain), RQV_OK);
    EXPECT_EQ(rqv_set_sound_font(song, s.sound_font), RQV_OK);
}

// What librqv renders of the song from `from_frame` on, at most `frames`
// frames, in bytes: the reference of every test.
std::vector<std::uint8_t> Reference(const std::string& path, const Settings& s, bool s16, std::uint64_t from_frame = 0,
                                    std::uint64_t frames = UINT64_MAX) {
    rqv_song* song = nullptr;
    EXPECT_EQ(rqv_open_file(path.c_str(), &song, nullptr), RQV_OK);
    SetLibrarySettings(song, s);
    EXPECT_EQ(rqv_render_start(song), RQV_OK);
    if (from_frame > 0) {
        EXPECT_EQ(rqv_render_seek(song, from_frame), RQV_OK);
    }
    std::vector<std::uint8_t> bytes;
    const std::size_t frame_bytes = s16 ? 4 : 8;
    constexpr std::size_t PIECE = 4096;
    std::vector<std::int16_t> words(2 * PIECE);
    std::vector<float> floats(2 * PIECE);
    while (frames > 0) {
        std::size_t want = frames < PIECE ? static_cast<std::size_t>(frames) : PIECE;
        std::int64_t got =
            s16 ? rqv_render_read_s16(song, words.data(), want) : rqv_render_read_float(song, floats.data(), want);
        EXPECT_GE(got, 0);
        if (got <= 0) break;
        const auto* from = s16 ? reinterpret_cast<const std::uint8_t*>(words.data())
                               : reinterpret_cast<const std::uint8_t*>(floats.data());
        bytes.insert(bytes.end(), from, from + static_cast<std::size_t>(got) * frame_bytes);
        frames -= static_cast<std::uint64_t>(got);
    }
    rqv_close(song);
    return bytes;
}

std::uint64_t RenderLength(const std::string& path, const Settings& s, bool at_most = false) {
    rqv_song* song = nullptr;
    EXPECT_EQ(rqv_open_file(path.c_str(), &song, nullptr), RQV_OK);
    SetLibrarySettings(song, s);
    std::uint64_t frames = 0, most = 0;
    EXPECT_EQ(rqv_render_length(song, &frames, &most), RQV_OK);
    rqv_close(song);
    return at_most ? most : frames;
}

GstClockTime FrameTime(std::uint64_t frame, std::uint32_t rate = 44100) {
    return gst_util_uint64_scale_int(frame, GST_SECOND, static_cast<gint>(rate));
}

// The decoder wherever the pipeline makes one (inside decodebin too) gets
// the test's settings, as an application sets them.
void SetUpDecoder(GstBin*, GstBin*, GstElement* element, gpointer data) {
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory == nullptr || std::strcmp(GST_OBJECT_NAME(factory), "rqvdec") != 0) return;
    const auto* s = static_cast<const Settings*>(data);
    if (!s->set_properties) return;
    g_object_set(element, "sound-font", s->sound_font, "loops", s->loops, "fade", s->fade, "gain", s->gain, nullptr);
}

// A pipeline from a gst-launch description, ending in an appsink named
// "out" that takes samples as fast as they come.
class Pipeline {
public:
    Pipeline(const std::string& description, const Settings& settings) : settings_(settings) {
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &error);
        if (error != nullptr) {
            ADD_FAILURE() << description << ": " << error->message;
            g_error_free(error);
        }
        if (pipeline_ == nullptr) return;
        g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(SetUpDecoder), &settings_);
        sink_ = gst_bin_get_by_name(GST_BIN(pipeline_), "out");
        bus_ = gst_element_get_bus(pipeline_);
        gst_bus_set_sync_handler(bus_, NoteError, &errored_, nullptr);
    }
    ~Pipeline() {
        if (pipeline_ == nullptr) return;
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
        if (sink_ != nullptr) gst_object_unref(sink_);
        gst_object_unref(bus_);
        gst_object_unref(pipeline_);
    }
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    GstElement* element() const { return pipeline_; }

    // Sets the state and waits for it; false when it fails. An error posted
    // from a streaming thread leaves the change pending for ever, so the
    // wait also ends when the bus has seen one (the message stays there).
    bool Go(GstState state) {
        if (pipeline_ == nullptr) return false;
        if (gst_element_set_state(pipeline_, state) == GST_STATE_CHANGE_FAILURE) return false;
        for (int step = 0; step < 1200; ++step) {
            GstStateChangeReturn r = gst_element_get_state(pipeline_, nullptr, nullptr, 100 * GST_MSECOND);
            if (r != GST_STATE_CHANGE_ASYNC) return r == GST_STATE_CHANGE_SUCCESS;
            if (errored_.load()) return false;
        }
        ADD_FAILURE() << "the pipeline was not in its state after two minutes";
        return false;
    }

    // Every sample up to the end of the stream, or with `wait` false those
    // the sink holds now; the first buffer's time.
    std::vector<std::uint8_t> PullAll(GstClockTime* first_pts = nullptr, bool wait = true) {
        std::vector<std::uint8_t> bytes;
        bool first = true;
        while (GstSample* sample = wait ? gst_app_sink_pull_sample(GST_APP_SINK(sink_))
                                        : gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 0)) {
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (first && first_pts != nullptr) *first_pts = GST_BUFFER_PTS(buffer);
            first = false;
            GstMapInfo map;
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                bytes.insert(bytes.end(), map.data, map.data + map.size);
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
        return bytes;
    }

    // The next message of these types, waiting up to ten seconds.
    GstMessage* Pop(int types) {
        return gst_bus_timed_pop_filtered(bus_, 10 * GST_SECOND, static_cast<GstMessageType>(types));
    }

    bool Seek(GstSeekFlags flags, GstClockTime start, GstClockTime stop = GST_CLOCK_TIME_NONE) {
        return gst_element_seek(pipeline_, 1.0, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, static_cast<gint64>(start),
                                stop == GST_CLOCK_TIME_NONE ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET,
                                stop == GST_CLOCK_TIME_NONE ? -1 : static_cast<gint64>(stop));
    }

private:
    static GstBusSyncReply NoteError(GstBus*, GstMessage* message, gpointer errored) {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) static_cast<std::atomic<bool>*>(errored)->store(true);
        return GST_BUS_PASS;
    }

    Settings settings_;
    std::atomic<bool> errored_{false};
    GstElement* pipeline_ = nullptr;
    GstElement* sink_ = nullptr;
    GstBus* bus_ = nullptr;
};

std::string Decoding(const std::string& path, const std::string& caps = "audio/x-raw,format=S16LE") {
    return "filesrc location=\"" + path + "\" ! decodebin ! appsink name=out sync=false caps=" + caps;
}

// Type finding as on a file, the length of the bytes known.
GstFlowReturn ReadRange(GstObject* holder, GstObject*, guint64 offset, guint length, GstBuffer** buffer) {
    const auto* bytes = static_cast<const std::vector<std::uint8_t>*>(g_object_get_data(G_OBJECT(holder), "bytes"));
    if (offset >= bytes->size()) return GST_FLOW_EOS;
    std::size_t n = std::min<std::size_t>(length, bytes->size() - offset);
    *buffer = gst_buffer_new_memdup(bytes->data() + offset, n);
    return GST_FLOW_OK;
}

GstCaps* FindType(const std::vector<std::uint8_t>& bytes, GstTypeFindProbability* probability) {
    GstObject* holder = GST_OBJECT(gst_object_ref_sink(gst_pad_new("holder", GST_PAD_SINK)));
    g_object_set_data(G_OBJECT(holder), "bytes", const_cast<std::vector<std::uint8_t>*>(&bytes));
    GstCaps* caps = gst_type_find_helper_get_range(holder, nullptr, ReadRange, bytes.size(), nullptr, probability);
    gst_object_unref(holder);
    return caps;
}

class RqvPlugin : public ::testing::Test {
protected:
    // The build's plugin folder as GST_PLUGIN_PATH, a registry of the
    // tests' own, scanned in this process so that a sanitized build's
    // plugin loads, of the system's plugins those the tests use.
    static void SetUpTestSuite() {
        g_setenv("GST_PLUGIN_PATH", RQV_GST_PLUGIN_DIR, TRUE);
        g_setenv("GST_PLUGIN_SYSTEM_PATH_1_0", RQV_GST_SYSTEM_PLUGINS, TRUE);
        g_setenv("GST_REGISTRY", RQV_GST_REGISTRY, TRUE);
        g_setenv("GST_REGISTRY_FORK", "no", TRUE);
        // No settings file of the user's changes what the tests hear.
        g_setenv("XDG_CONFIG_HOME", "/nonexistent/rqv-tests", TRUE);
        gst_init(nullptr, nullptr);
    }
};

TEST_F(RqvPlugin, IsFoundWithItsDecoderAndTypeFinders) {
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "rqv");
    ASSERT_NE(plugin, nullptr) << "libgstrqv.so not on GST_PLUGIN_PATH";
    EXPECT_STREQ(gst_plugin_get_version(plugin), RQV_PROJECT_VERSION);
    gst_object_unref(plugin);
    GstElementFactory* decoder = gst_element_factory_find("rqvdec");
    ASSERT_NE(decoder, nullptr);
    EXPECT_STREQ(gst_element_factory_get_klass(decoder), "Codec/Decoder/Audio");
    gst_object_unref(decoder);
}

// Content first: the magic, with the body length agreeing or not; other
// bytes are not claimed, whatever the file's name.
TEST_F(RqvPlugin, TypeFinderClaimsTheMagic) {
    std::vector<std::uint8_t> whole = ReadFile(LOOPING);
    std::vector<std::uint8_t> longer = whole;
    longer.insert(longer.end(), 8, 0);
    std::vector<std::uint8_t> other = whole;
    other[3] = 'X';
    const std::vector<std::uint8_t> short_magic{'W', 'R', 'Q', 'V', 1, 0};
    struct Case {
        const char* what;
        const std::vector<std::uint8_t>* bytes;
        bool claimed;
        GstTypeFindProbability probability;
    };
    const Case cases[] = {
        {"a whole song", &whole, true, GST_TYPE_FIND_MAXIMUM},
        {"sizes that disagree", &longer, true, GST_TYPE_FIND_LIKELY},
        {"the magic and no header", &short_magic, true, GST_TYPE_FIND_LIKELY},
        {"another magic", &other, false, GST_TYPE_FIND_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
        GstCaps* caps = FindType(*c.bytes, &probability);
        bool claimed = caps != nullptr && gst_structure_has_name(gst_caps_get_structure(caps, 0), "audio/x-rqv");
        EXPECT_EQ(claimed, c.claimed);
        if (c.claimed) {
            EXPECT_EQ(probability, c.probability);
        }
        if (caps != nullptr) gst_caps_unref(caps);
    }
    // The last resort, when no content matched: the name.
    GstCaps* by_name = gst_type_find_helper_for_extension(nullptr, "rqv");
    ASSERT_NE(by_name, nullptr);
    EXPECT_TRUE(gst_structure_has_name(gst_caps_get_structure(by_name, 0), "audio/x-rqv"));
    gst_caps_unref(by_name);
}

TEST_F(RqvPlugin, SeekTo30SecondsGivesTheLibrarysRenderFrom30Seconds) {
    Settings settings;
    Pipeline p(Decoding(LOOPING), settings);
    ASSERT_TRUE(p.Go(GST_STATE_PAUSED));
    ASSERT_TRUE(p.Seek(static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 30 * GST_SECOND));
    ASSERT_TRUE(p.Go(GST_STATE_PAUSED));
    gint64 position = -1;
    EXPECT_TRUE(gst_element_query_position(p.element(), GST_FORMAT_TIME, &position));
    EXPECT_GE(position, 30 * GST_SECOND);
    ASSERT_TRUE(p.Go(GST_STATE_PLAYING));
    GstClockTime first = GST_CLOCK_TIME_NONE;
    std::vector<std::uint8_t> got = p.PullAll(&first);
    EXPECT_EQ(first, 30 * GST_SECOND);
    std::vector<std::uint8_t> want = Reference(LOOPING, settings, true, 30 * RATE);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(got.size() / 4, RenderLength(LOOPING, settings) - 30 * RATE);
}

// A segment seek with a stop, into the loop: exactly the frames between,
// then segment-done rather than the end of the stream.
TEST_F(RqvPlugin, SegmentSeekStopsAtItsStop) {
    Settings settings;
    Pipeline p(Decoding(LOOPING), settings);
    ASSERT_TRUE(p.Go(GST_STATE_PAUSED));
    ASSERT_TRUE(p.Seek(static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_SEGMENT), 13 * GST_SECOND,
                       15 * GST_SECOND));
    ASSERT_TRUE(p.Go(GST_STATE_PLAYING));
    GstMessage* done = p.Pop(GST_MESSAGE_SEGMENT_DONE | GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(GST_MESSAGE_TYPE(done), GST_MESSAGE_SEGMENT_DONE);
    GstFormat format;
    gint64 stop = 0;
    gst_message_parse_segment_done(done, &format, &stop);
    EXPECT_EQ(stop, 15 * GST_SECOND);
    gst_message_unref(done);
    // What the sink holds now is all the segment gave.
    std::vector<std::uint8_t> got = p.PullAll(nullptr, false);
    std::vector<std::uint8_t> want = Reference(LOOPING, settings, true, 13 * RATE, 2 * RATE);
    // Notes begin there: a rendering from anywhere else differs.
    ASSERT_TRUE(std::any_of(want.begin(), want.end(), [](std::uint8_t b) { return b != 0; }));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

TEST_F(RqvPlugin, QueriesAnswerInTimeAndFrames) {
    Settings settings;
    Pipeline p(Decoding(LOOPING), settings);
    ASSERT_TRUE(p.Go(GST_STATE_PAUSED));
    const std::uint64_t frames = RenderLength(LOOPING, settings);
    gint64 duration = -1;
    EXPECT_TRUE(gst_element_query_duration(p.element(), GST_FORMAT_TIME, &duration));
    EXPECT_EQ(duration, static_cast<gint64>(FrameTime(frames)));

    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.element()), "out");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    gint64 in_frames = -1;
    EXPECT_TRUE(gst_pad_peer_query_duration(pad, GST_FORMAT_DEFAULT, &in_frames));
    EXPECT_EQ(in_frames, static_cast<gint64>(frames));
    GstQuery* seeking = gst_query_new_seeking(GST_FORMAT_TIME);
    EXPECT_TRUE(gst_pad_peer_query(pad, seeking));
    gboolean seekable = FALSE;
    gint64 end = -1;
    gst_query_parse_seeking(seeking, nullptr, &seekable, nullptr, &end);
    EXPECT_TRUE(seekable);
    EXPECT_EQ(end, duration);
    gst_query_unref(seeking);
    gint64 converted = -1;
    EXPECT_TRUE(gst_pad_peer_query_convert(pad, GST_FORMAT_TIME, 2 * GST_SECOND, GST_FORMAT_DEFAULT, &converted));
    EXPECT_EQ(converted, static_cast<gint64>(2 * RATE));
    gst_object_unref(pad);
    gst_object_unref(sink);
}

// The catalogue's title and game reach the application as tags, with the
// stream's length and the sound module; all before anything plays, and
// with no synthesizer made: a font that cannot load makes no difference.
TEST_F(RqvPlugin, TagsAreTheCataloguesTitleAndGame) {
    Settings settings;
    settings.sound_font = "/nonexistent/font.sf2";
    Pipeline p(Decoding(LOOPING), settings);
    ASSERT_TRUE(p.Go(GST_STATE_PAUSED));
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_file(LOOPING.c_str(), &song, nullptr), RQV_OK);
    rqv_info info{};
    info.struct_size = sizeof info;
    ASSERT_EQ(rqv_get_info(song, &info), RQV_OK);
    ASSERT_NE(info.title, nullptr);
    ASSERT_NE(info.game, nullptr);
    bool seen = false;
    while (GstMessage* message = p.Pop(GST_MESSAGE_TAG | GST_MESSAGE_EOS | GST_MESSAGE_ERROR)) {
        bool tag = GST_MESSAGE_TYPE(message) == GST_MESSAGE_TAG;
        if (tag) {
            GstTagList* tags = nullptr;
            gst_message_parse_tag(message, &tags);
            gchar* title = nullptr;
            gchar* album = nullptr;
            if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &title) &&
                gst_tag_list_get_string(tags, GST_TAG_ALBUM, &album)) {
                EXPECT_STREQ(title, info.title);
                EXPECT_STREQ(album, info.game);
                guint64 duration = 0;
                EXPECT_TRUE(gst_tag_list_get_uint64(tags, GST_TAG_DURATION, &duration));
                EXPECT_EQ(duration, FrameTime(RenderLength(LOOPING, settings)));
                gchar* comment = nullptr;
                EXPECT_TRUE(gst_tag_list_get_string(tags, GST_TAG_COMMENT, &comment));
                ASSERT_NE(info.type, nullptr);
                EXPECT_EQ(std::string(comment != nullptr ? comment : ""), std::string("Sound module: ") + info.type);
                g_free(comment);
                seen = true;
            }
            g_free(title);
            g_free(album);
            gst_tag_list_unref(tags);
        }
        gst_message_unref(message);
        if (!tag || seen) break;
    }
    EXPECT_TRUE(seen);
    rqv_close(song);
    GstBus* bus = gst_element_get_bus(p.element());
    GstMessage* error = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    EXPECT_EQ(error, nullptr) << "a synthesizer was made at the preroll";
    if (error != nullptr) gst_message_unref(error);
}

// The user's settings file stands for what the application leaves unset;
// a line it cannot take is skipped, the others still count.
TEST_F(RqvPlugin, SettingsFileGivesTheDefaults) {
    TempFolder folder;
    std::filesystem::create_directories(folder.File("rqv"));
    WriteTextFile(folder.File("rqv/rqv.conf"), std::string("# mine\nloops = 1\nfade=2.5  # short\nspeed = 2\n"
                                                           "gain = 0.5\nsound-font = ") +
                                                   SOUND_FONT + "\ngain = loud\n");
    g_setenv("XDG_CONFIG_HOME", folder.path.c_str(), TRUE);
    GstElement* dec = gst_element_factory_make("rqvdec", nullptr);
    ASSERT_NE(dec, nullptr);
    guint loops = 0;
    gdouble fade = 0, gain = 0;
    gchar* font = nullptr;
    g_object_get(dec, "loops", &loops, "fade", &fade, "gain", &gain, "sound-font", &font, nullptr);
    EXPECT_EQ(loops, 1u);
    EXPECT_EQ(fade, 2.5);
    EXPECT_EQ(gain, 0.5);
    EXPECT_STREQ(font, SOUND_FONT);
    g_free(font);
    gst_object_unref(dec);

    // The decoder inside decodebin, made while the pipeline starts.
    Settings settings;
    settings.set_properties = false;
    std::vector<std::uint8_t> got;
    {
        Pipeline p(Decoding(LOOPING), settings);
        if (p.Go(GST_STATE_PLAYING)) got = p.PullAll();
    }
    g_setenv("XDG_CONFIG_HOME", "/nonexistent/rqv-tests", TRUE);
    settings.loops = 1;
    settings.fade = 2.5;
    settings.gain = 0.5;
    std::vector<std::uint8_t> want = Reference(LOOPING, settings, true);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
}

// Loops 0 plays the loop for ever: no duration is told, and the samples
// go on past where two passes and the fade end, as the library's.
TEST_F(RqvPlugin, LoopsZeroPlaysForEverWithNoDuration) {
    Settings settings;
    settings.loops = 0;
    Pipeline p(Decoding(LOOPING), settings);
    ASSERT_TRUE(p.Go(GST_STATE_PAUSED));
    gint64 duration = 0;
    EXPECT_FALSE(gst_element_query_duration(p.element(), GST_FORMAT_TIME, &duration));
    ASSERT_TRUE(p.Go(GST_STATE_PLAYING));
    Settings two;
    const std::size_t bytes = (RenderLength(LOOPING, two) + 5 * RATE) * 4;
    std::vector<std::uint8_t> got;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.element()), "out");
    while (got.size() < bytes) {
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        if (sample == nullptr) break;
        GstMapInfo map;
        if (gst_buffer_map(gst_sample_get_buffer(sample), &map, GST_MAP_READ)) {
            got.insert(got.end(), map.data, map.data + map.size);
            gst_buffer_unmap(gst_sample_get_buffer(sample), &map);
        }
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    ASSERT_GE(got.size(), bytes);
    got.resize(bytes);
    std::vector<std::uint8_t> want = Reference(LOOPING, settings, true, 0, bytes / 4);
    EXPECT_TRUE(got == want);
}

// Seeks the rendering cannot do are refused; one past the end stands at
// the end; the first buffer after a seek is marked as a break.
TEST_F(RqvPlugin, SeeksRefusedClampedAndMarked) {
    Settings settings;
    Pipeline p(Decoding(LOOPING), settings);
    ASSERT_TRUE(p.Go(GST_STATE_PAUSED));
    for (gdouble rate : {2.0, 0.5, -1.0}) {
        SCOPED_TRACE(rate);
        EXPECT_FALSE(gst_element_seek(p.element(), rate, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
                                      static_cast<gint64>(GST_SECOND), GST_SEEK_TYPE_NONE, -1));
    }
    const gint64 end = static_cast<gint64>(FrameTime(RenderLength(LOOPING, settings)));
    ASSERT_TRUE(p.Seek(GST_SEEK_FLAG_FLUSH, static_cast<GstClockTime>(end) + 60 * GST_SECOND));
    ASSERT_TRUE(p.Go(GST_STATE_PAUSED));
    gint64 position = -1;
    EXPECT_TRUE(gst_element_query_position(p.element(), GST_FORMAT_TIME, &position));
    EXPECT_EQ(position, end);

    ASSERT_TRUE(p.Seek(GST_SEEK_FLAG_FLUSH, 20 * GST_SECOND));
    ASSERT_TRUE(p.Go(GST_STATE_PLAYING));
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.element()), "out");
    for (int i = 0; i < 2; ++i) {
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        ASSERT_NE(sample, nullptr);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        EXPECT_EQ(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT), i == 0) << "buffer " << i;
        if (i == 0) {
            EXPECT_EQ(GST_BUFFER_PTS(buffer), 20 * GST_SECOND);
        }
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
}

// A pushed song is held as far as its header says: what follows it is not
// waited for, and a header that claims more than a stream may bring is
// refused at once, with no end of stream needed for either.
TEST_F(RqvPlugin, PushedSongEndsWhereItsHeaderSays) {
    Settings settings;
    std::vector<std::uint8_t> song = ReadFile(ENDING);
    std::vector<std::uint8_t> claims_too_much{'W', 'R', 'Q', 'V', 1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    claims_too_much.resize(20 + 4096, 0);
    song.insert(song.end(), 4096, 0xAB);
    for (const auto* bytes : {&song, &claims_too_much}) {
        const bool whole = bytes == &song;
        SCOPED_TRACE(whole ? "a song and more" : "a header claiming 2 GiB");
        Pipeline p("appsrc name=in ! decodebin ! appsink name=out sync=false caps=audio/x-raw,format=S16LE", settings);
        GstElement* in = gst_bin_get_by_name(GST_BIN(p.element()), "in");
        ASSERT_NE(in, nullptr);
        for (std::size_t at = 0; at < bytes->size(); at += 512) {
            std::size_t n = std::min<std::size_t>(512, bytes->size() - at);
            gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(bytes->data() + at, n));
        }
        gst_object_unref(in);
        EXPECT_EQ(p.Go(GST_STATE_PAUSED), whole);
        if (whole) {
            ASSERT_TRUE(p.Go(GST_STATE_PLAYING));
            std::vector<std::uint8_t> want = Reference(ENDING, settings, true);
            want.resize(RenderLength(ENDING, settings, true) * 4, 0);
            EXPECT_TRUE(p.PullAll() == want);
        } else {
            GstMessage* error = p.Pop(GST_MESSAGE_ERROR);
            ASSERT_NE(error, nullptr);
            GError* why = nullptr;
            gst_message_parse_error(error, &why, nullptr);
            EXPECT_STREQ(why->message, rqv_error_string(RQV_ERROR_BAD_RQV));
            g_error_free(why);
            gst_message_unref(error);
        }
    }
}

// Float where downstream takes no 16-bit samples, the rate it asks for,
// and the properties: one pass, a cut, another gain.
TEST_F(RqvPlugin, FloatAtTheRateAskedWithThePropertiesSet) {
    Settings settings{22050, 1, 0, 0.5};
    Pipeline p("filesrc location=\"" + LOOPING + "\" ! rqvdec name=dec ! appsink name=out sync=false " +
                   "caps=audio/x-raw,format=F32LE,rate=22050",
               settings);
    GstElement* dec = gst_bin_get_by_name(GST_BIN(p.element()), "dec");
    ASSERT_NE(dec, nullptr);
    SetUpDecoder(nullptr, nullptr, dec, &settings);
    guint loops = 0;
    g_object_get(dec, "loops", &loops, nullptr);
    EXPECT_EQ(loops, 1u);
    gst_object_unref(dec);
    ASSERT_TRUE(p.Go(GST_STATE_PLAYING));
    std::vector<std::uint8_t> got = p.PullAll();
    std::vector<std::uint8_t> want = Reference(LOOPING, settings, false);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(got.size() / 8, RenderLength(LOOPING, settings));
}

// The gain set while playing acts from the decoder's next read: the output
// is the library's render with the gain changed at a buffer's start, a
// buffer or two after what the sink held when it was set.
TEST_F(RqvPlugin, GainSetWhilePlayingActsFromTheNextBuffer) {
    constexpr std::uint64_t BUFFER_FRAMES = 2048;
    Settings settings;
    settings.loops = 1;
    settings.fade = 1;
    Pipeline p("filesrc location=\"" + LOOPING + "\" ! rqvdec name=dec ! appsink name=out sync=false max-buffers=1 " +
                   "caps=audio/x-raw,format=S16LE",
               settings);
    GstElement* dec = gst_bin_get_by_name(GST_BIN(p.element()), "dec");
    ASSERT_NE(dec, nullptr);
    SetUpDecoder(nullptr, nullptr, dec, &settings);
    ASSERT_TRUE(p.Go(GST_STATE_PLAYING));
    std::vector<std::uint8_t> got;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(p.element()), "out");
    for (int i = 0; i < 100; ++i) {
        GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
        ASSERT_NE(sample, nullptr);
        GstMapInfo map;
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
        got.insert(got.end(), map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        gst_sample_unref(sample);
    }
    gst_object_unref(sink);
    const std::uint64_t pulled = got.size() / 4;
    g_object_set(dec, "gain", 0.6, nullptr);
    gst_object_unref(dec);
    const std::vector<std::uint8_t> rest = p.PullAll();
    got.insert(got.end(), rest.begin(), rest.end());

    const std::vector<std::uint8_t> steady = Reference(LOOPING, settings, true);
    ASSERT_EQ(got.size(), steady.size());
    std::uint64_t changed = 0;
    while (changed < pulled + 8 * BUFFER_FRAMES &&
           std::memcmp(got.data() + changed * 4, steady.data() + changed * 4, BUFFER_FRAMES * 4) == 0) {
        changed += BUFFER_FRAMES;
    }
    EXPECT_GE(changed, pulled);
    EXPECT_LE(changed, pulled + 3 * BUFFER_FRAMES);
    // The library's own render with the gain changed at that frame.
    rqv_song* song = nullptr;
    ASSERT_EQ(rqv_open_file(LOOPING.c_str(), &song, nullptr), RQV_OK);
    SetLibrarySettings(song, settings);
    ASSERT_EQ(rqv_render_start(song), RQV_OK);
    std::vector<std::int16_t> words(2 * changed);
    ASSERT_EQ(rqv_render_read_s16(song, words.data(), changed), static_cast<std::int64_t>(changed));
    ASSERT_EQ(rqv_set_gain(song, 0.6), RQV_OK);
    std::vector<std::int16_t> after(got.size() / 2 - words.size());
    ASSERT_EQ(rqv_render_read_s16(song, after.data(), after.size() / 2), static_cast<std::int64_t>(after.size() / 2));
    rqv_close(song);
    words.insert(words.end(), after.begin(), after.end());
    EXPECT_EQ(std::memcmp(words.data(), got.data(), got.size()), 0);
}

// Loops and fade set while playing act from the decoder's next read, as
// on the library's handle: the stream ends where the library's render with
// the same change ends (0 plays on past the first end), and the decoder
// tells the new length. The change comes within the intro, where a change
// a buffer or two later gives the same samples.
TEST_F(RqvPlugin, LoopsAndFadeSetWhilePlayingMoveTheEnd) {
    struct Case {
        const char* what;
        guint loops;
        double fade;
    };
    const Case cases[] = {{"fewer passes", 1, 3}, {"a longer fade", 2, 6}, {"for ever", 0, 3}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Settings settings;
        settings.loops = 2;
        settings.fade = 3;
        Pipeline p("filesrc location=\"" + LOOPING +
                       "\" ! rqvdec name=dec ! appsink name=out sync=false max-buffers=1 " +
                       "caps=audio/x-raw,format=S16LE",
                   settings);
        GstElement* dec = gst_bin_get_by_name(GST_BIN(p.element()), "dec");
        ASSERT_NE(dec, nullptr);
        SetUpDecoder(nullptr, nullptr, dec, &settings);
        ASSERT_TRUE(p.Go(GST_STATE_PLAYING));
        GstElement* sink = gst_bin_get_by_name(GST_BIN(p.element()), "out");
        const auto pull = [&](std::vector<std::uint8_t>& into, std::uint64_t frames) {
            while (into.size() / 4 < frames) {
                GstSample* sample = gst_app_sink_pull_sample(GST_APP_SINK(sink));
                if (sample == nullptr) return;
                GstMapInfo map;
                GstBuffer* buffer = gst_sample_get_buffer(sample);
                if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                    into.insert(into.end(), map.data, map.data + map.size);
                    gst_buffer_unmap(buffer, &map);
                }
                gst_sample_unref(sample);
            }
        };
        std::vector<std::uint8_t> got;
        pull(got, RATE);
        g_object_set(dec, "loops", k.loops, "fade", k.fade, nullptr);
        gst_object_unref(dec);
        const std::uint64_t first_end = RenderLength(LOOPING, settings);
        if (k.loops == 0) {
            pull(got, first_end + 2 * RATE);
            gint64 duration = 0;
            EXPECT_FALSE(gst_element_query_duration(p.element(), GST_FORMAT_TIME, &duration));
        } else {
            const std::vector<std::uint8_t> rest = p.PullAll();
            got.insert(got.end(), rest.begin(), rest.end());
        }
        gst_object_unref(sink);

        rqv_song* song = nullptr;
        ASSERT_EQ(rqv_open_file(LOOPING.c_str(), &song, nullptr), RQV_OK);
        SetLibrarySettings(song, settings);
        ASSERT_EQ(rqv_render_start(song), RQV_OK);
        std::vector<std::int16_t> words(2 * RATE);
        ASSERT_EQ(rqv_render_read_s16(song, words.data(), RATE), static_cast<std::int64_t>(RATE));
        ASSERT_EQ(rqv_set_loops(song, k.loops == 0 ? RQV_LOOPS_FOREVER : k.loops), RQV_OK);
        ASSERT_EQ(rqv_set_fade(song, k.fade), RQV_OK);
        const std::uint64_t end = rqv_render_end(song);
        const std::uint64_t frames = k.loops == 0 ? got.size() / 4 : end;
        ASSERT_GT(frames, RATE);
        words.resize(2 * frames);
        ASSERT_EQ(rqv_render_read_s16(song, words.data() + 2 * RATE, frames - RATE),
                  static_cast<std::int64_t>(frames - RATE));
        rqv_close(song);
        if (k.loops == 0) {
            EXPECT_EQ(end, RQV_LENGTH_UNKNOWN);
            EXPECT_GT(got.size() / 4, first_end);
        } else {
            EXPECT_NE(end, first_end);
            gint64 duration = 0;
            EXPECT_TRUE(gst_element_query_duration(p.element(), GST_FORMAT_TIME, &duration));
            EXPECT_EQ(duration, static_cast<gint64>(FrameTime(end)));
        }
        ASSERT_EQ(got.size(), words.size() * 2);
        EXPECT_EQ(std::memcmp(words.data(), got.data(), got.size()), 0);
    }
}

// A song that ends tells at once the length its stream has: the notes'
// release included, and silence after it up to the longest the release
// can be.
TEST_F(RqvPlugin, EndingSongFromAStreamTellsItsWholeLengthAtOnce) {
    Settings settings;
    // appsrc gives no pull mode: the song comes pushed, in small pieces.
    Pipeline p("appsrc name=in ! decodebin ! appsink name=out sync=false caps=audio/x-raw,format=S16LE", settings);
    GstElement* in = gst_bin_get_by_name(GST_BIN(p.element()), "in");
    ASSERT_NE(in, nullptr);
    std::vector<std::uint8_t> file = ReadFile(ENDING);
    for (std::size_t at = 0; at < file.size(); at += 100) {
        std::size_t n = std::min<std::size_t>(100, file.size() - at);
        GstBuffer* piece = gst_buffer_new_memdup(file.data() + at, n);
        EXPECT_EQ(gst_app_src_push_buffer(GST_APP_SRC(in), piece), GST_FLOW_OK);
    }
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    gst_object_unref(in);
    ASSERT_TRUE(p.Go(GST_STATE_PAUSED));
    gint64 duration = -1;
    EXPECT_TRUE(gst_element_query_duration(p.element(), GST_FORMAT_TIME, &duration));
    const std::uint64_t frames = RenderLength(ENDING, settings, true);
    EXPECT_EQ(duration, static_cast<gint64>(FrameTime(frames)));

    ASSERT_TRUE(p.Go(GST_STATE_PLAYING));
    std::vector<std::uint8_t> got = p.PullAll();
    std::vector<std::uint8_t> want = Reference(ENDING, settings, true);
    ASSERT_GT(want.size(), RenderLength(ENDING, settings) * 4);
    ASSERT_LE(want.size(), frames * 4);
    want.resize(frames * 4, 0);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    // The decoder's, once when it starts: the length never changes.
    int changes = 0;
    while (GstMessage* message = p.Pop(GST_MESSAGE_DURATION_CHANGED | GST_MESSAGE_EOS)) {
        bool eos = GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
        if (!eos && std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))).rfind("rqvdec", 0) == 0) ++changes;
        gst_message_unref(message);
        if (eos) break;
    }
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(gst_element_query_duration(p.element(), GST_FORMAT_TIME, &duration));
    EXPECT_EQ(duration, static_cast<gint64>(FrameTime(frames)));
}

// A file refused by the loader, a sound font the synthesizer cannot load,
// or a song that asks more work than the budget (a loop of a tenth of a
// microsecond): an error from the decoder with librqv's reason, and no
// crash.
TEST_F(RqvPlugin, RefusedFilesAndFontsGiveTheLibrarysReason) {
    TempFolder folder;
    std::vector<std::uint8_t> song = ReadFile(LOOPING);
    std::vector<std::uint8_t> cut(song.begin(), song.begin() + 100);
    std::vector<std::uint8_t> other = song;
    other[3] = 'X';
    struct Case {
        std::string path;
        const char* sound_font;
        GQuark domain;
        gint code;
        int startCode;  // rqv_render_start's, for a file that opens
        // The loader's and the budget's refusals come before the preroll;
        // the font's when samples are first wanted, since the preroll
        // makes no synthesizer.
        bool at_preroll;
    };
    const std::vector<std::uint8_t> tiny = BuildSong(96, {{1, 0, {NoteOn(0, 0, 60)}}, {2, 1, {Tempo(10, 1)}}});
    const Case cases[] = {
        {folder.Write("cut.rqv", cut), SOUND_FONT, GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, RQV_OK, true},
        {folder.Write("other.rqv", other), SOUND_FONT, GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE, RQV_OK, true},
        {LOOPING, "/nonexistent/font.sf2", GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_INIT, RQV_ERROR_SYNTHESIZER, false},
        {folder.Write("tiny.rqv", tiny), SOUND_FONT, GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, RQV_ERROR_TOO_LONG,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " with " + c.sound_font);
        // The reason the library gives for the same file and font.
        std::string reason;
        rqv_song* handle = nullptr;
        std::vector<std::uint8_t> bytes = ReadFile(c.path);
        char* message = nullptr;
        if (rqv_open_memory(bytes.data(), bytes.size(), &handle, &message) == RQV_OK) {
            EXPECT_EQ(rqv_set_sound_font(handle, c.sound_font), RQV_OK);
            EXPECT_EQ(rqv_render_start(handle), c.startCode);
            reason = rqv_last_message(handle);
            rqv_close(handle);
        } else {
            // A file is opened by the library, whose reason names it.
            reason = c.path + ": " + message;
            rqv_free(message);
        }

        Settings settings;
        settings.sound_font = c.sound_font;
        Pipeline p(Decoding(c.path), settings);
        if (c.at_preroll) {
            EXPECT_FALSE(p.Go(GST_STATE_PAUSED));
        } else {
            EXPECT_TRUE(p.Go(GST_STATE_PAUSED));
            gst_element_set_state(p.element(), GST_STATE_PLAYING);
        }
        GstMessage* error = p.Pop(GST_MESSAGE_ERROR);
        ASSERT_NE(error, nullptr);
        GError* why = nullptr;
        gst_message_parse_error(error, &why, nullptr);
        EXPECT_EQ(why->domain, c.domain);
        EXPECT_EQ(why->code, c.code);
        EXPECT_EQ(reason, why->message);
        EXPECT_EQ(std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(error))).rfind("rqvdec", 0), 0u);
        g_error_free(why);
        gst_message_unref(error);
    }
}

}  // namespace
