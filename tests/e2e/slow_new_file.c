/* SPDX-License-Identifier: BSD-3-Clause */
/* Loaded into rqvplay by check_interrupt_window.py: each file made with
   O_EXCL (the hidden file an output is written into) is held for half a
   second right after it is made, so that a signal sent then lands between
   making the file and anything the program does next. */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

static void Hold(int flags) {
    if (!(flags & O_EXCL)) return;
    static const char said[] = "slow_new_file: made\n";
    (void)write(2, said, sizeof said - 1);
    struct timespec t = {0, 500000000};
    nanosleep(&t, NULL);
}

#define WRAP(name)                                                                 \
    int name(const char* path, int flags, ...) {                                   \
        static int (*real)(const char*, int, ...);                                 \
        if (!real) real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
        va_list args;                                                              \
        va_start(args, flags);                                                     \
        int mode = (flags & O_CREAT) ? va_arg(args, int) : 0;                      \
        va_end(args);                                                              \
        int fd = real(path, flags, mode);                                          \
        if (fd >= 0) Hold(flags);                                                  \
        return fd;                                                                 \
    }

WRAP(open)
WRAP(open64)
