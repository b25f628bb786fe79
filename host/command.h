#pragma once
// Running a DOS command line on a host: the command interpreter named by
// COMSPEC, or the bundled one, started with "/C" and the line, and waited for.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/failure.h"

namespace kestra {

// The value of the first entry of the environment that begins exactly with
// name and "=" (case matters, as in the DOS environment); nullptr when none does.
const char* environmentValue(char* const* environment, std::string_view name);

// The value of the first entry that begins exactly "COMSPEC=" (case
// matters, as in the DOS environment); nullopt when there is none.
std::optional<std::string> comspecFrom(char* const* environment);

// The host's stand-in for \COMMAND.COM: kestra-shell where the install puts
// it (libexec/kestra beside the bin folder of the running executable), else
// in the executable's own folder (argv0's folder when the executable cannot
// be found); empty when neither tells, never a bare name, which the start of a
// program would look for in the current folder.
std::string bundledInterpreter(const char* argv0);

// The child's environment: this one without any entry of the DOS clock, of
// the folder's flush or of a run's listing, then the DOS clock's offset, the
// word that the caller flushes the archive's folder, and the descriptor of
// the run's listing when there is one (listingFd >= 0).
std::vector<std::string> childEnvironment(char* const* environment, std::int64_t clockOffset, int listingFd = -1);

// True when the signal (SIGINT, SIGQUIT or SIGPIPE) was ignored as the process started: it then stays
// ignored in the tool and in every command it starts, by either way.
bool ignoredAtStart(int signalNumber) noexcept;

// Starts program with the arguments "/C" and commandText (host text) and
// the environment, the keyboard and screen as its standard input and
// output, waits for it to end and returns its wait status. A program that
// cannot start fails with 7 for want of memory, else 5. While it runs it is
// the command that endRunningCommand reaches; once it has started, the
// current folder's flush is owed. errorFd is its standard error; with
// interruptIgnored it starts with Ctrl-C (SIGINT) ignored, so that only the
// tool hears it, and it is the tool's own work, which passOnEndingSignal
// leaves to finish. Ctrl-C and the quit key ignored at the start stay so.
int runInterpreter(const std::string& program, const std::string& commandText,
                   const std::vector<std::string>& environment, int inputFd = 0, int outputFd = 1, int errorFd = 2,
                   bool interruptIgnored = false);

// The most commands startSideCommand keeps running at once.
inline constexpr int maxSideCommands = 64;

// Starts a command as runInterpreter does (Ctrl-C in its default form unless ignored at the start), without
// waiting for it to end; an interpreter that cannot start fails as runInterpreter's does. Until
// reapSideCommand it is one of the commands endRunningCommand reaches. More than maxSideCommands at once
// fail with 5. With folderFd >= 0 it starts in that folder, entered by the descriptor, whatever the current
// folder is then.
pid_t startSideCommand(const std::string& program, const std::string& commandText,
                       const std::vector<std::string>& environment, int inputFd, int outputFd, int errorFd,
                       int folderFd = -1);

// Starts program itself, not through the interpreter, as startSideCommand starts a command: arguments is its
// whole argument vector, the first its own name; each descriptor of inherited (close-on-exec here) is open in
// it under its own number; folderFd as for startSideCommand.
pid_t startSideProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, int inputFd, int outputFd, int errorFd,
                       const std::vector<int>& inherited, int folderFd = -1);

// Notes, as startSideProgram notes its own start, a command that start has another process begin as this
// one's child; ending signals are held meanwhile, so that their handler never misses it. start returns its
// number, or -1 when it began none, and that is returned; what start throws is passed on.
pid_t startSideCommandBy(const std::function<pid_t()>& start);

// The failure of a start of program that failed with the system's error number error, as every start reports it.
Failure startFailure(const std::string& program, int error);

// Starts a helper of the tool's own as startSideProgram starts a program, in the current folder, with the
// tool's standard descriptors; it is none of the commands the ending signals reach. The caller waits for it.
pid_t startHelperProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, const std::vector<int>& inherited);

// Waits for a command startSideCommand started and returns its wait status; its folder's flush is owed.
int reapSideCommand(pid_t child);

// The exit status a wait status stands for, as a shell gives it: 128 plus
// the signal's number for a program a signal ended.
int exitStatusOf(int waitStatus);

// For the handler of a signal that ends the tool (async-signal-safe): a
// SIGTERM or SIGHUP is passed on to the command running now, and that
// command is waited for, so that nothing it prints comes after the tool
// has ended. Other signals, or no command running, do nothing.
void endRunningCommand(int signalNumber) noexcept;

// For the handler of a signal that stops the run (async-signal-safe): a
// SIGTERM or SIGHUP is passed on to the archiver commands running now, and
// to every one started after it, without waiting for them; the listing
// command is left to finish. Other signals do nothing.
void passOnEndingSignal(int signalNumber) noexcept;

// Flushes the current folder when a command has run since its last flush,
// so that the renames of the archives' edits are on the disk. The commands
// leave that flush to this caller; it is a best effort, as theirs was, and
// its failure is ignored. Async-signal-safe.
void flushFolderIfCommandRan() noexcept;

// Flushes the folder of the descriptor, where commands renamed files while it may not be the current one;
// a best effort as flushFolderIfCommandRan's, counted with its flushes. Async-signal-safe.
void flushFolderAt(int folderFd) noexcept;

// The folder flushes done by this process so far (for tests).
int folderFlushCount() noexcept;

} // namespace kestra
