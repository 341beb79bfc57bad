#pragma once

#include "result_code.h"

// The forms every command prints in.

// One line on standard error naming the file, the reason and the code, as
// "rqvplay: FILE: reason (0x23)"; answers the exit status 1.
int Fail(const char* path, ResultCode code);

// The six lines of --info for the loaded song.
void PrintInfo(const char* path);
