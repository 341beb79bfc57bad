/* SPDX-License-Identifier: BSD-3-Clause */
#include "decoder.h"

#include <rqv/rqv.h>

#include "rqv_conf.h"
#include "type_finder.h"

#include <string.h>

GST_DEBUG_CATEGORY_STATIC(rqv_dec_debug);
#define GST_CAT_DEFAULT rqv_dec_debug

enum { PROP_0, PROP_LOOPS, PROP_FADE, PROP_GAIN, PROP_SOUND_FONT };

/* 46 ms at 44.1 kHz: short enough for a seek or a pause to answer at
 * once, long enough that a buffer's cost is the synthesizer's. */
#define FRAMES_PER_BUFFER 2048
/* Songs are pulled from upstream in pieces of this size. */
#define PULL_BYTES (1u << 20)
/* The most a pushed song may bring: far above any song made, far below
 * the 4 GiB an RQV header can state. */
#define PUSHED_BYTES_MAX (256u << 20)
#define PUSHED_HEADER_BYTES 20
/* How long an error found at once waits for the bin that tries this element. */
#define ERROR_SETTLE_US 20000
/* How often a gap nobody took is offered again. */
#define GAP_RETRY_US 5000
/* ChooseCaps asks for this range, while RAW_CAPS and the negotiation error spell the same limits
   out as text. A change here has to be made there too. */
#define RATE_MIN 8000
#define RATE_MAX 96000
#define RATE_PREFERRED 44100

/* librqv's samples are the machine's own int16_t and float. */
#if G_BYTE_ORDER == G_LITTLE_ENDIAN
#define FORMAT_S16 "S16LE"
#define FORMAT_F32 "F32LE"
#else
#define FORMAT_S16 "S16BE"
#define FORMAT_F32 "F32BE"
#endif

struct _GstRqvDec {
    GstElement parent;
    GstPad* sinkpad;
    GstPad* srcpad;

    /* The properties, under the object lock; read when a song starts,
     * and loops, fade and gain before each read too. */
    guint loops;
    /* Seconds, handed to the renderer as fade_seconds. */
    gdouble fade;
    gdouble gain;
    /* Owned by the element: SetProperty frees the old string and Finalize the last one. */
    gchar* sound_font;

    /* Push mode: the song's bytes as they come, on the sink pad's thread
     * until its end, when the task on the source pad takes them over. */
    GByteArray* pushed;
    /* Set at end of stream. From then on SinkChain turns buffers away, and a second end of stream
       does not start the task again. */
    gboolean pushed_all;
    gboolean pull_mode;

    /* The source pad's task and seeks use these, under its stream lock;
     * so the handle is on one thread at a time, as librqv asks. */
    rqv_song* song;
    gboolean song_loops_back; /* whether its route falls into a loop */
    /* The settings the handle has. */
    guint song_loops;
    gdouble song_fade;
    gdouble song_gain;
    /* Whether its synthesizer is made, and the frames the stream has. */
    gboolean synthesizing;
    guint64 stream_frames;
    /* Keeps Render from trying a song again after it was refused; ResetStreaming clears it for the
       next one. */
    gboolean failed;
    gboolean s16;
    /* Two channels, so 4 for 16-bit samples and 8 for float. */
    guint bytes_per_frame;
    /* The next frame to render, counted from the start of the song and not from the last seek. */
    guint64 frame;
    GstSegment segment;
    /* Set at the start and by seeks; Render sends the segment before its next buffer and clears
       it. */
    gboolean need_segment;
    gboolean discont;
    /* The number of the last seek that succeeded, or GST_SEQNUM_INVALID before the first, when
       events keep the numbers they were made with. */
    guint32 seqnum;
    /* Owned here until Render hands the list to the tag event. */
    GstTagList* tags;

    /* Before its synthesizer is made, the task waits under wait_lock for
     * the pipeline to play, or for a flush or the way down to call it off. */
    GMutex wait_lock;
    GCond wait_cond;
    gboolean may_play;
    gboolean called_off;
    /* Whether the source pad is up, under wait_lock: the task is started
     * only then, never on a pad already stopped (it would be left paused
     * for ever, and the element could never be freed). */
    gboolean src_active;

    /* What queries from other threads read, under the object lock. */
    gboolean ready;
    /* Zero until a song has started, so it must not be used as a divisor unless ready is TRUE. */
    guint rate;
    /* First the length librqv computes in advance; RenderingEnded raises it if more was rendered. */
    guint64 duration_frames;
    guint64 position_frames;
};

G_DEFINE_TYPE(GstRqvDec, gst_rqv_dec, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS(RQV_MEDIA_TYPE));

#define RAW_CAPS(format)                                    \
    "audio/x-raw, format = (string) " format                \
    ", layout = (string) interleaved, channels = (int) 2, " \
    "rate = (int) [ 8000, 96000 ]"

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS(RAW_CAPS("{ " FORMAT_S16 ", " FORMAT_F32 " }")));

/* Rounds down to the nanosecond: frame 2048 at 44100 Hz is 46439909 ns. The scaling works with a
   wider product inside, so long songs do not overflow. The rate must not be 0. */
static GstClockTime FrameTime(guint64 frame, guint rate) {
    return gst_util_uint64_scale_int(frame, GST_SECOND, (gint)rate);
}

/* Rounds down to the frame that is sounding at that time: 1.5 s at 44100 Hz is frame 66150. */
static guint64 TimeFrame(GstClockTime time, guint rate) {
    return gst_util_uint64_scale_int(time, (gint)rate, GST_SECOND);
}

/* The property's 0, "for ever", as the library says it. */
static uint32_t LibraryLoops(guint loops) { return loops == 0 ? RQV_LOOPS_FOREVER : loops; }

/* ---- Taking the song in ---------------------------------------------- */

/* Events and messages that answer a seek carry its number. */
static void NumberEvent(GstRqvDec* dec, GstEvent* event) {
    if (dec->seqnum != GST_SEQNUM_INVALID) gst_event_set_seqnum(event, dec->seqnum);
}

/* A bin that tries this element as one of several candidates (decodebin)
 * takes its errors for its own while it brings it up, and drops those
 * posted before it is done when the element comes up fine: a bad song
 * found at once, in the thread the pads' activation started, would be
 * lost and the pipeline would wait for ever. The bin holds the sink pad's
 * stream lock for that time; an error waits for the lock, and a moment
 * more for the bin to stop filtering. */
