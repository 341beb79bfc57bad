// SPDX-License-Identifier: BSD-3-Clause
// What libsndfile reads from an audio file, for the end-to-end checks:
//
//   rqv_audio_probe FILE            one "key value" line each: format,
//                                   rate, channels, frames, title, album
//   rqv_audio_probe FILE --samples  the samples as 16-bit little-endian
//                                   integers, interleaved, on stdout
#include <sndfile.h>

#include <cstdio>
#include <cstring>
#include <vector>

// Opens the named file with libsndfile and prints either its properties as text or, with
// --samples, its raw samples. Wrong arguments end with status 2 before anything is opened, and a
// file that cannot be opened ends with 1. Both modes share the one open handle and the info filled
// in by sf_open, and both reach the same close.
int main(int argc, char** argv) {
    if (argc < 2 || (argc == 3 && std::strcmp(argv[2], "--samples") != 0) || argc > 3) {
        (void)std::fputs("usage: rqv_audio_probe FILE [--samples]\n", stderr);
        return 2;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(argv[1], SFM_READ, &info);
    if (!f) {
        (void)std::fprintf(stderr, "rqv_audio_probe: %s: %s\n", argv[1], sf_strerror(nullptr));
        return 1;
    }
    if (argc == 3) {
        std::vector<short> buffer(4096 * static_cast<std::size_t>(info.channels));
        for (;;) {
            // Counts are in frames, not samples: 4096 stereo frames fill 8192 shorts, hence the
            // multiplication by channels here and in the loop below.
            sf_count_t got = sf_readf_short(f, buffer.data(), 4096);
            if (got <= 0) break;
            for (sf_count_t i = 0; i < got * info.channels; ++i) {
                // Unsigned, so that the shift yields a plain high byte: -2 becomes 0xFFFE and goes
                // out as FE, FF.
                auto v = static_cast<unsigned short>(buffer[static_cast<std::size_t>(i)]);
                std::putchar(v & 0xFF);
                std::putchar(v >> 8);
            }
        }
    } else {
        SF_FORMAT_INFO major{};
        // The lookup is keyed by the format field, so container and encoding are asked for
        // separately. A name left null prints as "?".
        major.format = info.format & SF_FORMAT_TYPEMASK;
        sf_command(f, SFC_GET_FORMAT_INFO, &major, sizeof major);
        SF_FORMAT_INFO sub{};
        sub.format = info.format & SF_FORMAT_SUBMASK;
        sf_command(f, SFC_GET_FORMAT_INFO, &sub, sizeof sub);
        std::printf("format %s\nencoding %s\nrate %d\nchannels %d\nframes %lld\n", major.name ? major.name : "?",
                    sub.name ? sub.name : "?", info.samplerate, info.channels, static_cast<long long>(info.frames));
        const char* title = sf_get_string(f, SF_STR_TITLE);
        const char* album = sf_get_string(f, SF_STR_ALBUM);
        std::printf("title %s\nalbum %s\n", title ? title : "", album ? album : "");
        SF_INSTRUMENT instrument{};
        // The loop line appears only when the file has instrument data with a loop, and only the
        // first loop is shown.
        if (sf_command(f, SFC_GET_INSTRUMENT, &instrument, sizeof instrument) == SF_TRUE && instrument.loop_count > 0) {
            std::printf("loop %u %u\n", instrument.loops[0].start, instrument.loops[0].end);
        }
    }
    sf_close(f);
    return 0;
}
