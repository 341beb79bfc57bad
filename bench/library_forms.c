/* SPDX-License-Identifier: BSD-3-Clause */
/* One form of librqv on one song, through the public API only, for
 * big_inputs.py to measure the process's time and peak memory:
 *
 *   rqv_library_forms FORM SONG [OUT]
 *
 * open         rqv_open_file
 * memory       the file read into memory, rqv_open_memory, the bytes freed
 * in-place     the file read into memory, rqv_open_memory_in_place, the
 *              bytes freed after rqv_close
 * info         rqv_get_info
 * events       rqv_walk_events over every event, as rqvplay --events
 * events-list  rqv_get_events: the whole list in one allocation
 * events-read  rqv_events_start, then rqv_events_read to the end
 * events-text  rqv_get_events_text: the whole listing in one allocation
 * export       rqv_export_midi with 2 loops, written to OUT
 * render       rqv_render_start, a second read
 * seek         rqv_render_start, a seek to the middle, a second read
 *
 * A song that loops is played to one minute in the forms that need an
 * end. Exit status 0, or 1 with the reason on stderr. */
#include <rqv/rqv.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const uint64_t LIMIT_US = 60000000;

static int Fail(rqv_song* song, const char* what, int code) {
    fprintf(stderr, "%s: %s (%s)\n", what, song ? rqv_last_message(song) : "", rqv_error_string(code));
    rqv_close(song);
    return 1;
}

static int CountEvent(void* context, const rqv_event* event) {
    uint64_t* count = (uint64_t*)context;
    (void)event;
    ++*count;
    return 0;
}

/* With `kept`, the bytes are opened in place and handed back there, for
 * the caller to free after closing the song. */
static int OpenFromMemory(const char* path, rqv_song** song, unsigned char** kept) {
    FILE* f = fopen(path, "rb");
    if (!f) return RQV_ERROR_FILE_NOT_FOUND;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* bytes = size > 0 ? malloc((size_t)size) : NULL;
    const int read = bytes && fread(bytes, 1, (size_t)size, f) == (size_t)size;
    fclose(f);
    if (!read) {
        free(bytes);
        return RQV_ERROR_FILE;
    }
    if (kept) {
        *kept = bytes;
        return rqv_open_memory_in_place(bytes, (size_t)size, song, NULL);
    }
    const int code = rqv_open_memory(bytes, (size_t)size, song, NULL);
    free(bytes);
    return code;
}

static int Render(rqv_song* song, int seek) {
    int code = rqv_render_start(song);
    if (code != RQV_OK) return code;
    if (seek) {
        uint64_t frames = 0, most = 0;
        code = rqv_render_length(song, &frames, &most);
        if (code == RQV_OK) code = rqv_render_seek(song, frames / 2);
        if (code != RQV_OK) return code;
    }
    float* samples = malloc(sizeof(float) * 2 * 44100);
    if (!samples) return RQV_ERROR_OUT_OF_MEMORY;
    const int64_t got = rqv_render_read_float(song, samples, 44100);
    free(samples);
    return got < 0 ? (int)-got : RQV_OK;
}

static int ReadEvents(rqv_song* song, uint64_t horizon) {
    enum { SLOTS = 1024 };
    static rqv_event slots[SLOTS];
    int code = rqv_events_start(song, 1, 0);
    size_t count = SLOTS;
    while (code == RQV_OK && count == SLOTS) {
        code = rqv_events_read(song, horizon, sizeof(rqv_event), slots, SLOTS, &count);
    }
    return code;
}

static int Export(rqv_song* song, const char* out) {
    uint8_t* smf = NULL;
    size_t size = 0;
    const int code = rqv_export_midi(song, 2, &smf, &size);
    if (code != RQV_OK) return code;
    FILE* f = out ? fopen(out, "wb") : NULL;
    const int written = f && fwrite(smf, 1, size, f) == size;
    if (f && fclose(f) != 0) return RQV_ERROR_FILE;
    rqv_free(smf);
    return out && !written ? RQV_ERROR_FILE : RQV_OK;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: rqv_library_forms FORM SONG [OUT]\n");
        return 2;
    }
    const char* form = argv[1];
    rqv_song* song = NULL;
    unsigned char* kept = NULL;
    int code = strcmp(form, "memory") == 0     ? OpenFromMemory(argv[2], &song, NULL)
               : strcmp(form, "in-place") == 0 ? OpenFromMemory(argv[2], &song, &kept)
                                               : rqv_open_file(argv[2], &song, NULL);
    if (code != RQV_OK) {
        free(kept);
        return Fail(song, "open", code);
    }
    rqv_info info;
    memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    code = rqv_get_info(song, &info);
    if (code != RQV_OK) {
        Fail(song, "info", code);
        free(kept);
        return 1;
    }
    const uint64_t horizon = info.loops ? LIMIT_US : RQV_NO_LIMIT;
    if (strcmp(form, "open") == 0 || strcmp(form, "memory") == 0 || strcmp(form, "in-place") == 0) {
        code = RQV_OK;
    } else if (strcmp(form, "info") == 0) {
        code = rqv_get_info(song, &info);
    } else if (strcmp(form, "events") == 0) {
        uint64_t count = 0;
        code = rqv_walk_events(song, horizon, CountEvent, &count);
    } else if (strcmp(form, "events-list") == 0) {
        rqv_event* events = NULL;
        size_t count = 0;
        code = rqv_get_events(song, horizon, sizeof(rqv_event), &events, &count);
        rqv_free(events);
    } else if (strcmp(form, "events-text") == 0) {
        char* text = NULL;
        code = rqv_get_events_text(song, horizon, &text, NULL);
        rqv_free(text);
    } else if (strcmp(form, "events-read") == 0) {
        code = ReadEvents(song, horizon);
    } else if (strcmp(form, "export") == 0) {
        code = Export(song, argc > 3 ? argv[3] : NULL);
    } else if (strcmp(form, "render") == 0 || strcmp(form, "seek") == 0) {
        code = rqv_set_loops(song, 1);
        if (code == RQV_OK) code = Render(song, strcmp(form, "seek") == 0);
    } else {
        fprintf(stderr, "unknown form %s\n", form);
        rqv_close(song);
        free(kept);
        return 2;
    }
    if (code != RQV_OK) {
        Fail(song, form, code);
        free(kept);
        return 1;
    }
    rqv_close(song);
    free(kept);
    return 0;
}