static void WaitForTheBin(GstRqvDec* dec) {
    /* The lock protects nothing here. Taking it and letting it go at once is only a way to wait
       until its holder is done. */
    GST_PAD_STREAM_LOCK(dec->sinkpad);
    GST_PAD_STREAM_UNLOCK(dec->sinkpad);
    g_usleep(ERROR_SETTLE_US);
}

/* Reads the whole song into one array, which belongs to the caller on GST_FLOW_OK. On other
   results *out is left as it was, and an error has been posted unless the pad was flushing. */
static GstFlowReturn PullSong(GstRqvDec* dec, GByteArray** out) {
    gint64 size = -1;
    if (!gst_pad_peer_query_duration(dec->sinkpad, GST_FORMAT_BYTES, &size) || size < 0) {
        WaitForTheBin(dec);
        GST_ELEMENT_ERROR(dec, STREAM, FAILED, ("the song's size is unknown"), ("no byte length from upstream"));
        return GST_FLOW_ERROR;
    }
    /* GByteArray counts its bytes in 32 bits, so the casts to guint below rely on this check. */
    if (size > G_MAXUINT32) {
        WaitForTheBin(dec);
        GST_ELEMENT_ERROR(dec, STREAM, FAILED, ("%s", rqv_error_string(RQV_ERROR_BAD_RQV)),
                          ("%" G_GINT64_FORMAT " bytes: more than an RQV file can hold", size));
        return GST_FLOW_ERROR;
    }
    /* Reserves the full size at once, so appending the pieces need not move the array again and
       again. */
    GByteArray* bytes = g_byte_array_sized_new((guint)size);
    guint64 offset = 0;
    /* A song of 2621440 bytes is pulled as 1048576, 1048576 and 524288 bytes. */
    while (offset < (guint64)size) {
        GstBuffer* piece = NULL;
        GstFlowReturn flow =
            gst_pad_pull_range(dec->sinkpad, offset, (guint)MIN((guint64)size - offset, PULL_BYTES), &piece);
        /* Upstream ended before the size it gave. What has arrived is kept, and the loader judges
           whether it is a song. */
        if (flow == GST_FLOW_EOS) break;
        if (flow != GST_FLOW_OK) {
            g_byte_array_unref(bytes);
            /* Flushing means the pad is being shut down, which is no error to report. */
            if (flow != GST_FLOW_FLUSHING) {
                WaitForTheBin(dec);
                GST_ELEMENT_FLOW_ERROR(dec, flow);
            }
            return flow;
        }
        GstMapInfo map;
        gsize got = 0;
        if (gst_buffer_map(piece, &map, GST_MAP_READ)) {
            g_byte_array_append(bytes, map.data, (guint)map.size);
            got = map.size;
            gst_buffer_unmap(piece, &map);
        }
        gst_buffer_unref(piece);
        /* An empty buffer and one that could not be mapped both end the reading. Going on would
           ask for the same offset for ever. */
        if (got == 0) break;
        /* Moves on by what came, not by what was asked, so a short piece leaves no gap. */
        offset += got;
    }
    *out = bytes;
    return GST_FLOW_OK;
}

/* Leaves out missing and empty texts, since a tag list takes no empty string as a value. */
static void TagIfKnown(GstTagList* tags, const gchar* tag, const char* value) {
    if (value != NULL && *value != '\0') gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, tag, value, NULL);
}

/* The catalogue's title, its game as the album, the module the song was
 * made for as a comment, and the stream's length, as the decoders of
 * other game-music formats tag theirs. */
static GstTagList* SongTags(rqv_song* song, GstClockTime duration) {
    rqv_info info = {0};
    info.struct_size = sizeof info;
    if (rqv_get_info(song, &info) != RQV_OK) return NULL;
    GstTagList* tags = gst_tag_list_new_empty();
    TagIfKnown(tags, GST_TAG_TITLE, info.title);
    TagIfKnown(tags, GST_TAG_ALBUM, info.game);
    TagIfKnown(tags, GST_TAG_AUDIO_CODEC, "RQV (MIDI stream events)");
    TagIfKnown(tags, GST_TAG_CONTAINER_FORMAT, "RQV");
    if (info.type != NULL && *info.type != '\0') {
        gchar* comment = g_strdup_printf("Sound module: %s", info.type);
        TagIfKnown(tags, GST_TAG_COMMENT, comment);
        g_free(comment);
    }
    if (GST_CLOCK_TIME_IS_VALID(duration)) {
        gst_tag_list_add(tags, GST_TAG_MERGE_REPLACE, GST_TAG_DURATION, (guint64)duration, NULL);
    }
    return tags;
}

/* 16-bit samples where downstream takes them, as rqvplay writes its
 * files; float otherwise. The rate nearest 44.1 kHz that it takes. */
static GstCaps* ChooseCaps(GstRqvDec* dec) {
    /* The result is NULL while the source pad has no peer. The template then stands in, which
       leads to 16-bit at 44.1 kHz. */
    GstCaps* allowed = gst_pad_get_allowed_caps(dec->srcpad);
    if (allowed == NULL) allowed = gst_pad_get_pad_template_caps(dec->srcpad);
    static const char* const formats[] = {FORMAT_S16, FORMAT_F32};
    GstCaps* chosen = NULL;
    for (gsize i = 0; i < G_N_ELEMENTS(formats) && chosen == NULL; ++i) {
        GstCaps* wanted = gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, formats[i], "layout",
                                              G_TYPE_STRING, "interleaved", "channels", G_TYPE_INT, 2, "rate",
                                              GST_TYPE_INT_RANGE, RATE_MIN, RATE_MAX, NULL);
        /* Keeps the order of downstream's own caps, so the truncation below leaves the entry it
           prefers among those with this format. */
        GstCaps* both = gst_caps_intersect_full(allowed, wanted, GST_CAPS_INTERSECT_FIRST);
        gst_caps_unref(wanted);
        if (gst_caps_is_empty(both)) {
            gst_caps_unref(both);
            continue;
        }
        both = gst_caps_truncate(both);
        both = gst_caps_make_writable(both);
        /* A downstream that takes only 48000 Hz gets 48000; one that takes 8000 to 32000 gets
           32000. */
        gst_structure_fixate_field_nearest_int(gst_caps_get_structure(both, 0), "rate", RATE_PREFERRED);
        /* Settles whatever fields are still open. The caps belong to the caller; NULL means that
           neither format was accepted. */
        chosen = gst_caps_fixate(both);
    }
    gst_caps_unref(allowed);
    return chosen;
}

