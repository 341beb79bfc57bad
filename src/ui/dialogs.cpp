// SPDX-License-Identifier: BSD-3-Clause
#include "platform/midi_stream.h"
#include "app/app_state.h"
#include "ui/ui.h"

#include "resource_ids.h"

// Fills and answers the MIDI output chooser, and closes the version box. Opening the chooser
// stores its list's handle in deviceList, which filling, OK and closing all use, so they need
// WM_INITDIALOG to have come first. The choice goes from appState.outputDevice to the list's
// selection and, on OK alone, back again.
HWND deviceList = nullptr;

namespace {
constexpr char MIDI_MAPPER_NAME[] = "MIDI Mapper";
}  // namespace

int FillDeviceList() {
    std::uint32_t count = MidiOutputDeviceCount();
    if (count == 0) return 0;
    SendMessageA(deviceList, CB_RESETCONTENT, 0, 0);
    // Added before the devices, and the list must keep insertion order: a sorted one would break
    // the index arithmetic below.
    SendMessageA(deviceList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(MIDI_MAPPER_NAME));
    for (std::uint32_t id = 0; id < count; ++id) {
        // A device that cannot be asked shows an empty entry.
        char name[MIDI_DEVICE_NAME_SIZE] = {};
        MidiOutputDeviceName(id, name);
        SendMessageA(deviceList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name));
    }
    // The list shows the mapper first, so an index is a device id + 1. An
    // index past the end leaves nothing selected.
    WPARAM index = appState.outputDevice < -1 ? 0 : static_cast<WPARAM>(appState.outputDevice + 1);
    SendMessageA(deviceList, CB_SETCURSEL, index, 0);
    return 1;
}

int CloseMidiSettingDialog(HWND dialog) {
    SendMessageA(deviceList, CB_RESETCONTENT, 0, 0);
    EndDialog(dialog, 1);
    return 1;
}

INT_PTR CALLBACK MidiSettingDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    switch (message) {
        case WM_INITDIALOG:
            deviceList = GetDlgItem(dialog, IDC_DEVICE_LIST);
            FillDeviceList();
            return 1;  // the system focuses the first tab stop, the list
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IDOK: {
                    LRESULT selection = SendMessageA(deviceList, CB_GETCURSEL, 0, 0);
                    // Undoes FillDeviceList's offset: entry 0 stores -1, the mapper, and entry 3
                    // stores device 2. With nothing selected CB_GETCURSEL answers a negative
                    // value, and the old device stays.
                    if (selection >= 0) appState.outputDevice = static_cast<std::int32_t>(selection - 1);
                    appState.settingsDirty = 1;
                    CloseMidiSettingDialog(dialog);
                    break;
                }
                case IDCANCEL: CloseMidiSettingDialog(dialog); break;
                default: break;
            }
            return 0;
        case WM_SYSCOMMAND:
            if (wParam == SC_CLOSE) CloseMidiSettingDialog(dialog);
            return 0;
        default: return 0;
    }
}

INT_PTR CALLBACK VersionDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    (void)lParam;
    if ((message == WM_COMMAND && LOWORD(wParam) == IDOK) || (message == WM_SYSCOMMAND && wParam == SC_CLOSE)) {
        EndDialog(dialog, 1);
    }
    // For WM_INITDIALOG, 0 also tells the system not to set the focus itself.
    return 0;
}
