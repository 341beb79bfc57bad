// SPDX-License-Identifier: BSD-3-Clause
#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Set by the signal handlers, which may run on any of the process's
// threads: lock-free atomics, safe in a handler and free of races.
std::atomic<int> stopSignal{0};
// The stop signal to take (SIGTSTP, SIGTTIN, SIGTTOU) once the song holds; 0: none.
std::atomic<int> suspendRequested{0};
std::atomic<bool> resized{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
// Read by the signal handlers: the terminal's settings as found and as
// the keys want them, written before `restoreNeeded` says they are in
// force (release), read after it does (acquire).
struct termios saved {};
struct termios keyMode {};
std::atomic<bool> restoreNeeded{false};
std::atomic<bool> statusLineOpen{false};
// The terminal's width when the line was drawn, and the columns it took.
std::size_t drawnColumns = 0;
std::size_t drawnTerminalWidth = 0;

bool InForeground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

void RestoreTerminal() {
    if (restoreNeeded.exchange(false, std::memory_order_acq_rel)) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

void OnStop(int signal) { stopSignal.store(signal); }
void OnSuspend(int signal) { suspendRequested.store(signal); }
void OnResize(int) { resized.store(true); }

// Continued, after Ctrl+Z or a SIGSTOP from elsewhere: the shell has put
// the terminal back to its own settings. Only a foreground process may
// change them; one continued in the background gets its keys at `fg`,
// which continues it again.
void OnContinue(int) {
    // The interrupted code's errno stays as it was, whatever the calls
    // here leave in it (a hung-up terminal fails them).
    const int saved_errno = errno;
    if (restoreNeeded.load(std::memory_order_acquire) && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &keyMode);
    resized.store(true);
    errno = saved_errno;
}

// A crash, here or in an output's library, or SIGQUIT: the terminal is
// put back, and the signal then does what it would have done.
void OnCrash(int signal) {
    if (restoreNeeded.load(std::memory_order_acquire)) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (statusLineOpen.load()) {
        const char newline = '\n';
        (void)!write(STDOUT_FILENO, &newline, 1);
    }
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

void Catch(int signal, void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

std::size_t TerminalColumns() {
    struct winsize size {};
    return ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col : 80;
}

// East Asian wide characters take two columns: the ranges that hold them.
bool IsWide(char32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
           (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
           (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
}

// The character that starts at `text[i]` and how many bytes it takes.
char32_t DecodeAt(const std::string& text, std::size_t i, std::size_t* length) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > text.size()) n = 1;
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1Fu) : n == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    *length = n;
    return c;
}

std::size_t ColumnsOf(char32_t c) {
    if (c < 0x20 || c == 0x7F) return 0;
    if ((c >= 0x300 && c <= 0x36F) || c == 0x200B) return 0;  // combining marks
    return IsWide(c) ? 2 : 1;
}

// The longest start of `text` that fits `width` columns, never cutting a
// character in two.
std::string CutToWidth(const std::string& text, std::size_t width, std::size_t* columns) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t length = 1;
        const std::size_t w = ColumnsOf(DecodeAt(text, i, &length));
        if (used + w > width) break;
        used += w;
        i += length;
    }
    *columns = used;
    return text.substr(0, i);
}

}  // namespace

bool TerminalBegin(bool keys) {
    // No SA_RESTART: a stop signal wakes the play's wait at once.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) Catch(s, OnStop, 0);
    // Ctrl+Z, and a read or a change of the terminal's settings from the
    // background (which the kernel stops the process for): each pauses
    // the song before the process stops.
    for (int s : {SIGTSTP, SIGTTIN, SIGTTOU}) Catch(s, OnSuspend, 0);
    Catch(SIGWINCH, OnResize, 0);
    Catch(SIGCONT, OnContinue, SA_RESTART);
    for (int s : {SIGQUIT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) Catch(s, OnCrash, SA_RESETHAND);
    std::atexit(RestoreTerminal);
    // A player started in the background must not take the terminal: it
    // would be stopped for it.
    if (!keys || !isatty(STDIN_FILENO) || !InForeground()) return false;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    keyMode = saved;
    // Keys as they are typed, not echoed; Ctrl+C and Ctrl+Z still signal.
    // Ctrl+S is no flow control here: it would freeze the status line.
    keyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    keyMode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    keyMode.c_cc[VMIN] = 0;
    keyMode.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keyMode) != 0) return false;
    restoreNeeded.store(true, std::memory_order_release);
    return true;
}

void TerminalEnd() {
    EndStatusLine();
    RestoreTerminal();
}

int StopSignal() { return stopSignal.load(); }

void EndAsStopSignalDid() {
    const int signal = stopSignal.load();
    if (signal == 0) return;
    (void)std::fflush(nullptr);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

bool SuspendRequested() { return suspendRequested.load() != 0; }

bool InTheForeground() { return InForeground(); }

bool KeepKeyMode() {
    if (!restoreNeeded.load(std::memory_order_acquire) || !InForeground()) return false;
    // A shell's fg of a job running in the background sends no SIGCONT: the
    // terminal comes back with the shell's settings, found here.
    struct termios now {};
    if (tcgetattr(STDIN_FILENO, &now) != 0) return false;
    const auto wanted = static_cast<tcflag_t>(ICANON | ECHO);
    if ((now.c_lflag & wanted) == 0 && (now.c_iflag & IXON) == 0) return false;
    tcsetattr(STDIN_FILENO, TCSANOW, &keyMode);
    resized.store(true);
    return true;
}

void SuspendUntilContinued() {
    const int signal = suspendRequested.exchange(0);
    if (signal == 0) return;
    const bool foreground = InForeground();
    // Only a foreground process may write the line's end and the settings
    // back; from the background either would stop it again.
    if (foreground) EndStatusLine();
    const bool keys = restoreNeeded.load(std::memory_order_acquire);
    if (keys && foreground) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    // The stop itself is the signal's own, so the shell sees a stopped job
    // (and says why).
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    Catch(signal, OnSuspend, 0);
    if (keys && InForeground()) tcsetattr(STDIN_FILENO, TCSANOW, &keyMode);
    resized.store(true);
}

bool StatusLineShown() { return isatty(STDOUT_FILENO) != 0; }

std::size_t StatusLineWidth() { return TerminalColumns() - 1; }

std::size_t DisplayWidth(const std::string& text) {
    std::size_t columns = 0;
    CutToWidth(text, text.size() * 2, &columns);
    return columns;
}

bool StatusLineResized() { return resized.load(); }

void DrawStatusLine(const std::string& text) {
    if (!StatusLineShown()) return;
    resized.store(false);
    const std::size_t terminal = TerminalColumns();
    std::size_t columns = 0;
    const std::string line = CutToWidth(text, terminal - 1, &columns);
    std::string out;
    if (statusLineOpen.load() && terminal < drawnTerminalWidth && drawnColumns > terminal) {
        // Narrowed: the terminal has wrapped the old line onto more rows,
        // and the cursor stands on the last of them.
        const std::size_t rows = (drawnColumns + terminal - 1) / terminal;
        for (std::size_t r = 1; r < rows; ++r) out += "\x1b[A";
        out += "\r\x1b[J";
    } else {
        out += "\r";
    }
    // The text, and the rest of the line cleared.
    out += line + "\x1b[K";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    drawnColumns = columns;
    drawnTerminalWidth = terminal;
    statusLineOpen.store(true);
}

void EndStatusLine() {
    if (!statusLineOpen.exchange(false)) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