/* Stream-start has to be the first event on the source pad: StartSong sends the caps right after
   it, and Render the segment, the tags and the buffers. */
static void PushStreamStart(GstRqvDec* dec) {
    gchar* id = gst_pad_create_stream_id(dec->srcpad, GST_ELEMENT_CAST(dec), NULL);
    GstEvent* start = gst_event_new_stream_start(id);
    g_free(id);
    guint group = 0;
    /* Upstream's group id is passed on so that streams meant to play together stay in one group.
       Without one, a new id is taken. */
    GstEvent* upstream = gst_pad_get_sticky_event(dec->sinkpad, GST_EVENT_STREAM_START, 0);
    if (upstream == NULL || !gst_event_parse_group_id(upstream, &group)) group = gst_util_group_id_next();
    if (upstream != NULL) gst_event_unref(upstream);
    gst_event_set_group_id(start, group);
    gst_pad_push_event(dec->srcpad, start);
}

/* Sorts librqv's codes into GStreamer's error domains, with decoding as the case for all the rest.
   The text is formatted into the message here, so the caller may free it afterwards. */
static void PostSongError(GstRqvDec* dec, int code, const char* why) {
    WaitForTheBin(dec);
    if (code == RQV_ERROR_NOT_RQV) {
        GST_ELEMENT_ERROR(dec, STREAM, WRONG_TYPE, ("%s", why), ("librqv's code 0x%02X", (unsigned)code));
    } else if (code == RQV_ERROR_SYNTHESIZER || code == RQV_ERROR_NO_SYNTHESIZER) {
        GST_ELEMENT_ERROR(dec, LIBRARY, INIT, ("%s", why), ("librqv's code 0x%02X", (unsigned)code));
    } else {
        GST_ELEMENT_ERROR(dec, STREAM, DECODE, ("%s", why), ("librqv's code 0x%02X", (unsigned)code));
    }
}

/* A file upstream is opened by the library itself, so the song is held
 * once (the library's copy) instead of twice. NULL when upstream is no
 * local file. */
static gchar* UpstreamFile(GstRqvDec* dec) {
    GstQuery* query = gst_query_new_uri();
    gchar* path = NULL;
    if (gst_pad_peer_query(dec->sinkpad, query)) {
        gchar* uri = NULL;
        gst_query_parse_uri(query, &uri);
        if (uri != NULL && g_str_has_prefix(uri, "file:")) path = g_filename_from_uri(uri, NULL, NULL);
        g_free(uri);
    }
    gst_query_unref(query);
    return path;
}

/* The song's handle from upstream's bytes; FALSE when it cannot be had
 * (an error is posted unless the pad is flushing). */
static gboolean OpenSong(GstRqvDec* dec, rqv_song** song) {
    GByteArray* bytes = NULL;
    char* message = NULL;
    int code = RQV_OK;
    gchar* path = dec->pull_mode ? UpstreamFile(dec) : NULL;
    if (path != NULL) {
        code = rqv_open_file(path, song, &message);
        g_free(path);
    } else {
        if (dec->pull_mode) {
            GstFlowReturn flow = PullSong(dec, &bytes);
            if (flow != GST_FLOW_OK) {
                dec->failed = flow != GST_FLOW_FLUSHING;
                return FALSE;
            }
        } else {
            bytes = dec->pushed;
            dec->pushed = NULL;
            if (bytes == NULL) bytes = g_byte_array_new();
        }
        code = rqv_open_memory(bytes->data, bytes->len, song, &message);
        g_byte_array_unref(bytes);
    }
    dec->failed = TRUE;
    if (code != RQV_OK) {
        PostSongError(dec, code, message != NULL ? message : rqv_error_string(code));
        rqv_free(message);
        return FALSE;
    }
    return TRUE;
}

/* Opens the song, chooses the output and tells downstream what comes,
 * with no synthesizer: that is made when the first samples are wanted
 * (StartSynthesizer), so that a program that only describes songs (a
 * media library's indexer) loads no sound font. FALSE when the song
 * cannot play (an error is posted) or the pad is flushing. */
static gboolean StartSong(GstRqvDec* dec) {
    rqv_song* song = NULL;
    if (!OpenSong(dec, &song)) return FALSE;

    GstCaps* caps = ChooseCaps(dec);
    if (caps == NULL) {
        GST_ELEMENT_ERROR(dec, CORE, NEGOTIATION, (NULL),
                          ("downstream takes neither 16-bit nor float stereo at 8 to 96 kHz"));
        rqv_close(song);
        return FALSE;
    }
    GstStructure* format = gst_caps_get_structure(caps, 0);
    gint rate = RATE_PREFERRED;
    gst_structure_get_int(format, "rate", &rate);
    dec->s16 = g_strcmp0(gst_structure_get_string(format, "format"), FORMAT_S16) == 0;
    dec->bytes_per_frame = dec->s16 ? 2 * sizeof(gint16) : 2 * sizeof(gfloat);

    GST_OBJECT_LOCK(dec);
    const guint loops = dec->loops;
    const gdouble fade = dec->fade;
    const gdouble gain = dec->gain;
    gchar* sound_font = g_strdup(dec->sound_font);
    GST_OBJECT_UNLOCK(dec);
    int code = rqv_set_sample_rate(song, (uint32_t)rate);
    if (code == RQV_OK) code = rqv_set_loops(song, LibraryLoops(loops));
    if (code == RQV_OK) code = rqv_set_fade(song, fade);
    if (code == RQV_OK) code = rqv_set_gain(song, gain);
    if (code == RQV_OK) code = rqv_set_sound_font(song, sound_font);
    g_free(sound_font);

    /* The stream's length, exact before a sample is made: a looping song's
     * is known to the frame (unknown when it loops for ever); a song that ends runs on through its notes'
     * release until the output is silent, at most to frames_at_most, and
     * the stream is filled with silence up to there. */
    uint64_t frames = 0;
    if (code == RQV_OK) code = rqv_render_length(song, NULL, &frames);
    if (code != RQV_OK) {
        PostSongError(dec, code, rqv_last_message(song));
        rqv_close(song);
        gst_caps_unref(caps);
        return FALSE;
    }
    GST_INFO_OBJECT(dec, "%" G_GUINT64_FORMAT " frames, %s at %d Hz", (guint64)frames, dec->s16 ? "16-bit" : "float",
                    rate);

    rqv_info info = {.struct_size = sizeof info};
    dec->song = song;
    dec->song_loops_back = rqv_get_info(song, &info) == RQV_OK && info.loops == 1;
    dec->song_loops = loops;
    dec->song_fade = fade;
    dec->song_gain = gain;
    dec->synthesizing = FALSE;
    dec->stream_frames = frames;
    dec->failed = FALSE;
    dec->frame = 0;
    dec->tags = SongTags(song, frames == RQV_LENGTH_UNKNOWN ? GST_CLOCK_TIME_NONE : FrameTime(frames, (guint)rate));
    PushStreamStart(dec);
    gst_pad_push_event(dec->srcpad, gst_event_new_caps(caps));
    gst_caps_unref(caps);

    GST_OBJECT_LOCK(dec);
    dec->rate = (guint)rate;
    dec->duration_frames = frames;
    dec->position_frames = 0;
    dec->ready = TRUE;
    GST_OBJECT_UNLOCK(dec);
    gst_element_post_message(GST_ELEMENT_CAST(dec), gst_message_new_duration_changed(GST_OBJECT_CAST(dec)));
    return TRUE;
}

