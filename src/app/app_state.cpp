// SPDX-License-Identifier: BSD-3-Clause
#include "app/app_state.h"

#include "platform/heap.h"

// Holds the program's one settings record, and takes and gives back its three path buffers as a
// set, so that start-up has a single result to test.
AppState appState{};

namespace {
char* TakePathBuffer() { return static_cast<char*>(AllocateZeroed(APP_PATH_SIZE)); }
}  // namespace

// A failure at any step releases the buffers already taken and nulls their pointers. On success
// the paths are empty strings and the device is -1. `instance` is left alone, because
// RunApplication sets it before this call.
std::int32_t AppStateInit() {
    appState.lastPath = TakePathBuffer();
    if (!appState.lastPath) return 1;
    appState.openFileName = TakePathBuffer();
    if (!appState.openFileName) {
        ReleaseBlock(appState.lastPath);
        appState.lastPath = nullptr;
        return 1;
    }
    appState.iniPath = TakePathBuffer();
    if (!appState.iniPath) {
        ReleaseBlock(appState.openFileName);
        appState.openFileName = nullptr;
        ReleaseBlock(appState.lastPath);
        appState.lastPath = nullptr;
        return 1;
    }
    appState.lastPath[0] = '\0';
    appState.openFileName[0] = '\0';
    appState.iniPath[0] = '\0';
    appState.outputDevice = -1;
    appState.settingsDirty = 0;
    appState.windowX = 0;
    appState.windowY = 0;
    return 0;
}

std::int32_t AppStateRelease() {
    ReleaseBlock(appState.iniPath);
    appState.iniPath = nullptr;
    ReleaseBlock(appState.openFileName);
    appState.openFileName = nullptr;
    ReleaseBlock(appState.lastPath);
    appState.lastPath = nullptr;
    return 0;
}
