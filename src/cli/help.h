/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <string>

// The help: every form and option, built from the tables the parser
// checks against, so the two cannot disagree. The man page is made from it.
std::string UsageText();
// The keys of live play, a line or two each: the help's Keys section, and
// what the h key shows.
std::string KeysText();
