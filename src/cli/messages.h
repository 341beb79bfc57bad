/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstdint>
#include <string>

// The forms every command prints in.

// The usage problem on standard error in one line, then where the help
// is; exit status 2.
int UsageError(const std::string& message);

// One line on standard error naming the file, the reason and the code, as
// "rqvplay: FILE: reason (0x23)"; answers the exit status 1. The reason is
// the library's text for the code (rqv_error_string), or `text`; a file
// that could not be read gets the system's words after it.
int Fail(const char* path, int code);
int Fail(const char* path, int code, const char* text);
// A failure of the library on `song`: more work than the budget allows
// (RQV_ERROR_TOO_LONG) and a timebase the stream refuses (RQV_ERROR_DEVICE)
// in the library's words after the path, else as
// Fail.
struct rqv_song;
int FailOnLibrary(const char* path, int code, const rqv_song* song);
// The same with the library's message as it was read after the failing call.
int FailOnLibrary(const char* path, int code, const std::string& why);

// One line on standard error in the system's words, as "rqvplay: OUT.mid:
// No space left on device"; answers the exit status 1.
int FailSystem(const std::string& what, int error);

// Flushes standard output once the command is done: a write that failed
// (a full disk; a closed pipe, where SIGPIPE has not ended the process
// already) turns a status of 0 into 1, with a message.
int FinishStandardOutput(int status);
// Writes `text` to standard output; false when the write fails, its
// reason kept for FinishStandardOutput.
bool WriteStandardOutput(const std::string& text);
// The same with the reason in the words of whatever failed, which name
// their subject ("audio output alsa: ...", "FONT.sf2: ..."): one line
// "rqvplay: REASON (0x31)", exit status 1.
int FailBecause(const std::string& reason, int code);

// The six lines of --info: the catalogue's names (null when it has none),
// the timebase and TOTALTIME.
void PrintInfo(const char* path, const char* game, const char* title, const char* type, std::uint32_t timebase,
               std::uint32_t totalMs);