/* The synthesizer with the properties as they are now, rendering from the
 * frame the stream stands at. FALSE with an error posted. */
static gboolean StartSynthesizer(GstRqvDec* dec) {
    GST_OBJECT_LOCK(dec);
    const guint loops = dec->loops;
    const gdouble fade = dec->fade;
    const gdouble gain = dec->gain;
    gchar* sound_font = g_strdup(dec->sound_font);
    GST_OBJECT_UNLOCK(dec);
    int code = rqv_set_loops(dec->song, LibraryLoops(loops));
    if (code == RQV_OK) code = rqv_set_fade(dec->song, fade);
    if (code == RQV_OK) code = rqv_set_gain(dec->song, gain);
    if (code == RQV_OK) code = rqv_set_sound_font(dec->song, sound_font);
    g_free(sound_font);
    if (code == RQV_OK) code = rqv_render_start(dec->song);
    if (code == RQV_OK) {
        dec->song_loops = loops;
        dec->song_fade = fade;
        dec->song_gain = gain;
    }
    if (code == RQV_OK && dec->frame > 0) code = rqv_render_seek(dec->song, dec->frame);
    if (code != RQV_OK) {
        PostSongError(dec, code, rqv_last_message(dec->song));
        return FALSE;
    }
    dec->synthesizing = TRUE;
    return TRUE;
}

/* Tells a task waiting for the pipeline to play that it does, or calls
 * its wait off (a seek, the way down) until told otherwise. */
static void WakeTask(GstRqvDec* dec, gboolean* flag, gboolean value) {
    g_mutex_lock(&dec->wait_lock);
    *flag = value;
    g_cond_broadcast(&dec->wait_cond);
    g_mutex_unlock(&dec->wait_lock);
}

/* Before the first samples: the sinks preroll on a gap and the task waits
 * for the pipeline to play, so that a program that only describes the
 * song (a discoverer, an indexer) never has a synthesizer made. The time
 * it takes to start moves the segment on by as much, so that the song's
 * first samples are not late. FALSE when called off or failed. */
static gboolean PrerollWithoutSynthesizer(GstRqvDec* dec) {
    /* A bin may let the gap by before it links the pad (decodebin exposes
     * its pads a moment after the caps): offered again until taken. */
    gboolean go = TRUE;
    for (;;) {
        GstEvent* gap = gst_event_new_gap(FrameTime(dec->frame, dec->rate), 0);
        NumberEvent(dec, gap);
        if (gst_pad_push_event(dec->srcpad, gap)) break;
        GST_OBJECT_LOCK(dec->srcpad);
        gboolean flushing = GST_PAD_IS_FLUSHING(dec->srcpad);
        GST_OBJECT_UNLOCK(dec->srcpad);
        g_mutex_lock(&dec->wait_lock);
        if (!dec->called_off && !flushing) {
            g_cond_wait_until(&dec->wait_cond, &dec->wait_lock, g_get_monotonic_time() + GAP_RETRY_US);
        }
        go = !dec->called_off && !flushing;
        g_mutex_unlock(&dec->wait_lock);
        if (!go) return FALSE;
    }
    g_mutex_lock(&dec->wait_lock);
    while (!dec->may_play && !dec->called_off) g_cond_wait(&dec->wait_cond, &dec->wait_lock);
    go = !dec->called_off;
    g_mutex_unlock(&dec->wait_lock);
    if (!go) return FALSE;

    GstClock* clock = gst_element_get_clock(GST_ELEMENT_CAST(dec));
    GstClockTime before = clock != NULL ? gst_clock_get_time(clock) : GST_CLOCK_TIME_NONE;
    gboolean started = StartSynthesizer(dec);
    if (clock != NULL) {
        GstClockTime after = gst_clock_get_time(clock);
        gst_object_unref(clock);
        if (started && after > before) {
            dec->segment.base += after - before;
            dec->need_segment = TRUE;
        }
    }
    return started;
}

/* ---- Rendering, on the source pad's task ------------------------------ */

static void Render(GstPad* pad);

/* Starts the task on the source pad, unless the pad has gone down. */
static gboolean StartTask(GstRqvDec* dec) {
    g_mutex_lock(&dec->wait_lock);
    gboolean started = dec->src_active && gst_pad_start_task(dec->srcpad, (GstTaskFunction)Render, dec->srcpad, NULL);
    g_mutex_unlock(&dec->wait_lock);
    return started;
}

/* After a segment seek the end is told by segment-done instead of end of stream, so the
   application can seek again and loop without a flush. */
static void PushEnd(GstRqvDec* dec) {
    if (dec->segment.flags & GST_SEGMENT_FLAG_SEGMENT) {
        /* The end asked for in the seek, or, if the segment was open, the time the rendering has
           reached. */
        GstClockTime stop =
            GST_CLOCK_TIME_IS_VALID(dec->segment.stop) ? dec->segment.stop : FrameTime(dec->frame, dec->rate);
        GstMessage* done = gst_message_new_segment_done(GST_OBJECT_CAST(dec), GST_FORMAT_TIME, (gint64)stop);
        if (dec->seqnum != GST_SEQNUM_INVALID) gst_message_set_seqnum(done, dec->seqnum);
        gst_element_post_message(GST_ELEMENT_CAST(dec), done);
        GstEvent* event = gst_event_new_segment_done(GST_FORMAT_TIME, (gint64)stop);
        NumberEvent(dec, event);
        gst_pad_push_event(dec->srcpad, event);
    } else {
        GstEvent* eos = gst_event_new_eos();
        NumberEvent(dec, eos);
        gst_pad_push_event(dec->srcpad, eos);
    }
}

