#pragma once

#include <string>

// The help: every form and option, built from the tables the parser
// checks against, so the two cannot disagree. The man page is made from it.
std::string UsageText();
