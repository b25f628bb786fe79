#include "host/command.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dos/dos_clock.h"
#include "dos/posix_io.h"
#include "platform/failure.h"
#include "platform/failure_report.h"

namespace kestra {
namespace {

constexpr std::string_view comspecPrefix = "COMSPEC=";

std::string folderOf(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

} // namespace

std::optional<std::string> comspecFrom(char* const* environment) {
    if (environment == nullptr) return std::nullopt;
    // getenv would do, but the lookup must match the DOS rule exactly:
    // the first entry, its name in capitals.
    for (char* const* entry = environment; *entry != nullptr; ++entry) {
        std::string_view text = *entry;
        if (text.substr(0, comspecPrefix.size()) == comspecPrefix) return std::string(text.substr(comspecPrefix.size()));
    }
    return std::nullopt;
}

std::string bundledInterpreter(const char* argv0) {
    std::string folder = ownExecutableFolder();
    if (folder.empty() && argv0 != nullptr && std::strchr(argv0, '/') != nullptr) folder = folderOf(argv0);
    if (folder.empty()) return "kestra-shell";
    return folder + "/kestra-shell";
}

std::vector<std::string> childEnvironment(char* const* environment, std::int64_t clockOffset) {
    std::vector<std::string> entries;
    std::string prefix = std::string(dosClockVariable) + "=";
    if (environment != nullptr)
        for (char* const* entry = environment; *entry != nullptr; ++entry)
            if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0) entries.emplace_back(*entry);
    entries.push_back(dosClockAssignment(clockOffset));
    return entries;
}

int runInterpreter(const std::string& program, const std::string& commandText,
                   const std::vector<std::string>& environment, int inputFd, int outputFd) {
    if (program.empty() || commandText.find('\0') != std::string::npos) throw Failure(illegalFunctionCall);
    std::string switchC = "/C";
    std::string programCopy = program;
    std::string textCopy = commandText;
    char* argv[] = {programCopy.data(), switchC.data(), textCopy.data(), nullptr};
    std::vector<std::string> envCopy = environment;
    std::vector<char*> envp;
    for (auto& entry : envCopy) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) throw Failure(outOfMemory);
    // The tool ignores Ctrl-C and the quit key while the child runs, and a
    // closed output pipe always; the child gets all three in their default
    // form, with nothing blocked.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    sigaddset(&defaults, SIGPIPE);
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

    pid_t child = -1;
    // posix_spawn, not posix_spawnp and never a shell: the program is the
    // one named, and a failed exec comes back here as its error.
    int error = posix_spawn(&child, programCopy.c_str(), &files, &attributes, argv, envp.data());
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) throw Failure(error == ENOMEM ? outOfMemory : illegalFunctionCall);

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) break;
    }
    return status;
}

int commandErrorNumber(int waitStatus) {
    if (WIFEXITED(waitStatus)) {
        int status = WEXITSTATUS(waitStatus);
        if (status == 0) return 0;
        // A POSIX interpreter's word for a program it could not start, as
        // when the interpreter itself cannot start.
        if (status == 126 || status == 127) return illegalFunctionCall;
        if (hasErrorMessage(status)) return status;
    }
    // Any other status, or an end by a signal, names no error of its own.
    return deviceIoError;
}

} // namespace kestra
