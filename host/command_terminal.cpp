/*
 * Swaps the process's SIGINT and SIGQUIT actions while a command has the terminal, and puts the
 * saved ones back afterwards. The handler only sets a process-wide flag, which interruptNoted
 * reads and each new CommandHasTerminal clears.
 */
#include "host/command_terminal.h"

#include <csignal>

#include "host/command.h"
#include "host/terminal.h"

namespace kestra {
namespace {

volatile std::sig_atomic_t noted = 0;

void noteInterrupt(int) { noted = 1; }

struct sigaction handlerOf(void (*handler)(int)) {
    // The flags stay zero: without SA_RESTART, a blocking call such as read can fail with EINTR
    // when Ctrl-C is noted.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    return action;
}

} // namespace

CommandHasTerminal::CommandHasTerminal(bool keyboardIsTerminal, bool noteInterrupt)
    : keyboardIsTerminal_(keyboardIsTerminal) {
    // Ignored at the tool's start, Ctrl-C is ignored by the tool and the child alike; the quit key is the
    // child's alone.
    const struct sigaction ignore = handlerOf(SIG_IGN), noting = handlerOf(kestra::noteInterrupt);
    // Cleared before the handler is installed, so that a Ctrl-C arriving straight after it is
    // kept.
    noted = 0;
    sigaction(SIGINT, noteInterrupt && !ignoredAtStart(SIGINT) ? &noting : &ignore, &savedInterrupt_);
    sigaction(SIGQUIT, &ignore, &savedQuit_);
    if (keyboardIsTerminal_) terminal::enterChildMode();
}

CommandHasTerminal::~CommandHasTerminal() {
    if (keyboardIsTerminal_) terminal::resumeRawMode();
    sigaction(SIGINT, &savedInterrupt_, nullptr);
    sigaction(SIGQUIT, &savedQuit_, nullptr);
}

void noteInterruptsFromNow() {
    struct sigaction old {};
    // A null new action only queries the present one. The flag is not cleared here, so an
    // interrupt noted earlier still counts.
    if (ignoredAtStart(SIGINT) || sigaction(SIGINT, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;
    const struct sigaction noting = handlerOf(noteInterrupt);
    sigaction(SIGINT, &noting, nullptr);
}

bool interruptNoted() noexcept { return noted != 0; }

} // namespace kestra
