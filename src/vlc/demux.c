/* SPDX-License-Identifier: BSD-3-Clause */
/* The VLC demux module: RQV songs through librqv's public API, as float
 * stereo. What it asks of the library stays in the few functions at the
 * top, so that a change of the API touches them alone. */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#define MODULE_NAME rqv
#define MODULE_STRING "rqv"
#define N_(text) text

#include <vlc_common.h>
#include <vlc_plugin.h>
#include <vlc_demux.h>
#include <vlc_meta.h>
#include <vlc_aout.h>

#include <rqv/rqv.h>

#include "rqv_conf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define RATE 44100
/* 46 ms a block: a seek or a pause answers at once. */
#define FRAMES_PER_BLOCK 2048
/* The most a song may bring: far above any song made. */
#define SONG_BYTES_MAX (256u << 20)

typedef struct demux_sys_t {
    rqv_song* song;
    es_out_id_t* es;
    uint64_t frames; /* the stream's, silence after a release that ends sooner */
    uint64_t frame;
    bool discontinuity;
    bool flushed;
    char* title;
    char* album;
    char* module;
} rqv_demux;

/* ---- The library ------------------------------------------------------ */

/* The settings a song plays with. */
typedef struct {
    uint32_t loops;
    double fade_seconds;
    double gain;
} chosen_settings;

/* The module's options where VLC sets them, else the user's settings
 * file, else the library's defaults. */
static chosen_settings ChosenSettings(vlc_object_t* object, char** font) {
    chosen_settings settings = {RQV_DEFAULT_LOOPS, RQV_DEFAULT_FADE_SECONDS, RQV_DEFAULT_GAIN};
    rqv_conf conf;
    rqv_conf_read(&conf);
    if (conf.problem != NULL) msg_Warn(object, "%s (the line is skipped)", conf.problem);
    int64_t loops = var_InheritInteger(object, "rqv-loops");
    float fade = var_InheritFloat(object, "rqv-fade");
    float gain = var_InheritFloat(object, "rqv-gain");
    *font = var_InheritString(object, "rqv-sound-font");
    if (loops < 0) {
        settings.loops = RQV_LOOPS_FOREVER;
    } else if (loops > 0) {
        settings.loops = (uint32_t)loops;
    } else if (conf.has_loops) {
        settings.loops = conf.loops == RQV_CONF_LOOPS_FOREVER ? RQV_LOOPS_FOREVER : conf.loops;
    }
    if (fade >= 0) {
        settings.fade_seconds = fade;
    } else if (conf.has_fade) {
        settings.fade_seconds = conf.fade_seconds;
    }
    if (gain >= 0) {
        settings.gain = gain;
    } else if (conf.has_gain) {
        settings.gain = conf.gain;
    }
    if ((*font == NULL || **font == '\0') && conf.sound_font != NULL) {
        free(*font);
        *font = strdup(conf.sound_font);
    }
    rqv_conf_clear(&conf);
    return settings;
}

/* The settings and the font on the handle; the library's code. */
static int SetLibrarySettings(rqv_song* song, const chosen_settings* s, const char* font) {
    int code = rqv_set_sample_rate(song, RATE);
    if (code == RQV_OK) code = rqv_set_loops(song, s->loops);
    if (code == RQV_OK) code = rqv_set_fade(song, s->fade_seconds);
    if (code == RQV_OK) code = rqv_set_gain(song, s->gain);
    if (code == RQV_OK) code = rqv_set_sound_font(song, font);
    return code;
}

/* Opens the song, works out the stream's length and starts the
 * synthesizer; on failure logs the library's reason. */
static bool StartSong(demux_t* demux, rqv_demux* sys, const uint8_t* bytes, size_t size) {
    char* message = NULL;
    int code = rqv_open_memory(bytes, size, &sys->song, &message);
    if (code != RQV_OK) {
        msg_Err(demux, "%s", message != NULL ? message : rqv_error_string(code));
        rqv_free(message);
        return false;
    }
    rqv_info info = {0};
    info.struct_size = sizeof info;
    if (rqv_get_info(sys->song, &info) == RQV_OK) {
        sys->title = info.title != NULL ? strdup(info.title) : NULL;
        sys->album = info.game != NULL ? strdup(info.game) : NULL;
        sys->module = info.type != NULL ? strdup(info.type) : NULL;
    }
    char* font = NULL;
    const chosen_settings settings = ChosenSettings(VLC_OBJECT(demux), &font);
    code = SetLibrarySettings(sys->song, &settings, font);
    if (code == RQV_OK) code = rqv_render_length(sys->song, NULL, &sys->frames);
    if (code == RQV_OK) code = rqv_render_start(sys->song);
    free(font);
    if (code != RQV_OK) {
        msg_Err(demux, "%s", rqv_last_message(sys->song));
        return false;
    }
    return true;
}

