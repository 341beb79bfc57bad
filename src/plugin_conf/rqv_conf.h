/* SPDX-License-Identifier: BSD-3-Clause */
/* The players' settings file, $XDG_CONFIG_HOME/rqv/rqv.conf (by default
 * ~/.config/rqv/rqv.conf): what the plugins and rqvplay take for the
 * settings their host or command line leaves unset. The library itself
 * reads no file; its callers read this one. C, for the C and C++ plugins.
 *
 *     # lines of KEY = VALUE; '#' begins a comment
 *     loops = 3           # 1 to 1000, or forever
 *     fade = 10           # seconds, 0 to 3600
 *     gain = 0.3          # 0 to 10
 *     sound-font = ~/sf2/big.sf2
 */
#ifndef RQV_PLUGIN_CONF_H
#define RQV_PLUGIN_CONF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The loop count "forever" stands for: librqv's RQV_LOOPS_FOREVER. */
#define RQV_CONF_LOOPS_FOREVER UINT32_MAX

typedef struct rqv_conf {
    int has_loops;
    uint32_t loops; /* 1 to 1000, or RQV_CONF_LOOPS_FOREVER */
    int has_fade;
    double fade_seconds;
    int has_gain;
    double gain;
    /* NULL when the file names none; freed by rqv_conf_clear. */
    char* sound_font;
    /* The first line refused ("rqv.conf:3: fade: not a number from 0 to
     * 3600"), NULL when none was; the lines refused are ignored. */
    char* problem;
} rqv_conf;

/* Reads the file at `path` into *conf (cleared first). A missing file is
 * no settings and no problem. 0 when read or missing, -1 when it could
 * not be read (conf->problem says why). Any thread. */
int rqv_conf_read_file(const char* path, rqv_conf* conf);

/* The file's path as above (free it with free), or NULL when neither
 * XDG_CONFIG_HOME nor HOME is set. */
char* rqv_conf_path(void);

/* rqv_conf_read_file of rqv_conf_path; no path: no settings. */
int rqv_conf_read(rqv_conf* conf);

/* Frees what *conf holds and leaves it empty. */
void rqv_conf_clear(rqv_conf* conf);

#ifdef __cplusplus
}
#endif

#endif /* RQV_PLUGIN_CONF_H */
