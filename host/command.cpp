#include "host/command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dos/dos_clock.h"
#include "dos/error_numbers.h"
#include "dos/folder_flush.h"
#include "dos/posix_io.h"
#include "dos/printable.h"
#include "dos/run_listing.h"
#include "platform/failure.h"

namespace kestra {
namespace {

// The command running now, for the handler of a signal that ends the tool;
// 0 when none.
static_assert(sizeof(pid_t) <= sizeof(std::sig_atomic_t));
volatile std::sig_atomic_t runningCommand = 0;
// The commands started to run side by side, for the same handler; 0 in a free slot.
volatile std::sig_atomic_t sideCommands[maxSideCommands] = {};
// A command has run since the current folder was last flushed. The current
// folder is the process's, and so is this.
volatile std::sig_atomic_t folderFlushOwed = 0;
volatile std::sig_atomic_t folderFlushes = 0;
// The running command is the tool's own work (the listing), which an ending signal passed on leaves to finish.
volatile std::sig_atomic_t runningCommandIsTools = 0;
// The ending signal passed on to the commands, for those started after it too; 0 while none.
volatile std::sig_atomic_t passedOnSignal = 0;

// The signals the tool handles or ignores for itself that its commands get in their default form.
constexpr int resetForCommands[] = {SIGINT, SIGQUIT, SIGPIPE};

// Those of them that were ignored when the process started, as a job in the background of a
// non-interactive shell has Ctrl-C and the quit key: they stay ignored in every command. Taken before
// main, before the tool has changed any of them.
const sigset_t ignoredAtStartSet = [] {
    sigset_t set;
    sigemptyset(&set);
    for (int signalNumber : resetForCommands) {
        struct sigaction found {};
        if (sigaction(signalNumber, nullptr, &found) == 0 && !(found.sa_flags & SA_SIGINFO) &&
            found.sa_handler == SIG_IGN)
            sigaddset(&set, signalNumber);
    }
    return set;
}();

// SIGTERM and SIGHUP held back while the running command is noted or
// forgotten: the handler then never misses a command just started, and
// never signals a process number that has been given back to the system.
class EndingSignalsHeld {
public:
    EndingSignalsHeld() {
        sigset_t ending;
        sigemptyset(&ending);
        sigaddset(&ending, SIGTERM);
        sigaddset(&ending, SIGHUP);
        sigprocmask(SIG_BLOCK, &ending, &saved_);
    }
    ~EndingSignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    EndingSignalsHeld(const EndingSignalsHeld&) = delete;
    EndingSignalsHeld& operator=(const EndingSignalsHeld&) = delete;

private:
    sigset_t saved_;
};

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

bool ignoredAtStart(int signalNumber) noexcept { return sigismember(&ignoredAtStartSet, signalNumber) == 1; }

const char* environmentValue(char* const* environment, std::string_view name) {
    if (environment == nullptr) return nullptr;
    // getenv would do, but the lookup must match the DOS rule exactly:
    // the first entry, its name in capitals.
    for (char* const* entry = environment; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        if (text.size() > name.size() && text.substr(0, name.size()) == name && text[name.size()] == '=')
            return *entry + name.size() + 1;
    }
    return nullptr;
}

std::optional<std::string> comspecFrom(char* const* environment) {
    const char* value = environmentValue(environment, "COMSPEC");
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string bundledInterpreter(const char* argv0) {
    std::string folder = ownExecutableFolder();
    if (folder.empty() && argv0 != nullptr && std::strchr(argv0, '/') != nullptr) folder = folderOf(argv0);
    // A bare name would be started from the current folder, the archives'
    // folder, where anyone who may write to it could have put one.
    if (folder.empty()) return {};
    // Installed, the companions have a folder of their own off the users'
    // PATH, where a generic name like pkzip shadows nothing; in the build
    // tree they stand beside kestra.
    std::string installed = folder + "/" KESTRA_COMPANIONS_FROM_BINARY "/kestra-shell";
    if (isExecutableFile(installed)) return installed;
    return folder + "/kestra-shell";
}

std::vector<std::string> childEnvironment(char* const* environment, std::int64_t clockOffset, int listingFd) {
    std::vector<std::string> entries;
    const std::string clockPrefix = std::string(dosClockVariable) + "=";
    const std::string flushPrefix = std::string(folderFlushVariable) + "=";
    const std::string listingPrefix = std::string(runListingVariable) + "=";
    auto isHandedDown = [&](const char* entry) {
        for (const std::string* prefix : {&clockPrefix, &flushPrefix, &listingPrefix})
            if (std::strncmp(entry, prefix->c_str(), prefix->size()) == 0) return true;
        return false;
    };
    if (environment != nullptr)
        for (char* const* entry = environment; *entry != nullptr; ++entry)
            if (!isHandedDown(*entry)) entries.emplace_back(*entry);
    entries.push_back(dosClockAssignment(clockOffset));
    // The archiver then leaves its folder's flush after each edit to the
    // host, which flushes once after all the edits of an archive.
    entries.push_back(flushPrefix + folderFlushedByCaller);
    if (listingFd >= 0) entries.push_back(listingPrefix + std::to_string(listingFd));
    return entries;
}

namespace {

// A program's argument and environment vectors (the interpreter's: "/C" and the command text), built before
// the start, where the child may no longer allocate.
class InterpreterArguments {
public:
    InterpreterArguments(const std::string& program, const std::string& commandText,
                         const std::vector<std::string>& environment)
        : InterpreterArguments(program, {program, "/C", commandText}, environment) {}
    InterpreterArguments(const std::string& program, std::vector<std::string> arguments,
                         const std::vector<std::string>& environment)
        : program_(program),
          arguments_(std::move(arguments)),
          environment_(environment) {
        if (program.empty()) throw Failure(illegalFunctionCall);
        for (auto& argument : arguments_) {
            if (argument.find('\0') != std::string::npos) throw Failure(illegalFunctionCall);
            argv_.push_back(argument.data());
        }
        argv_.push_back(nullptr);
        for (auto& entry : environment_) envp_.push_back(entry.data());
        envp_.push_back(nullptr);
    }
    // The vectors point into the object's own strings.
    InterpreterArguments(const InterpreterArguments&) = delete;
    InterpreterArguments& operator=(const InterpreterArguments&) = delete;
    const char* program() const { return program_.c_str(); }
    char** argv() { return argv_.data(); }
    char** envp() { return envp_.data(); }

private:
    std::string program_;
    std::vector<std::string> arguments_;
    std::vector<char*> argv_;
    std::vector<std::string> environment_;
    std::vector<char*> envp_;
};

// Starts the interpreter as runInterpreter describes and notes the command in *noted while ending
// signals are held, so that their handler never misses it; toolsOwn: the tool's own work, which an ending
// signal passed on to the commands leaves to finish.
pid_t spawnInterpreter(InterpreterArguments& arguments, int inputFd, int outputFd, int errorFd, bool interruptIgnored,
                       bool toolsOwn, volatile std::sig_atomic_t* noted, const std::vector<int>& inherited = {},
                       int folderFd = -1) {
    const std::string program = arguments.program();

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) throw Failure(outOfMemory);
    // The tool ignores Ctrl-C and the quit key while the child runs, and a
    // closed output pipe always; the child gets all three in their default
    // form, with nothing blocked, but for one ignored at the tool's start.
    const bool keepInterruptIgnored = interruptIgnored || ignoredAtStart(SIGINT);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signalNumber : resetForCommands)
        if (!ignoredAtStart(signalNumber) && !(signalNumber == SIGINT && keepInterruptIgnored))
            sigaddset(&defaults, signalNumber);
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &noneBlocked);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    // The child writes straight to the screen and reads the keyboard.
    posix_spawn_file_actions_t files;
    if (posix_spawn_file_actions_init(&files) != 0) {
        posix_spawnattr_destroy(&attributes);
        throw Failure(outOfMemory);
    }
    if (inputFd != STDIN_FILENO) posix_spawn_file_actions_adddup2(&files, inputFd, STDIN_FILENO);
    if (outputFd != STDOUT_FILENO) posix_spawn_file_actions_adddup2(&files, outputFd, STDOUT_FILENO);
    if (errorFd != STDERR_FILENO) posix_spawn_file_actions_adddup2(&files, errorFd, STDERR_FILENO);
    // Entered by descriptor in the child alone: the tool's own current folder may be another by then.
    if (folderFd >= 0) posix_spawn_file_actions_addfchdir_np(&files, folderFd);