/* ---- VLC ---------------------------------------------------------------- */

static mtime_t FrameTime(uint64_t frame) { return (mtime_t)(frame * CLOCK_FREQ / RATE); }

static int Demux(demux_t* demux) {
    rqv_demux* sys = demux->p_sys;
    if (sys->frame >= sys->frames) {
        /* VLC holds each block until the next comes, and drops the one it
         * holds at the end: one frame of silence sends the last out. */
        if (!sys->flushed) {
            block_t* flush = block_Alloc(2 * sizeof(float));
            if (flush != NULL) {
                memset(flush->p_buffer, 0, 2 * sizeof(float));
                flush->i_pts = flush->i_dts = VLC_TS_0 + FrameTime(sys->frames);
                flush->i_length = FrameTime(sys->frames + 1) - FrameTime(sys->frames);
                flush->i_nb_samples = 1;
                es_out_Send(demux->out, sys->es, flush);
            }
            sys->flushed = true;
        }
        return VLC_DEMUXER_EOF;
    }
    size_t frames = (size_t)__MIN((uint64_t)FRAMES_PER_BLOCK, sys->frames - sys->frame);
    block_t* block = block_Alloc(frames * 2 * sizeof(float));
    if (block == NULL) return VLC_DEMUXER_EGENERIC;
    int64_t got = rqv_render_read_float(sys->song, (float*)block->p_buffer, frames);
    if (got < 0) {
        msg_Err(demux, "%s", rqv_last_message(sys->song));
        block_Release(block);
        return VLC_DEMUXER_EGENERIC;
    }
    if (got == 0 && sys->frames == RQV_LENGTH_UNKNOWN) {
        block_Release(block);
        sys->frames = sys->frame;
        return VLC_DEMUXER_EOF;
    }
    /* The release has ended: silence to the length announced. */
    memset(block->p_buffer + (size_t)got * 2 * sizeof(float), 0, (frames - (size_t)got) * 2 * sizeof(float));
    block->i_pts = block->i_dts = VLC_TS_0 + FrameTime(sys->frame);
    block->i_length = FrameTime(sys->frame + frames) - FrameTime(sys->frame);
    block->i_nb_samples = (unsigned)frames;
    if (sys->discontinuity) {
        block->i_flags |= BLOCK_FLAG_DISCONTINUITY;
        sys->discontinuity = false;
    }
    es_out_SetPCR(demux->out, block->i_pts);
    es_out_Send(demux->out, sys->es, block);
    sys->frame += frames;
    return VLC_DEMUXER_SUCCESS;
}

static int SeekTo(demux_t* demux, uint64_t frame) {
    rqv_demux* sys = demux->p_sys;
    frame = __MIN(frame, sys->frames);
    if (rqv_render_seek(sys->song, frame) != RQV_OK) {
        msg_Err(demux, "%s", rqv_last_message(sys->song));
        return VLC_EGENERIC;
    }
    sys->frame = frame;
    sys->discontinuity = true;
    sys->flushed = false;
    return VLC_SUCCESS;
}

static void SetMeta(const rqv_demux* sys, vlc_meta_t* meta) {
    if (sys->title != NULL) vlc_meta_SetTitle(meta, sys->title);
    if (sys->album != NULL) vlc_meta_SetAlbum(meta, sys->album);
    if (sys->module != NULL) {
        char text[256];
        (void)snprintf(text, sizeof text, "Sound module: %s", sys->module);
        vlc_meta_SetDescription(meta, text);
    }
}

