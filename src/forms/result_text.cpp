// SPDX-License-Identifier: BSD-3-Clause
#include "forms/result_text.h"

// Puts result codes and a refused timebase into short phrases; the code texts are literals that
// nobody frees, the refusal a string built anew.
const char* ResultCodeText(ResultCode code) {
    switch (code) {
        case RESULT_FILE_NOT_FOUND: return "the file does not exist";
        case RESULT_OUT_OF_MEMORY: return "not enough memory";
        case RESULT_FILE_ERROR: return "the file could not be opened or read";
        case RESULT_NOT_LOADED: return "no song is loaded";
        case RESULT_NOT_RQV: return "not an RQV file";
        case RESULT_BAD_RQV: return "invalid RQV file: its sizes or blocks do not agree";
        case RESULT_DEVICE_BUSY: return "the output could not be opened";
        case RESULT_DEVICE_ERROR: return "MIDI device error";
        // A code without a case above ends here, so the result is never null.
        default: return "failed";
    }
}

// Does not test the timebase: StreamTakesTimebase is the test.
std::string StreamRefusalText(std::uint32_t timebase) {
    return "the MIDI stream refuses the song's timebase of " + std::to_string(timebase);
}
