// SPDX-License-Identifier: BSD-3-Clause
#include "result_code.h"
#include "app/app_state.h"
#include "ui/ui.h"

#include "resource_ids.h"

namespace {

// The string id of a code's text; 0 when it has none.
UINT MessageStringId(int code) {
    switch (code) {
        case RESULT_PLAYING: return IDS_PLAYING;
        case RESULT_FILE_NOT_FOUND: return IDS_FILE_NOT_FOUND;
        case RESULT_OUT_OF_MEMORY: return IDS_OUT_OF_MEMORY;
        case RESULT_FILE_ERROR: return IDS_FILE_ERROR;
        case RESULT_NOT_LOADED: return IDS_NOT_LOADED;
        case RESULT_NOT_RQV: return IDS_NOT_RQV;
        case RESULT_BAD_RQV: return IDS_BAD_RQV;
        case RESULT_DEVICE_BUSY: return IDS_DEVICE_BUSY;
        case RESULT_DEVICE_ERROR: return IDS_DEVICE_ERROR;
        // A menu command's help has the command's own id.
        case IDM_OPEN:
        case IDM_EXIT:
        case IDM_PLAY:
        case IDM_STOP:
        case IDM_MIDI_SETTING:
        case IDM_ABOUT: return static_cast<UINT>(code);
        default: return 0;
    }
}

}  // namespace

int LoadResultMessage(char* buffer, int code, int size) {
    UINT id = MessageStringId(code);
    if (id == 0) return 1;
    // Text too long for the buffer is cut to size - 1 bytes and still counts as loaded;
    // LoadStringA gives 0 only when it copied nothing.
    if (LoadStringA(static_cast<HINSTANCE>(appState.instance), id, buffer, size) == 0) return 2;
    return 0;
}
