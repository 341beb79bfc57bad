/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

// Ids shared by the resource script and the code.

// Main window controls.
#define IDC_FILENAME_GROUP 0x1001
#define IDC_FILE_LABEL 0x1002
#define IDC_OPEN_BUTTON 0x1003
#define IDC_PLAY_BUTTON 0x1004
#define IDC_STOP_BUTTON 0x1005
#define IDC_EXIT_BUTTON 0x1006
#define IDC_STATUS_GROUP 0x1007
#define IDC_GAME_LABEL 0x1009
#define IDC_TITLE_LABEL 0x100A
#define IDC_TYPE_LABEL 0x100B
#define IDC_TIMEBASE_LABEL 0x100C
#define IDC_TIME_LABEL 0x100D
#define IDC_TOTALTIME_LABEL 0x100E
#define IDC_STATUS_BAR 0x1040
#define IDC_SEPARATOR 0x10FF

// MIDI setting dialog.
#define IDC_DEVICE_LABEL 0x1002
#define IDC_DEVICE_LIST 0x1101
#define IDC_UNUSED 0xFFFF

// About dialog.
#define IDC_VERSION_TEXT 0x1201

// Menu commands; each is also the id of its help string.
#define IDM_OPEN 0x2001
#define IDM_EXIT 0x2002
#define IDM_PLAY 0x2101
#define IDM_STOP 0x2102
#define IDM_MIDI_SETTING 0x2201
#define IDM_ABOUT 0x2301

// Every menu command id has this bit; the menu help relies on it.
#define IDM_COMMAND_BIT 0x2000

// Result-message strings.
#define IDS_PLAYING 0x4001
#define IDS_FILE_NOT_FOUND 0x4011
#define IDS_OUT_OF_MEMORY 0x4012
#define IDS_FILE_ERROR 0x4013
#define IDS_NOT_LOADED 0x4021
#define IDS_NOT_RQV 0x4022
#define IDS_BAD_RQV 0x4023
#define IDS_DEVICE_BUSY 0x4031
#define IDS_DEVICE_ERROR 0x4032

#ifndef RC_INVOKED
// Resource names.
inline constexpr const char* MAIN_DIALOG_NAME = "MainDialog";
inline constexpr const char* MAIN_MENU_NAME = "MainMenu";
inline constexpr const char* MAIN_ACCEL_NAME = "MainAccel";
inline constexpr const char* MIDI_SETTING_DIALOG_NAME = "MidiSettingDialog";
inline constexpr const char* VERSION_DIALOG_NAME = "VersionDialog";
#endif
