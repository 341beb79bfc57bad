#pragma once

#include "result_code.h"

// The reason each result code stands for, in the words every front end
// prints ("the file does not exist"); "failed" for any other number.
const char* ResultCodeText(ResultCode code);
