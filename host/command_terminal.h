#pragma once
// The terminal and the user's interrupt while a command has them: the one way the tool lends the terminal
// to what a command prints, and notes Ctrl-C meanwhile.

#include <csignal>

namespace kestra {

// While it lives: SIGINT noted by the tool (noteInterrupt; ignored otherwise, and where it was ignored at the
// start), SIGQUIT ignored, then the terminal in the child's mode where the keyboard is one (Ctrl-C is then a
// signal to every command running). On its end the terminal is raw again first, so that a Ctrl-C from then
// on is a key, never a signal that could end the tool halfway through the stop of its batch; then the
// handlers are put back.
class CommandHasTerminal {
public:
    CommandHasTerminal(bool keyboardIsTerminal, bool noteInterrupt);
    ~CommandHasTerminal();
    CommandHasTerminal(const CommandHasTerminal&) = delete;
    CommandHasTerminal& operator=(const CommandHasTerminal&) = delete;

private:
    bool keyboardIsTerminal_;
    struct sigaction savedInterrupt_ {};
    struct sigaction savedQuit_ {};
};

// From now on, for the rest of the process, SIGINT is noted as above, unless it is ignored.
void noteInterruptsFromNow();

// The user's interrupt was noted since a CommandHasTerminal was made last (or, after
// noteInterruptsFromNow, at any time).
bool interruptNoted() noexcept;

} // namespace kestra