static int Control(demux_t* demux, int query, va_list args) {
    rqv_demux* sys = demux->p_sys;
    switch (query) {
        case DEMUX_CAN_SEEK:
        case DEMUX_CAN_PAUSE:
        case DEMUX_CAN_CONTROL_PACE: *va_arg(args, bool*) = true; return VLC_SUCCESS;
        case DEMUX_SET_PAUSE_STATE: return VLC_SUCCESS;
        case DEMUX_GET_LENGTH:
            /* 0: not known, a song played for ever. */
            *va_arg(args, int64_t*) = sys->frames == RQV_LENGTH_UNKNOWN ? 0 : FrameTime(sys->frames);
            return VLC_SUCCESS;
        case DEMUX_GET_TIME: *va_arg(args, int64_t*) = FrameTime(sys->frame); return VLC_SUCCESS;
        case DEMUX_GET_POSITION:
            *va_arg(args, double*) =
                sys->frames > 0 && sys->frames != RQV_LENGTH_UNKNOWN ? (double)sys->frame / (double)sys->frames : 0.0;
            return VLC_SUCCESS;
        case DEMUX_SET_TIME: {
            int64_t time = va_arg(args, int64_t);
            return SeekTo(demux, time > 0 ? (uint64_t)time * RATE / CLOCK_FREQ : 0);
        }
        case DEMUX_SET_POSITION: {
            double position = va_arg(args, double);
            if (sys->frames == RQV_LENGTH_UNKNOWN) return VLC_EGENERIC;
            position = position < 0 ? 0 : position > 1 ? 1 : position;
            return SeekTo(demux, (uint64_t)(position * (double)sys->frames));
        }
        case DEMUX_GET_META: SetMeta(sys, va_arg(args, vlc_meta_t*)); return VLC_SUCCESS;
        default: return VLC_EGENERIC;
    }
}

static void Close(vlc_object_t* object) {
    demux_t* demux = (demux_t*)object;
    rqv_demux* sys = demux->p_sys;
    rqv_close(sys->song);
    free(sys->title);
    free(sys->album);
    free(sys->module);
    free(sys);
}

/* Claims a stream that begins with the magic, then reads it whole (as
 * far as its header says, up to a cap) for the library. */
static int Open(vlc_object_t* object) {
    demux_t* demux = (demux_t*)object;
    const uint8_t* peek = NULL;
    if (vlc_stream_Peek(demux->s, &peek, 20) < 20 || memcmp(peek, "WRQV", 4) != 0) return VLC_EGENERIC;
    uint64_t size = 20 + (uint64_t)GetDWLE(peek + 12);
    if (size > SONG_BYTES_MAX) {
        msg_Err(demux, "%s: the header states %" PRIu64 " bytes, more than the %u a song may have",
                rqv_error_string(RQV_ERROR_BAD_RQV), size, SONG_BYTES_MAX);
        return VLC_EGENERIC;
    }
    uint8_t* bytes = malloc((size_t)size);
    if (bytes == NULL) return VLC_ENOMEM;
    /* Fewer bytes than stated: the library says what is wrong. */
    ssize_t got = vlc_stream_Read(demux->s, bytes, (size_t)size);
    rqv_demux* sys = calloc(1, sizeof *sys);
    if (sys == NULL || got < 0) {
        free(bytes);
        free(sys);
        return VLC_ENOMEM;
    }
    demux->p_sys = sys;
    bool started = StartSong(demux, sys, bytes, (size_t)got);
    free(bytes);
    if (!started) {
        Close(object);
        return VLC_EGENERIC;
    }

    es_format_t format;
    es_format_Init(&format, AUDIO_ES, VLC_CODEC_FL32);
    format.audio.i_rate = RATE;
    format.audio.i_channels = 2;
    format.audio.i_physical_channels = AOUT_CHANS_STEREO;
    format.audio.i_bitspersample = 32;
    format.audio.i_blockalign = 2 * sizeof(float);
    format.i_bitrate = RATE * 2 * 32;
    sys->es = es_out_Add(demux->out, &format);
    sys->discontinuity = true;
    demux->pf_demux = Demux;
    demux->pf_control = Control;
    return VLC_SUCCESS;
}

/* VLC's module description is a run of macros, one a line. */
/* clang-format off */
/* cppcheck-suppress unknownMacro */
vlc_module_begin()
    set_shortname("RQV")
    set_description(N_("RQV songs (game music of MIDI stream events)"))
    set_category(CAT_INPUT)
    set_subcategory(SUBCAT_INPUT_DEMUX)
    set_capability("demux", 155)
    set_callbacks(Open, Close)
    add_shortcut("rqv")
    add_integer_with_range("rqv-loops", 0, -1, 1000, N_("Loops"),
        N_("A looping song: passes of its loop before the fade (-1: for ever; 0: the settings file's, else 2)"),
        false)
    add_float("rqv-fade", -1, N_("Fade"),
        N_("A looping song: seconds of fade after the last pass (below 0: the settings file's, else 8)"), false)
    add_float("rqv-gain", -1, N_("Gain"),
        N_("The synthesizer's gain, 0 to 10 (below 0: the settings file's, else 0.2)"), false)
    add_loadfile("rqv-sound-font", "", N_("Sound font"),
        N_("A SoundFont 2 file (empty: the settings file's, else the system's General MIDI font)"), false)
vlc_module_end()
    /* clang-format on */
