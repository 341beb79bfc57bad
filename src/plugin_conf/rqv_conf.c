/* SPDX-License-Identifier: BSD-3-Clause */
#include "rqv_conf.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A settings file is a few lines; more is no settings file. */
#define CONF_BYTES_MAX 65536
/* The read buffer's size, terminator included, so a line may have 4095 bytes with its newline.
   NoteProblem cuts its message to the same size. */
#define LINE_BYTES_MAX 4096

static char* CopyText(const char* text, size_t length) {
    char* copy = malloc(length + 1);
    if (copy == NULL) return NULL;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

/* The two extra bytes are the slash and the terminator; the second copy brings the terminator
   along. The caller frees the result. */
static char* JoinPath(const char* first, const char* second) {
    size_t a = strlen(first), b = strlen(second);
    char* path = malloc(a + b + 2);
    if (path == NULL) return NULL;
    memcpy(path, first, a);
    path[a] = '/';
    memcpy(path + a + 1, second, b + 1);
    return path;
}

/* Only the first problem is kept. It tests conf->problem, so *conf must have been zeroed before
   the first call. */
static void NoteProblem(rqv_conf* conf, const char* path, unsigned line, const char* what) {
    if (conf->problem != NULL) return;
    char text[LINE_BYTES_MAX];
    (void)snprintf(text, sizeof text, "%s:%u: %s", path, line, what);
    conf->problem = CopyText(text, strlen(text));
}

/* Cuts the end in place and returns a pointer into the same buffer, so the result is not to be
   freed. The casts matter: isspace is undefined for negative char values. */
static char* Trim(char* text) {
    while (isspace((unsigned char)*text)) ++text;
    size_t n = strlen(text);
    while (n > 0 && isspace((unsigned char)text[n - 1])) text[--n] = '\0';
    return text;
}

/* A whole decimal number within [low, high]; 0 when it is none. */
static int ReadNumber(const char* text, double low, double high, double* value) {
    char* end = NULL;
    errno = 0;
    double v = strtod(text, &end);
    /* Refuses empty text, trailing text as in "3x", and overflow. The range test is negated so
       that a NaN, which fails both comparisons, is refused too. */
    if (end == text || *end != '\0' || errno != 0 || !(v >= low && v <= high)) return 0;
    *value = v;
    return 1;
}

/* Cuts up `line` in place. A '#' ends the text even inside a value, and the first '=' splits it,
   so a value may hold more of them. A later line for the same key wins; a refused number leaves an
   earlier one standing. */
static void TakeLine(rqv_conf* conf, const char* path, unsigned number, char* line) {
    char* hash = strchr(line, '#');
    if (hash != NULL) *hash = '\0';
    char* text = Trim(line);
    if (*text == '\0') return;
    char* equals = strchr(text, '=');
    if (equals == NULL) {
        NoteProblem(conf, path, number, "not KEY = VALUE");
        return;
    }
    *equals = '\0';
    const char* key = Trim(text);
    const char* value = Trim(equals + 1);
    double number_value = 0;
    if (strcmp(key, "loops") == 0) {
        if (strcmp(value, "forever") == 0) {
            conf->has_loops = 1;
            conf->loops = RQV_CONF_LOOPS_FOREVER;
        } else if (ReadNumber(value, 1, 1000, &number_value) && number_value == (double)(uint32_t)number_value) {
            /* The range is tested before the cast, which keeps the cast defined; 2.5 becomes 2,
               differs and is refused. */
            conf->has_loops = 1;
            conf->loops = (uint32_t)number_value;
        } else {
            NoteProblem(conf, path, number, "loops: not a whole number from 1 to 1000, nor forever");
        }
    } else if (strcmp(key, "fade") == 0) {
        if (ReadNumber(value, 0, 3600, &number_value)) {
            conf->has_fade = 1;
            conf->fade_seconds = number_value;
        } else {
            NoteProblem(conf, path, number, "fade: not a number of seconds from 0 to 3600");
        }
    } else if (strcmp(key, "gain") == 0) {
        if (ReadNumber(value, 0, 10, &number_value)) {
            conf->has_gain = 1;
            conf->gain = number_value;
        } else {
            NoteProblem(conf, path, number, "gain: not a number from 0 to 10");
        }
    } else if (strcmp(key, "sound-font") == 0) {
        const char* home = getenv("HOME");
        /* With HOME=/home/u, "~/sf2/big.sf2" becomes "/home/u/sf2/big.sf2". Without HOME the value
           is kept as written. */
        char* font = value[0] == '~' && value[1] == '/' && home != NULL ? JoinPath(home, value + 2)
                                                                        : CopyText(value, strlen(value));
        /* Frees the font of an earlier line. An empty value unsets it, and its empty copy is freed
           here. */
        free(conf->sound_font);
        conf->sound_font = *value != '\0' ? font : NULL;
        if (*value == '\0') free(font);
    } else {
        NoteProblem(conf, path, number, "not a setting (loops, fade, gain, sound-font)");
    }
}

void rqv_conf_clear(rqv_conf* conf) {
    free(conf->sound_font);
    free(conf->problem);
    memset(conf, 0, sizeof *conf);
}

int rqv_conf_read_file(const char* path, rqv_conf* conf) {
    /* Frees nothing, so *conf may be uninitialised, but one that holds texts must go through
       rqv_conf_clear first. */
    memset(conf, 0, sizeof *conf);
    FILE* file = fopen(path, "rb");
    if (file == NULL) {
        /* ENOTDIR means that a part of the path is no directory, so the file is missing as well. */
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        NoteProblem(conf, path, 0, strerror(errno));
        return -1;
    }
    char line[LINE_BYTES_MAX];
    unsigned number = 0;
    size_t total = 0;
    int result = 0;
    while (fgets(line, sizeof line, file) != NULL) {
        size_t length = strlen(line);
        total += length;
        ++number;
        /* The line that crosses the limit is not taken; settings from the lines before it stay,
           and the result is still 0. */
        if (total > CONF_BYTES_MAX) {
            NoteProblem(conf, path, number, "more than 64 KiB: the rest is not read");
            break;
        }
        /* A full buffer without a newline: reading on would take the rest of the line for a line
           of its own. */
        if (length == sizeof line - 1 && line[length - 1] != '\n') {
            NoteProblem(conf, path, number, "a line of more than 4095 bytes: the rest is not read");
            break;
        }
        TakeLine(conf, path, number, line);
    }
    /* fgets returns NULL at the end and on an error alike; only ferror tells them apart. */
    if (ferror(file)) {
        NoteProblem(conf, path, number, "the file could not be read");
        result = -1;
    }
    (void)fclose(file);
    return result;
}

char* rqv_conf_path(void) {
    const char* config = getenv("XDG_CONFIG_HOME");
    /* Relative values are to be ignored, as the base directory rules say. */
    if (config != NULL && config[0] == '/') return JoinPath(config, "rqv/rqv.conf");
    const char* home = getenv("HOME");
    if (home == NULL || *home == '\0') return NULL;
    return JoinPath(home, ".config/rqv/rqv.conf");
}

int rqv_conf_read(rqv_conf* conf) {
    char* path = rqv_conf_path();
    if (path == NULL) {
        /* Leaves *conf fit for rqv_conf_clear on this way out too. */
        memset(conf, 0, sizeof *conf);
        return 0;
    }
    int result = rqv_conf_read_file(path, conf);
    free(path);
    return result;
}
