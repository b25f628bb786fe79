#pragma once
// The process's terminal: its mode as found, the raw mode the keyboard
// needs, the normal mode a child program runs in, and the one restore that
// every way out of the process goes through, signals included.

#include <optional>
#include <string_view>

namespace kestra::terminal {

// Saves the mode of inputFd and switches it to raw mode (no echo, no line
// editing, Ctrl-C and the quit key as bytes); false when it is no terminal.
bool enterRawMode(int inputFd);
// Raw mode again after a child program has run.
void resumeRawMode();
// The mode as found, with echo off, for a child program: its signals work.
void enterChildMode();
// The byte of the terminal's quit key as found (Ctrl-\ unless changed).
unsigned char quitByte();
// The byte the terminal sends for its interrupt key (Ctrl-C unless set otherwise).
unsigned char interruptByte();
// The byte of the terminal's suspend key as found (Ctrl-Z unless changed);
// nullopt when it has none or there is no terminal.
std::optional<unsigned char> suspendByte();
// Stops the process as the suspend key does under job control: the
// terminal is given back, and after the continue takeResumed tells. Does
// nothing when stops are not handled (ignored at start, or no handlers).
void suspend();
// From now on the restore also writes bytes to outputFd that undo the
// screen set-up (scroll region, attributes, autowrap, hidden cursor).
void noteScreenSetUp(int outputFd);
// Shows title (UTF-8, no control characters) as the terminal's window title
// on outputFd; the first call pushes the title found on the terminal's title
// stack, for the restore to pop. After a stop and continue it is shown again.
void showTitle(int outputFd, std::string_view title);
// True once after the process was stopped and continued: the screen is to be shown again.
bool takeResumed();
// Puts the terminal back as it was found, its title included;
// async-signal-safe, and a second call does nothing.
void restore() noexcept;
// What a signal that ends the process does before the terminal is given
// back: called once, with the signal's number; it must be async-signal-safe.
using BeforeSignalEnd = void (*)(int signalNumber) noexcept;
// Makes the signals that end the process call beforeEnd (when given),
// restore the terminal and then take their default action; signals ignored
// at start stay ignored. A second SIGTERM or SIGHUP while the first is
// still in beforeEnd ends the process at once, the terminal restored.
void installSignalHandlers(BeforeSignalEnd beforeEnd = nullptr);
// From now on the first SIGTERM or SIGHUP does not end the process: it is
// noted (endingSignal tells it) and onNoted is called with it, for the run
// to stop as it would at the user's interrupt and then end by it
// (endByNotedSignal). A second one ends the process at once, as before.
// Signals ignored at start stay ignored; without installSignalHandlers this
// does nothing. onNoted must be async-signal-safe.
void deferEndingSignals(BeforeSignalEnd onNoted);
// The SIGTERM or SIGHUP noted since deferEndingSignals; 0 while none came.
int endingSignal();
// Ends the process by the noted signal, the terminal restored first, as the
// signal would have ended it; returns at once when none was noted.
void endByNotedSignal();
// The bytes the restore writes to the screen.
const char* restoreSequence();
// The bytes the restore writes to give a title back.
std::string_view popTitleSequence();

} // namespace kestra::terminal