    pid_t child = -1;
    int error;
    {
        EndingSignalsHeld held;
        // posix_spawn, not posix_spawnp and never a shell: the program is the
        // one named, and a failed exec comes back here as its error.
        // A signal the tool catches is reset in the child; one it ignores at
        // the spawn stays ignored there.
        struct sigaction ignore {
        }, caught{};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        if (keepInterruptIgnored) sigaction(SIGINT, &ignore, &caught);
        // Open across this one start alone: the tool starts one program at a time, and no other gets them.
        for (int fd : inherited) ::fcntl(fd, F_SETFD, 0);
        error = posix_spawn(&child, arguments.program(), &files, &attributes, arguments.argv(), arguments.envp());
        for (int fd : inherited) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (keepInterruptIgnored) sigaction(SIGINT, &caught, nullptr);
        if (error == 0) {
            *noted = child;
            folderFlushOwed = 1;
            // Started after the run was told to stop: it stops as the others did.
            if (!toolsOwn && passedOnSignal != 0) kill(child, static_cast<int>(passedOnSignal));
        }
    }
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw startFailure(program, error);
    return child;
}

// The slot a command started side by side is noted in; more than maxSideCommands at once fail with 5.
volatile std::sig_atomic_t* freeSideSlot() {
    for (auto& slot : sideCommands)
        if (slot == 0) return &slot;
    throw Failure(illegalFunctionCall);
}

} // namespace