/* End of stream is passed on as such. No peer, or a result below GST_FLOW_EOS, is a failure: it is
   posted, and downstream gets an end so that it does not wait for more data. Flushing falls
   through both tests and just pauses, since a seek or a shutdown is under way. */
static void PauseOn(GstRqvDec* dec, GstFlowReturn flow) {
    GST_DEBUG_OBJECT(dec, "pausing: %s", gst_flow_get_name(flow));
    gst_pad_pause_task(dec->srcpad);
    if (flow == GST_FLOW_EOS) {
        PushEnd(dec);
    } else if (flow == GST_FLOW_NOT_LINKED || flow < GST_FLOW_EOS) {
        GST_ELEMENT_FLOW_ERROR(dec, flow);
        gst_pad_push_event(dec->srcpad, gst_event_new_eos());
    }
}

/* Loops, fade and gain set while playing act from this read on. A looping
 * song's stream then ends where the library plans its end now (a loop
 * count already passed fades from here; 0 plays on for ever), and its new
 * length is told; a song that ends keeps its length. */
static void TakeChangedProperties(GstRqvDec* dec) {
    GST_OBJECT_LOCK(dec);
    const guint loops = dec->loops;
    const gdouble fade = dec->fade;
    const gdouble gain = dec->gain;
    GST_OBJECT_UNLOCK(dec);
    if (gain != dec->song_gain && rqv_set_gain(dec->song, gain) == RQV_OK) dec->song_gain = gain;
    if (loops == dec->song_loops && fade == dec->song_fade) return;
    if (rqv_set_loops(dec->song, LibraryLoops(loops)) != RQV_OK || rqv_set_fade(dec->song, fade) != RQV_OK) {
        GST_WARNING_OBJECT(dec, "loops %u, fade %f not taken: %s", loops, fade, rqv_last_message(dec->song));
        return;
    }
    dec->song_loops = loops;
    dec->song_fade = fade;
    if (!dec->song_loops_back) return;
    const guint64 end = rqv_render_end(dec->song);
    GST_INFO_OBJECT(dec, "loops %u, fade %f: the stream ends at frame %" G_GUINT64_FORMAT, loops, fade, end);
    dec->stream_frames = end;
    GST_OBJECT_LOCK(dec);
    dec->duration_frames = end;
    GST_OBJECT_UNLOCK(dec);
    gst_element_post_message(GST_ELEMENT_CAST(dec), gst_message_new_duration_changed(GST_OBJECT_CAST(dec)));
}

static void Render(GstPad* pad) {
    GstRqvDec* dec = GST_RQV_DEC(GST_PAD_PARENT(pad));
    if (dec->song == NULL && (dec->failed || !StartSong(dec))) {
        gst_pad_pause_task(pad);
        return;
    }
    if (dec->need_segment) {
        GstEvent* segment = gst_event_new_segment(&dec->segment);
        NumberEvent(dec, segment);
        gst_pad_push_event(pad, segment);
        dec->need_segment = FALSE;
        if (dec->tags != NULL) {
            gst_pad_push_event(pad, gst_event_new_tag(dec->tags));
            dec->tags = NULL;
        }
    }
    if (!dec->synthesizing) {
        if (!PrerollWithoutSynthesizer(dec)) {
            /* A flush (a seek, the pipeline going down) runs the task again. */
            gst_pad_pause_task(pad);
            return;
        }
        if (dec->need_segment) return;
    }

    TakeChangedProperties(dec);
    guint64 frames = FRAMES_PER_BUFFER;
    frames = dec->stream_frames > dec->frame ? MIN(frames, dec->stream_frames - dec->frame) : 0;
    if (GST_CLOCK_TIME_IS_VALID(dec->segment.stop)) {
        guint64 stop = gst_util_uint64_scale_int_ceil(dec->segment.stop, (gint)dec->rate, GST_SECOND);
        frames = stop > dec->frame ? MIN(frames, stop - dec->frame) : 0;
    }
    if (frames == 0) {
        PauseOn(dec, GST_FLOW_EOS);
        return;
    }

    GstBuffer* buffer = gst_buffer_new_allocate(NULL, frames * dec->bytes_per_frame, NULL);
    GstMapInfo map;
    gint64 got = -RQV_ERROR_OUT_OF_MEMORY;
    if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        got = dec->s16 ? rqv_render_read_s16(dec->song, (int16_t*)map.data, frames)
                       : rqv_render_read_float(dec->song, (float*)map.data, frames);
        gst_buffer_unmap(buffer, &map);
    }
    if (got < 0) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(dec, STREAM, DECODE, ("%s", rqv_last_message(dec->song)),
                          ("librqv's code 0x%02X", (unsigned)-got));
        PauseOn(dec, GST_FLOW_ERROR);
        return;
    }
    if ((guint64)got < frames) {
        /* The release has ended: silence to the length announced. */
        if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
            memset(map.data + (gsize)got * dec->bytes_per_frame, 0,
                   (gsize)(frames - (guint64)got) * dec->bytes_per_frame);
            gst_buffer_unmap(buffer, &map);
        }
        got = (gint64)frames;
    }

    gst_buffer_set_size(buffer, (gssize)((guint64)got * dec->bytes_per_frame));
    GST_BUFFER_OFFSET(buffer) = dec->frame;
    GST_BUFFER_OFFSET_END(buffer) = dec->frame + (guint64)got;
    GST_BUFFER_PTS(buffer) = FrameTime(dec->frame, dec->rate);
    GST_BUFFER_DURATION(buffer) = FrameTime(dec->frame + (guint64)got, dec->rate) - GST_BUFFER_PTS(buffer);
    if (dec->discont) {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
        dec->discont = FALSE;
    }
    dec->frame += (guint64)got;
    GST_OBJECT_LOCK(dec);
    dec->position_frames = dec->frame;
    GST_OBJECT_UNLOCK(dec);

    GstFlowReturn flow = gst_pad_push(pad, buffer);
    if (flow != GST_FLOW_OK) PauseOn(dec, flow);
}

/* ---- Seeking and queries ---------------------------------------------- */

