/* SPDX-License-Identifier: BSD-3-Clause */
#pragma once

#include <cstddef>
#include <string>

// The terminal of live play: keys read one at a time without echo, one
// status line redrawn in place, and the terminal as it was on every way
// out: a normal end, SIGINT, SIGTERM, SIGHUP, SIGQUIT, a crash, and while
// the player is suspended (Ctrl+Z).

// Catches SIGINT, SIGTERM and SIGHUP (they end the play cleanly; see
// StopSignal), SIGTSTP, SIGTTIN and SIGTTOU (see SuspendRequested), SIGWINCH, and SIGQUIT and
// the signals of a crash. With `keys`, standard input is put into
// single-key mode when it is a terminal. Answers whether keys can be read.
bool TerminalBegin(bool keys);
// Puts the terminal back as TerminalBegin found it; again is harmless.
void TerminalEnd();

// The signal that asked the play to end, or 0.
int StopSignal();
// Once everything is put back: ends the process as killed by the signal
// that stopped the play, as a shell's loop expects of a program Ctrl+C
// ended; returns when none did.
void EndAsStopSignalDid();

// Ctrl+Z (SIGTSTP), or the terminal touched from the background (SIGTTIN,
// SIGTTOU), has asked the player to stop for now.
bool SuspendRequested();
// Suspends the process as that signal would, with the terminal as it was
// before the player began and the status line ended; once continued
// (fg, or bg), the terminal is set up for keys again if the player is in
// the foreground, and this returns.
void SuspendUntilContinued();
// Whether the player's process group has the terminal: in the background
// (bg, or started with &) it neither reads keys nor draws.
bool InTheForeground();
// In the foreground, the terminal set up for keys again if something (a
// shell's fg) has put its own settings back; true when it had.
bool KeepKeyMode();

// Whether standard output is a terminal: the status line is shown then.
bool StatusLineShown();
// The status line's room: the terminal's width less one column.
std::size_t StatusLineWidth();
// How many columns `text` (UTF-8) takes on a terminal.
std::size_t DisplayWidth(const std::string& text);
// Draws `text` over the status line, cut to its room. A terminal that
// has narrowed since has wrapped the old line onto more rows: they are
// cleared first.
void DrawStatusLine(const std::string& text);
// Whether the terminal's size has changed since the last draw.
bool StatusLineResized();
// Ends the status line, so what follows begins on a line of its own.
void EndStatusLine();
