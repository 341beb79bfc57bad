// SPDX-License-Identifier: BSD-3-Clause
#include "forms/text.h"

#include "forms/cp932.h"

#include <cerrno>
#include <cstring>
#include <iconv.h>

// Converts through iconv in chunks of 256 bytes, or by Cp932ToUtf8 where iconv_open fails; null
// and empty text both give an empty string.
std::string CatalogueTextToUtf8(const char* text) {
    if (!text || !*text) return {};
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return Cp932ToUtf8(text);
    std::string out;
    char* in = const_cast<char*>(text);
    std::size_t inLeft = std::strlen(text);
    char chunk[256];
    while (inLeft > 0) {
        char* o = chunk;
        std::size_t oLeft = sizeof chunk;
        std::size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        // Kept before the error is looked at: iconv may have written text ahead of it.
        out.append(chunk, static_cast<std::size_t>(o - chunk));
        // E2BIG means only a full chunk, so the loop goes on; other errors skip one byte.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            out.push_back('?');
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    return out;
}
