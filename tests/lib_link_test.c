/* SPDX-License-Identifier: BSD-3-Clause */
/* A C program with globals of the names the library's core uses, linked
 * against librqv (the static archive or the shared library): it links, and
 * its globals and the library's stay apart. Usage: SONG [SOUNDFONT] */
#include <rqv/rqv.h>

#include <stdio.h>
#include <string.h>

int playerState = 7;
char songImage[16] = "the program's";
int totalTime = 3;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    rqv_song* song = NULL;
    char* message = NULL;
    if (rqv_open_file(argv[1], &song, &message) != RQV_OK) {
        (void)fprintf(stderr, "%s\n", message ? message : "out of memory");
        rqv_free(message);
        return 1;
    }
    rqv_info info = {0};
    info.struct_size = sizeof info;
    int failed = rqv_get_info(song, &info);
    if (!failed && argc > 2) {
        float samples[2 * 1024];
        failed = rqv_set_sound_font(song, argv[2]);
        if (!failed) failed = rqv_render_start(song);
        if (!failed && rqv_render_read_float(song, samples, 1024) != 1024) failed = 1;
    }
    if (failed) (void)fprintf(stderr, "%s: %s\n", argv[1], rqv_last_message(song));
    rqv_close(song);
    if (playerState != 7 || strcmp(songImage, "the program's") != 0 || totalTime != 3) {
        (void)fprintf(stderr, "the program's globals were changed\n");
        return 1;
    }
    return failed ? 1 : 0;
}
