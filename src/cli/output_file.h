/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>

// A file a command writes, made so that nothing is lost on the way:
//
//   - never the song or the sound font it reads (the same file by device
//     and inode, however it is named: "./x.rqv", a symbolic or a hard link);
//   - never a file that exists, unless --force;
//   - written as a new file in the folder of the one it becomes (the mode
//     the umask gives), named once complete, so that a failed or
//     interrupted write leaves the old file or none, never half of one,
//     and two writers of one name never mix. Where the file system allows
//     it the new file has no name until then (O_TMPFILE), so that even a
//     kill -9 or a power cut leaves nothing; elsewhere it is a hidden file
//     beside the target, locked while written, and the hidden files of a
//     run that was killed are removed by the next one into that folder;
//   - a symbolic link is followed: the file it leads to is what is
//     replaced, and the link stays (unless followLinks is false: then
//     the link itself is replaced, and nothing outside its folder);
//   - what is no regular file (a device, a FIFO) is written in place.
//
// Use:
//
//   OutputFile out;
//   if (int failed = BeginOutputFile(outPath, {{songPath, "the song"}}, options.force, &out)) return failed;
//   ... WriteOutput(&out, bytes, size) ...    or fwrite/fileno on out.stream
//   if (something failed) { DiscardOutputFile(&out); return ...; }
//   return CommitOutputFile(&out);
//
// Until the file is committed or discarded, SIGINT, SIGTERM and SIGHUP
// (where not ignored) take the new file away and end the process as they
// would have. Up to MAX_OPEN_OUTPUT_FILES may be open at once, on any
// threads; each OutputFile is used by one thread at a time.

// A file the command reads, and what a refusal calls it ("the song").
inline constexpr int MAX_OPEN_OUTPUT_FILES = 256;

struct InputFile {
    std::string path;
    const char* what;
};

struct OutputFile {
    std::string path;       // as given: what messages call it
    std::string finalPath;  // where it lands: path, or where its links lead
    std::string tempPath;   // the hidden file being written; empty when unnamed or written in place
    bool unnamed = false;   // written into a file with no name yet
    std::FILE* stream = nullptr;
    bool force = false;
    int error = 0;  // the first failed write's errno (-1: one without)
    // Set before BeginOutputFile: the code a failure's message ends with,
    // as "(0x13)" (the render's messages have one); 0 for none.
    int code = 0;
    // Set before BeginOutputFile: the writer opens the file again by its
    // name while writing it (so it gets a hidden name, not an unnamed file).
    bool reopened = false;
    // Set before BeginOutputFile: false to replace a symbolic link itself.
    bool followLinks = true;
    int guardSlot = -1;  // where the signal handler finds tempPath
};

// The name the new file can be opened by while it is written: the hidden
// file, the unnamed file's entry in /proc, or the target written in place.
std::string OutputWritePath(const OutputFile& out);

// Set to 1, the new files always get a hidden name (as on a file system
// without unnamed files), so that the hidden-name path can be tried.
inline constexpr const char* NAMED_TEMP_FILES_ENV = "RQVPLAY_NAMED_TEMP_FILES";

// Whether `path` may be written over the files in `inputs` (those that
// exist): 0, or the exit status after one line on standard error saying
// why not. Nothing is made.
int CheckOutputTarget(const std::string& path, std::span<const InputFile> inputs, bool force, int code = 0);
int CheckOutputTarget(const std::string& path, std::initializer_list<InputFile> inputs, bool force, int code = 0);

// CheckOutputTarget, then the new file open for writing in `out`: 0, or
// the exit status after saying why (nothing is left then).
int BeginOutputFile(const std::string& path, std::span<const InputFile> inputs, bool force, OutputFile* out);
int BeginOutputFile(const std::string& path, std::initializer_list<InputFile> inputs, bool force, OutputFile* out);

// Writes to out->stream; false once any write has failed, the first
// failure kept for CommitOutputFile's message.
bool WriteOutput(OutputFile* out, const void* data, std::size_t size);

// Flushes, syncs and closes the file and puts it in place: 0, or the exit
// status after saying why (nothing is left then). Fails when any write
// has, or when a file of that name came in the meantime and --force is
// not given.
int CommitOutputFile(OutputFile* out);

// After a failure: closes and takes away the new file (a device written
// in place stays).
void DiscardOutputFile(OutputFile* out);
