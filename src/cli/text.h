/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <string>

// A name (a path, a reason with one in it) as it may be shown on a
// terminal: control characters, C0, DEL and C1, and bytes that are no
// UTF-8 become \xNN, so a name can neither move the cursor, set the title
// nor split a line. Everything else, backslashes too, stays as it is.
std::string ShownName(const std::string& name);