static gboolean Seek(GstRqvDec* dec, GstEvent* event) {
    gdouble rate;
    GstFormat format;
    GstSeekFlags flags;
    GstSeekType start_type, stop_type;
    gint64 start, stop;
    gst_event_parse_seek(event, &rate, &format, &flags, &start_type, &start, &stop_type, &stop);

    GST_OBJECT_LOCK(dec);
    gboolean ready = dec->ready;
    guint sample_rate = dec->rate;
    guint64 duration = dec->duration_frames;
    GST_OBJECT_UNLOCK(dec);
    /* Rendering goes forwards only, at its own pace. */
    if (!ready || rate != 1.0) return FALSE;
    if (format == GST_FORMAT_DEFAULT) {
        if (start_type != GST_SEEK_TYPE_NONE && start >= 0) start = (gint64)FrameTime((guint64)start, sample_rate);
        if (stop_type != GST_SEEK_TYPE_NONE && stop >= 0) stop = (gint64)FrameTime((guint64)stop, sample_rate);
        format = GST_FORMAT_TIME;
    }
    if (format != GST_FORMAT_TIME) return FALSE;

    guint32 seqnum = gst_event_get_seqnum(event);
    gboolean flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
    WakeTask(dec, &dec->called_off, TRUE);
    if (flush) {
        GstEvent* flush_start = gst_event_new_flush_start();
        gst_event_set_seqnum(flush_start, seqnum);
        gst_pad_push_event(dec->srcpad, flush_start);
    } else {
        gst_pad_pause_task(dec->srcpad);
    }

    GST_PAD_STREAM_LOCK(dec->srcpad);
    /* The element may have gone down since the look above. */
    gboolean playing = dec->song != NULL;
    GstSegment segment = dec->segment;
    gboolean done = playing && gst_segment_do_seek(&segment, rate, format, flags, start_type, (guint64)start, stop_type,
                                                   (guint64)stop, NULL);
    guint64 frame = MIN(TimeFrame(segment.start, sample_rate), duration);
    int code = done && dec->synthesizing ? rqv_render_seek(dec->song, frame) : RQV_OK;
    if (code != RQV_OK) {
        PostSongError(dec, code, rqv_last_message(dec->song));
        done = FALSE;
    }
    if (flush) {
        GstEvent* flush_stop = gst_event_new_flush_stop(TRUE);
        gst_event_set_seqnum(flush_stop, seqnum);
        gst_pad_push_event(dec->srcpad, flush_stop);
        /* Downstream has forgotten the segment. */
        dec->need_segment = TRUE;
    }
    if (done) {
        /* The segment begins on the frame the rendering goes on from. */
        segment.start = segment.time = segment.position = FrameTime(frame, sample_rate);
        if (flags & GST_SEEK_FLAG_SEGMENT) {
            GstMessage* message =
                gst_message_new_segment_start(GST_OBJECT_CAST(dec), GST_FORMAT_TIME, (gint64)segment.start);
            gst_message_set_seqnum(message, seqnum);
            gst_element_post_message(GST_ELEMENT_CAST(dec), message);
        }
        dec->segment = segment;
        dec->seqnum = seqnum;
        dec->need_segment = TRUE;
        dec->discont = TRUE;
        dec->frame = frame;
        GST_OBJECT_LOCK(dec);
        dec->position_frames = frame;
        GST_OBJECT_UNLOCK(dec);
    }
    WakeTask(dec, &dec->called_off, FALSE);
    if (playing && code == RQV_OK) StartTask(dec);
    GST_PAD_STREAM_UNLOCK(dec->srcpad);
    return done;
}

/* Seeks stop at this element, since upstream deals in the song's bytes and not in its time. The
   function owns the event, so it is released here; the default handler takes over the others. */
static gboolean SrcEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    if (GST_EVENT_TYPE(event) == GST_EVENT_SEEK) {
        gboolean done = Seek(GST_RQV_DEC(parent), event);
        gst_event_unref(event);
        return done;
    }
    return gst_pad_event_default(pad, parent, event);
}

/* A count of frames in the format asked, TIME or DEFAULT. */
static gboolean InFormat(GstFormat format, guint64 frames, guint rate, gint64* value) {
    if (format == GST_FORMAT_DEFAULT) {
        *value = (gint64)frames;
        return TRUE;
    }
    if (format == GST_FORMAT_TIME) {
        *value = (gint64)FrameTime(frames, rate);
        return TRUE;
    }
    return FALSE;
}

static gboolean SrcQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
    GstRqvDec* dec = GST_RQV_DEC(parent);
    GST_OBJECT_LOCK(dec);
    gboolean ready = dec->ready;
    guint rate = dec->rate;
    guint64 duration = dec->duration_frames;
    guint64 position = dec->position_frames;
    GST_OBJECT_UNLOCK(dec);

    GstFormat format;
    gint64 value;
    switch (GST_QUERY_TYPE(query)) {
        case GST_QUERY_DURATION:
            gst_query_parse_duration(query, &format, NULL);
            if (!ready || duration == RQV_LENGTH_UNKNOWN || !InFormat(format, duration, rate, &value)) return FALSE;
            gst_query_set_duration(query, format, value);
            return TRUE;
        case GST_QUERY_POSITION:
            gst_query_parse_position(query, &format, NULL);
            if (!ready || !InFormat(format, position, rate, &value)) return FALSE;
            gst_query_set_position(query, format, value);
            return TRUE;
        case GST_QUERY_SEEKING:
            gst_query_parse_seeking(query, &format, NULL, NULL, NULL);
            if (!InFormat(format, duration, rate == 0 ? RATE_PREFERRED : rate, &value)) return FALSE;
            gst_query_set_seeking(query, format, ready, 0, ready && duration != RQV_LENGTH_UNKNOWN ? value : -1);
            return TRUE;
        case GST_QUERY_CONVERT: {
            GstFormat from, to;
            gint64 from_value;
            gst_query_parse_convert(query, &from, &from_value, &to, NULL);
            if (from == to) {
                gst_query_set_convert(query, from, from_value, to, from_value);
                return TRUE;
            }
            if (!ready || from_value < 0) return FALSE;
            guint64 frames = 0;
            if (from == GST_FORMAT_DEFAULT) {
                frames = (guint64)from_value;
            } else if (from == GST_FORMAT_TIME) {
                frames = TimeFrame((GstClockTime)from_value, rate);
            } else {
                return FALSE;
            }
            if (!InFormat(to, frames, rate, &value)) return FALSE;
            gst_query_set_convert(query, from, from_value, to, value);
            return TRUE;
        }
        default: return gst_pad_query_default(pad, parent, query);
    }
}

