// SPDX-License-Identifier: BSD-3-Clause
#include "fuzz_support.h"

#include "playback/player.h"
#include "song/song.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

// Passes raw bytes to LoadSong through an in-memory file, and separately works out from the same
// bytes which result the loader should give. A failed FUZZ_CHECK prints its condition and place,
// then aborts. The descriptor and path are made once and reused, so loads must not overlap.
void FuzzFailure(const char* what, const char* file, int line) {
    static_cast<void>(std::fprintf(stderr, "%s:%d: broken: %s\n", file, line, what));
    std::abort();
}

ResultCode LoadSongFromBytes(const std::uint8_t* data, std::size_t size) {
    static int fd = -1;
    static std::string path;
    if (fd < 0) {
        fd = memfd_create("song.rqv", 0);
        FUZZ_CHECK(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    // Emptied first, or the tail of a longer earlier input would follow a shorter one.
    FUZZ_CHECK(ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
        ssize_t put = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        FUZZ_CHECK(put > 0);
        done += static_cast<std::size_t>(put);
    }
    return LoadSong(path.c_str());
}

namespace {
std::uint64_t Le32(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8 |
           static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}
}  // namespace

// In 64 bits, where nothing wraps: a header, the body length, and blocks
// that end exactly at the end of the file.
ResultCode ExpectedLoadResult(const std::uint8_t* data, std::size_t size) {
    if (size < 20 || std::memcmp(data, "WRQV", 4) != 0) return RESULT_NOT_RQV;
    // At least 20 bytes are certain here, so the subtraction cannot wrap.
    if (Le32(data + 12) != size - 20) return RESULT_BAD_RQV;
    const std::uint64_t count = Le32(data + 16);
    std::uint64_t position = 20;
    for (std::uint64_t i = 0; i < count; ++i) {
        if (position + 16 > size) return RESULT_BAD_RQV;
        // From position 20, a length of 5 leads to 41; the check above keeps the length field
        // inside the data.
        position += 16 + Le32(data + position + 12);
        if (position > size) return RESULT_BAD_RQV;
    }
    return position == size ? RESULT_OK : RESULT_BAD_RQV;
}
