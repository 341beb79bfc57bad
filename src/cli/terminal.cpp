#include "cli/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

volatile std::sig_atomic_t stopSignal = 0;
// Read by the crash handler: a copy of the terminal's settings and whether
// they are to be put back.
struct termios saved {};
volatile std::sig_atomic_t restoreNeeded = 0;
std::atomic<bool> statusLineOpen{false};

void RestoreTerminal() {
    if (restoreNeeded) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        restoreNeeded = 0;
    }
}

void OnStop(int signal) { stopSignal = signal; }

// A crash, here or in an output's library: the terminal is put back, and
// the signal then does what it would have done.
void OnCrash(int signal) {
    if (restoreNeeded) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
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

}  // namespace

bool TerminalBegin(bool keys) {
    // No SA_RESTART: a stop signal wakes the play's wait at once.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) Catch(s, OnStop, 0);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) Catch(s, OnCrash, SA_RESETHAND);
    std::atexit(RestoreTerminal);
    // A player started in the background must not take the terminal: it
    // would be stopped for it.
    if (!keys || !isatty(STDIN_FILENO) || tcgetpgrp(STDIN_FILENO) != getpgrp()) return false;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return false;
    struct termios raw = saved;
    // Keys as they are typed, not echoed; Ctrl+C still interrupts.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return false;
    restoreNeeded = 1;
    return true;
}

void TerminalEnd() {
    EndStatusLine();
    RestoreTerminal();
}

int StopSignal() { return stopSignal; }

bool StatusLineShown() { return isatty(STDOUT_FILENO) != 0; }

void DrawStatusLine(const std::string& text) {
    if (!StatusLineShown()) return;
    struct winsize size {};
    std::size_t width = ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 ? size.ws_col - 1 : 79;
    std::string line = text.size() > width ? text.substr(0, width) : text;
    // Back to the line's start, the text, the rest of the line cleared.
    std::printf("\r%s\x1b[K", line.c_str());
    std::fflush(stdout);
    statusLineOpen.store(true);
}

void EndStatusLine() {
    if (!statusLineOpen.exchange(false)) return;
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