int runInterpreter(const std::string& program, const std::string& commandText,
                   const std::vector<std::string>& environment, int inputFd, int outputFd, int errorFd,
                   bool interruptIgnored) {
    {
        EndingSignalsHeld held;
        runningCommandIsTools = interruptIgnored ? 1 : 0;
    }
    InterpreterArguments arguments(program, commandText, environment);
    const pid_t child =
        spawnInterpreter(arguments, inputFd, outputFd, errorFd, interruptIgnored, interruptIgnored, &runningCommand);

    // The end is awaited without reaping the child: its number stays its
    // own until it is forgotten below, whenever a signal comes.
    siginfo_t ended{};
    while (waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0) {
        if (errno != EINTR) break;
    }
    EndingSignalsHeld held;
    runningCommand = 0;
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    return status;
}

int exitStatusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 128;
}

void endRunningCommand(int signalNumber) noexcept {
    if (signalNumber != SIGTERM && signalNumber != SIGHUP) return;
    int savedErrno = errno;
    // The children alone: they share the tool's process group, which may hold
    // the rest of a pipeline the tool is part of, and the tool itself.
    auto end = [&](volatile std::sig_atomic_t& slot, bool wait) {
        auto child = static_cast<pid_t>(slot);
        if (child <= 0) return;
        if (!wait) {
            kill(child, signalNumber);
            return;
        }
        slot = 0;
        while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
    };
    // All are told first, so that they end side by side, then each is awaited.
    for (bool wait : {false, true}) {
        end(runningCommand, wait);
        for (auto& slot : sideCommands) end(slot, wait);
    }
    errno = savedErrno;
}

void passOnEndingSignal(int signalNumber) noexcept {
    if (signalNumber != SIGTERM && signalNumber != SIGHUP) return;
    int savedErrno = errno;
    passedOnSignal = signalNumber;
    // Not awaited: the run sees each end as it always does and stops once the one it waits for has ended.
    if (runningCommand > 0 && !runningCommandIsTools) kill(static_cast<pid_t>(runningCommand), signalNumber);
    for (auto& slot : sideCommands)
        if (slot > 0) kill(static_cast<pid_t>(slot), signalNumber);
    errno = savedErrno;
}

pid_t startSideCommand(const std::string& program, const std::string& commandText,
                       const std::vector<std::string>& environment, int inputFd, int outputFd, int errorFd,
                       int folderFd) {
    volatile std::sig_atomic_t* free = freeSideSlot();
    // A spawn, which shares the tool's memory until the exec: its cost does not grow with what the tool
    // holds, as a fork's copy of the tool's page tables does. A failed exec comes back here as its error.
    InterpreterArguments arguments(program, commandText, environment);
    return spawnInterpreter(arguments, inputFd, outputFd, errorFd, false, false, free, {}, folderFd);
}

pid_t startSideProgram(const std::string& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment, int inputFd, int outputFd, int errorFd,
                       const std::vector<int>& inherited, int folderFd) {
    volatile std::sig_atomic_t* free = freeSideSlot();
    InterpreterArguments spawned(program, arguments, environment);
    return spawnInterpreter(spawned, inputFd, outputFd, errorFd, false, false, free, inherited, folderFd);
}

pid_t startSideCommandBy(const std::function<pid_t()>& start) {
    volatile std::sig_atomic_t* free = freeSideSlot();
    EndingSignalsHeld held;
    const pid_t child = start();
    if (child <= 0) return -1;
    *free = child;
    folderFlushOwed = 1;
    if (passedOnSignal != 0) kill(child, static_cast<int>(passedOnSignal));
    return child;
}

pid_t startHelperProgram(const std::string& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment, const std::vector<int>& inherited) {
    // Noted nowhere: the caller alone ends it and waits for it.
    volatile std::sig_atomic_t unnoted = 0;
    InterpreterArguments spawned(program, arguments, environment);
    return spawnInterpreter(spawned, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, false, true, &unnoted, inherited);
}

int reapSideCommand(pid_t child) {
    {
        EndingSignalsHeld held;
        for (auto& slot : sideCommands)
            if (slot == child) slot = 0;
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    // Its renames are the folder's flush's business from now on.
    folderFlushOwed = 1;
    return status;
}

void flushFolderIfCommandRan() noexcept {
    if (!folderFlushOwed) return;
    folderFlushOwed = 0;
    folderFlushes = folderFlushes + 1;
    int savedErrno = errno;
    int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        static_cast<void>(::fsync(folder));
        ::close(folder);
    }
    errno = savedErrno;
}

void flushFolderAt(int folderFd) noexcept {
    folderFlushes = folderFlushes + 1;
    int savedErrno = errno;
    static_cast<void>(::fsync(folderFd));
    // Where it is the current folder, what was owed to it is paid.
    struct stat flushed {};
    struct stat current {};
    if (::fstat(folderFd, &flushed) == 0 && ::stat(".", &current) == 0 && flushed.st_dev == current.st_dev &&
        flushed.st_ino == current.st_ino)
        folderFlushOwed = 0;
    errno = savedErrno;
}

int folderFlushCount() noexcept { return folderFlushes; }

Failure startFailure(const std::string& program, int error) {
    return Failure(error == ENOMEM ? outOfMemory : illegalFunctionCall,
                   "can't start the command interpreter " + printableHost(program) + ": " + std::strerror(error));
}

} // namespace kestra
