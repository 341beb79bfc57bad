/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * render_wav: renders an RQV song to a 16-bit stereo WAV file with librqv,
 * the same file `rqvplay --render OUT.wav SONG` writes with the same
 * settings.
 *
 *   cc render_wav.c -o render_wav $(pkg-config --cflags --libs rqv)
 *   ./render_wav SONG OUT.wav [--soundfont SF2] [--loops N] [--fade S] [--gain G] [--rate HZ]
 */
#include <rqv/rqv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void put16(unsigned char* p, unsigned v) {
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

static void put32(unsigned char* p, unsigned long v) {
    put16(p, (unsigned)(v & 0xFFFF));
    put16(p + 2, (unsigned)(v >> 16));
}

/* A text chunk of the LIST INFO chunk: the text, its NUL and an even size. */
static size_t put_text(unsigned char* p, const char* id, const char* text) {
    size_t length = strlen(text);
    size_t size = (length + 2) & ~(size_t)1;
    memcpy(p, id, 4);
    put32(p + 4, (unsigned long)size);
    memset(p + 8, 0, size);
    memcpy(p + 8, text, length);
    return 8 + size;
}

/* RIFF, fmt, the catalogue's title and game as INAM and IPRD, and the
 * data chunk's header for `frames` frames. */
static size_t wav_header(unsigned char* h, unsigned rate, const rqv_info* info, unsigned long frames) {
    size_t at = 12, list = 0;
    unsigned long data = frames * 4;
    memcpy(h, "RIFF", 4);
    memcpy(h + 8, "WAVE", 4);
    memcpy(h + at, "fmt ", 4);
    put32(h + at + 4, 16);
    put16(h + at + 8, 1);
    put16(h + at + 10, 2);
    put32(h + at + 12, rate);
    put32(h + at + 16, rate * 4UL);
    put16(h + at + 20, 4);
    put16(h + at + 22, 16);
    at += 24;
    if (info->title || info->game) {
        list = at;
        memcpy(h + at, "LIST", 4);
        memcpy(h + at + 8, "INFO", 4);
        at += 12;
        if (info->title) at += put_text(h + at, "INAM", info->title);
        if (info->game) at += put_text(h + at, "IPRD", info->game);
        put32(h + list + 4, (unsigned long)(at - list - 8));
    }
    memcpy(h + at, "data", 4);
    put32(h + at + 4, data);
    at += 8;
    put32(h + 4, (unsigned long)(at - 8 + data));
    return at;
}

/* One option on the handle: each setter checks its value. */
static int set_option(rqv_song* song, const char* name, const char* value) {
    if (!strcmp(name, "--soundfont")) return rqv_set_sound_font(song, value);
    if (!strcmp(name, "--loops")) return rqv_set_loops(song, (uint32_t)strtoul(value, NULL, 10));
    if (!strcmp(name, "--fade")) return rqv_set_fade(song, strtod(value, NULL));
    if (!strcmp(name, "--gain")) return rqv_set_gain(song, strtod(value, NULL));
    if (!strcmp(name, "--rate")) return rqv_set_sample_rate(song, (uint32_t)strtoul(value, NULL, 10));
    if (!strcmp(name, "--threads")) return rqv_set_synth_threads(song, (uint32_t)strtoul(value, NULL, 10));
    return -1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s SONG OUT.wav [--soundfont SF2] [--loops N] [--fade S] [--gain G] [--rate HZ] "
                "[--threads N]\n",
                argv[0]);
        return 2;
    }

    rqv_song* song = NULL;
    char* message = NULL;
    if (rqv_open_file(argv[1], &song, &message) != RQV_OK) {
        fprintf(stderr, "%s\n", message ? message : "out of memory");
        rqv_free(message);
        return 1;
    }
    for (int i = 3; i + 1 < argc; i += 2) {
        int code = set_option(song, argv[i], argv[i + 1]);
        if (code != RQV_OK) {
            if (code < 0)
                fprintf(stderr, "%s: unknown option %s\n", argv[0], argv[i]);
            else
                fprintf(stderr, "%s: %s %s: %s\n", argv[0], argv[i], argv[i + 1], rqv_last_message(song));
            rqv_close(song);
            return 2;
        }
    }
    rqv_info info = {0};
    info.struct_size = sizeof info;
    int failed = rqv_get_info(song, &info);
    if (!failed) failed = rqv_render_start(song);
    if (failed) {
        fprintf(stderr, "%s: %s\n", argv[1], rqv_last_message(song));
        rqv_close(song);
        return 1;
    }
    const unsigned rate = rqv_get_sample_rate(song);

    FILE* out = fopen(argv[2], "wb");
    if (!out) {
        perror(argv[2]);
        rqv_close(song);
        return 1;
    }
    /* The header first with no frames, again at the end with them all. */
    unsigned char header[1024];
    size_t header_size = wav_header(header, rate, &info, 0);
    fwrite(header, 1, header_size, out);
    int16_t samples[2 * 4096];
    unsigned char bytes[4 * 4096];
    unsigned long frames = 0;
    int64_t got;
    while ((got = rqv_render_read_s16(song, samples, 4096)) > 0) {
        for (int64_t i = 0; i < 2 * got; ++i) put16(bytes + 2 * i, (unsigned)(uint16_t)samples[i]);
        fwrite(bytes, 4, (size_t)got, out);
        frames += (unsigned long)got;
    }
    if (got < 0) fprintf(stderr, "%s: %s\n", argv[1], rqv_last_message(song));
    wav_header(header, rate, &info, frames);
    fseek(out, 0, SEEK_SET);
    fwrite(header, 1, header_size, out);
    int closed = fclose(out);
    rqv_close(song);
    if (closed != 0) perror(argv[2]);
    return got < 0 || closed != 0 ? 1 : 0;
}