/* ---- The sink pad: the song's bytes ------------------------------------ */

static gboolean SinkActivate(GstPad* pad, GstObject* parent) {
    (void)parent;
    GstQuery* query = gst_query_new_scheduling();
    /* Pulling needs an upstream that can serve any offset. Otherwise the song is gathered from
       pushed buffers. */
    gboolean pull = gst_pad_peer_query(pad, query) &&
                    gst_query_has_scheduling_mode_with_flags(query, GST_PAD_MODE_PULL, GST_SCHEDULING_FLAG_SEEKABLE);
    gst_query_unref(query);
    return gst_pad_activate_mode(pad, pull ? GST_PAD_MODE_PULL : GST_PAD_MODE_PUSH, TRUE);
}

static gboolean SinkActivateMode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
    (void)pad;
    GstRqvDec* dec = GST_RQV_DEC(parent);
    if (mode == GST_PAD_MODE_PULL && active) {
        dec->pull_mode = TRUE;
        return StartTask(dec);
    }
    if (active) dec->pull_mode = FALSE;
    /* The task stops with the source pad, which goes down first. */
    return TRUE;
}

static gboolean SrcActivateMode(GstPad* pad, GstObject* parent, GstPadMode mode, gboolean active) {
    (void)mode;
    GstRqvDec* dec = GST_RQV_DEC(parent);
    g_mutex_lock(&dec->wait_lock);
    dec->src_active = active;
    g_mutex_unlock(&dec->wait_lock);
    return active ? TRUE : gst_pad_stop_task(pad);
}

/* The bytes a pushed song has in all, from its header: the 20 bytes, then
 * the body whose length the header states. 0 while fewer than 20 bytes
 * have come; the bytes so far when they are no RQV header, so that the
 * loader says why. */
static guint64 PushedSongBytes(const GByteArray* pushed) {
    enum { BODY_LENGTH_OFFSET = 12 };
    if (pushed->len == 0) return 0;
    if (memcmp(pushed->data, "WRQV", MIN(pushed->len, 4)) != 0) return pushed->len;
    if (pushed->len < PUSHED_HEADER_BYTES) return 0;
    return PUSHED_HEADER_BYTES + (guint64)GST_READ_UINT32_LE(pushed->data + BODY_LENGTH_OFFSET);
}

/* The song is whole: the task takes it over. Later bytes are not ours. */
static gboolean TakeWholeSong(GstRqvDec* dec) {
    dec->pushed_all = TRUE;
    return StartTask(dec);
}

/* A pushed song is held only as far as its header says it goes, and only
 * up to PUSHED_BYTES_MAX: a stream that is no song, or claims more, is
 * refused at its first 20 bytes instead of filling the memory. */
static GstFlowReturn SinkChain(GstPad* pad, GstObject* parent, GstBuffer* buffer) {
    (void)pad;
    GstRqvDec* dec = GST_RQV_DEC(parent);
    if (dec->pushed_all || dec->pushed == NULL) {
        gst_buffer_unref(buffer);
        return GST_FLOW_EOS;
    }
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        GST_ELEMENT_ERROR(dec, STREAM, FAILED, (NULL), ("an input buffer could not be read"));
        return GST_FLOW_ERROR;
    }
    /* The header first, then no more than it states. */
    gsize at = 0;
    guint64 wanted = PushedSongBytes(dec->pushed);
    while (at < map.size && wanted <= PUSHED_BYTES_MAX && (wanted == 0 || dec->pushed->len < wanted)) {
        guint64 room = (wanted == 0 ? PUSHED_HEADER_BYTES : wanted) - dec->pushed->len;
        gsize take = (gsize)MIN(room, (guint64)(map.size - at));
        g_byte_array_append(dec->pushed, map.data + at, (guint)take);
        at += take;
        wanted = PushedSongBytes(dec->pushed);
    }
    gst_buffer_unmap(buffer, &map);
    gst_buffer_unref(buffer);
    if (wanted > PUSHED_BYTES_MAX) {
        GST_ELEMENT_ERROR(dec, STREAM, DECODE, ("%s", rqv_error_string(RQV_ERROR_BAD_RQV)),
                          ("the header states %" G_GUINT64_FORMAT " bytes, more than the %u a stream may bring", wanted,
                           (guint)PUSHED_BYTES_MAX));
        return GST_FLOW_ERROR;
    }
    if (wanted != 0 && dec->pushed->len >= wanted) return TakeWholeSong(dec) ? GST_FLOW_EOS : GST_FLOW_ERROR;
    return GST_FLOW_OK;
}

/* Upstream's own stream events mean nothing downstream, which hears of
 * the music from this element alone. */
static gboolean SinkEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
    (void)pad;
    GstRqvDec* dec = GST_RQV_DEC(parent);
    gboolean done = TRUE;
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS && !dec->pull_mode && !dec->pushed_all) done = TakeWholeSong(dec);
    gst_event_unref(event);
    return done;
}

/* ---- The element ------------------------------------------------------ */

/* Only while no task runs: before the pads go up and after they are down. */
static void ResetStreaming(GstRqvDec* dec, gboolean for_a_song) {
    rqv_close(dec->song);
    dec->song = NULL;
    dec->synthesizing = FALSE;
    dec->stream_frames = 0;
    if (dec->pushed != NULL) g_byte_array_unref(dec->pushed);
    dec->pushed = for_a_song ? g_byte_array_new() : NULL;
    dec->pushed_all = FALSE;
    dec->failed = FALSE;
    dec->frame = 0;
    gst_segment_init(&dec->segment, GST_FORMAT_TIME);
    dec->need_segment = TRUE;
    dec->discont = TRUE;
    dec->seqnum = GST_SEQNUM_INVALID;
    if (dec->tags != NULL) gst_tag_list_unref(dec->tags);
    dec->tags = NULL;
    GST_OBJECT_LOCK(dec);
    dec->ready = FALSE;
    dec->rate = 0;
    dec->duration_frames = 0;
    dec->position_frames = 0;
    GST_OBJECT_UNLOCK(dec);
}

static GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
    GstRqvDec* dec = GST_RQV_DEC(element);
    if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
        ResetStreaming(dec, TRUE);
        WakeTask(dec, &dec->may_play, FALSE);
        WakeTask(dec, &dec->called_off, FALSE);
    }
    if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) WakeTask(dec, &dec->may_play, TRUE);
    /* The task must leave its wait for the source pad to stop it. */
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) WakeTask(dec, &dec->called_off, TRUE);
    GstStateChangeReturn result = GST_ELEMENT_CLASS(gst_rqv_dec_parent_class)->change_state(element, transition);
    if (transition == GST_STATE_CHANGE_PAUSED_TO_READY) ResetStreaming(dec, FALSE);
    return result;
}

