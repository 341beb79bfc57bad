#pragma once

#include <string>

// The terminal of live play: keys read one at a time without echo, one
// status line redrawn in place, and the terminal as it was on every way
// out: a normal end, SIGINT, SIGTERM, SIGHUP, and a crash.

// Catches SIGINT, SIGTERM and SIGHUP (they end the play cleanly; see
// StopSignal) and the signals of a crash. With `keys`, standard input is
// put into single-key mode when it is a terminal. Answers whether keys can
// be read.
bool TerminalBegin(bool keys);
// Puts the terminal back as TerminalBegin found it; again is harmless.
void TerminalEnd();

// The signal that asked the play to end, or 0.
int StopSignal();

// Whether standard output is a terminal: the status line is shown then.
bool StatusLineShown();
// Draws `text` over the status line, cut to the terminal's width.
void DrawStatusLine(const std::string& text);
// Ends the status line, so what follows begins on a line of its own.
void EndStatusLine();