/* The element keeps its own copy of the font's name. A new value counts from the next song, since
   StartSong reads the properties once. */
static void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* spec) {
    GstRqvDec* dec = GST_RQV_DEC(object);
    GST_OBJECT_LOCK(dec);
    switch (id) {
        case PROP_LOOPS: dec->loops = g_value_get_uint(value); break;
        case PROP_FADE: dec->fade = g_value_get_double(value); break;
        case PROP_GAIN: dec->gain = g_value_get_double(value); break;
        case PROP_SOUND_FONT:
            g_free(dec->sound_font);
            dec->sound_font = g_value_dup_string(value);
            break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
    }
    GST_OBJECT_UNLOCK(dec);
}

static void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* spec) {
    GstRqvDec* dec = GST_RQV_DEC(object);
    GST_OBJECT_LOCK(dec);
    switch (id) {
        case PROP_LOOPS: g_value_set_uint(value, dec->loops); break;
        case PROP_FADE: g_value_set_double(value, dec->fade); break;
        case PROP_GAIN: g_value_set_double(value, dec->gain); break;
        case PROP_SOUND_FONT: g_value_set_string(value, dec->sound_font); break;
        default: G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec); break;
    }
    GST_OBJECT_UNLOCK(dec);
}

static void Finalize(GObject* object) {
    GstRqvDec* dec = GST_RQV_DEC(object);
    ResetStreaming(dec, FALSE);
    g_free(dec->sound_font);
    g_mutex_clear(&dec->wait_lock);
    g_cond_clear(&dec->wait_cond);
    G_OBJECT_CLASS(gst_rqv_dec_parent_class)->finalize(object);
}

static void gst_rqv_dec_class_init(GstRqvDecClass* klass) {
    GObjectClass* object_class = G_OBJECT_CLASS(klass);
    GstElementClass* element_class = GST_ELEMENT_CLASS(klass);
    object_class->set_property = SetProperty;
    object_class->get_property = GetProperty;
    object_class->finalize = Finalize;
    element_class->change_state = ChangeState;

    const GParamFlags flags = (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
    const GParamFlags playing_flags =
        (GParamFlags)(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
    g_object_class_install_property(
        object_class, PROP_LOOPS,
        g_param_spec_uint("loops", "Loops",
                          "A looping song: passes through its loop after the intro, before the fade (0: for ever, "
                          "its duration unknown); set while playing, it acts from the next buffer",
                          0, 1000, RQV_DEFAULT_LOOPS, playing_flags));
    g_object_class_install_property(
        object_class, PROP_FADE,
        g_param_spec_double(
            "fade", "Fade",
            "A looping song: seconds of fade after the last pass (below 0.02: a cut); set while playing, it "
            "acts from the next buffer",
            0.0, 3600.0, RQV_DEFAULT_FADE_SECONDS, playing_flags));
    g_object_class_install_property(
        object_class, PROP_GAIN,
        g_param_spec_double("gain", "Gain", "The synthesizer's gain; set while playing, it acts at once", 0.0, 10.0,
                            RQV_DEFAULT_GAIN, playing_flags));
    g_object_class_install_property(
        object_class, PROP_SOUND_FONT,
        g_param_spec_string("sound-font", "Sound font",
                            "A SoundFont 2 file; none: the system's first General MIDI font, as rqvplay finds it", NULL,
                            flags));

    gst_element_class_add_static_pad_template(element_class, &sink_template);
    gst_element_class_add_static_pad_template(element_class, &src_template);
    gst_element_class_set_static_metadata(element_class, "RQV song decoder", "Codec/Decoder/Audio",
                                          "Plays RQV songs (game music of MIDI stream events) through librqv's "
                                          "synthesizer",
                                          "The RQV Player developers");
    GST_DEBUG_CATEGORY_INIT(rqv_dec_debug, "rqvdec", 0, "RQV song decoder");
}

static void gst_rqv_dec_init(GstRqvDec* dec) {
    dec->loops = RQV_DEFAULT_LOOPS;
    dec->fade = RQV_DEFAULT_FADE_SECONDS;
    dec->gain = RQV_DEFAULT_GAIN;
    /* The user's settings file, for what the application does not set. */
    rqv_conf conf;
    rqv_conf_read(&conf);
    if (conf.problem != NULL) GST_WARNING_OBJECT(dec, "%s", conf.problem);
    if (conf.has_loops) dec->loops = conf.loops == RQV_CONF_LOOPS_FOREVER ? 0 : conf.loops;
    if (conf.has_fade) dec->fade = conf.fade_seconds;
    if (conf.has_gain) dec->gain = conf.gain;
    dec->sound_font = g_strdup(conf.sound_font);
    rqv_conf_clear(&conf);

    dec->sinkpad = gst_pad_new_from_static_template(&sink_template, "sink");
    gst_pad_set_activate_function(dec->sinkpad, SinkActivate);
    gst_pad_set_activatemode_function(dec->sinkpad, SinkActivateMode);
    gst_pad_set_chain_function(dec->sinkpad, SinkChain);
    gst_pad_set_event_function(dec->sinkpad, SinkEvent);
    gst_element_add_pad(GST_ELEMENT_CAST(dec), dec->sinkpad);

    dec->srcpad = gst_pad_new_from_static_template(&src_template, "src");
    gst_pad_set_activatemode_function(dec->srcpad, SrcActivateMode);
    gst_pad_set_event_function(dec->srcpad, SrcEvent);
    gst_pad_set_query_function(dec->srcpad, SrcQuery);
    gst_pad_use_fixed_caps(dec->srcpad);
    gst_element_add_pad(GST_ELEMENT_CAST(dec), dec->srcpad);

    gst_segment_init(&dec->segment, GST_FORMAT_TIME);
    dec->seqnum = GST_SEQNUM_INVALID;
    g_mutex_init(&dec->wait_lock);
    g_cond_init(&dec->wait_cond);
}

/* At primary rank, elements that plug decoders by themselves, such as decodebin, will consider
   this one for the sink template's caps. */
gboolean rqv_decoder_register(GstPlugin* plugin) {
    return gst_element_register(plugin, "rqvdec", GST_RANK_PRIMARY, GST_TYPE_RQV_DEC);
}
