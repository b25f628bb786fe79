#pragma once
// The one way tests start a program: in a folder, with given input,
// environment changes and limits, its output and errors collected, and an
// end put to it when it outlives its time.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace kestra::testing {

struct RunOptions {
    // The working folder; empty for the test's own.
    std::string folder = {};
    // The bytes on standard input; /dev/null when absent.
    std::optional<std::string> input = {};
    // Changes to the environment: "NAME=value" sets, "NAME" alone removes.
    std::vector<std::string> environment = {};
    // Largest file the program may write, 0 for no limit (SIGXFSZ then ignored).
    rlim_t fileSizeLimit = 0;
    // The most descriptors the program may have open at once, 0 for the test's own limit.
    rlim_t descriptorLimit = 0;
    // Start from an empty environment instead of the test's own.
    bool clearEnvironment = false;
    // Start with standard input closed.
    bool inputClosed = false;
    // Errors go into out, interleaved with the output as written.
    bool mergeErrors = false;
    // The output's reader is gone before the program writes (a "| head" that quit).
    bool outputReaderGone = false;
    // After this the program's process group is killed.
    int timeoutMilliseconds = 60000;
};

struct RunResult {
    // The exit status, or 128 plus the number of the signal that ended it.
    int exitCode = -1;
    // The signal that ended it, 0 when it exited.
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// The environment a program starts with: the test's own without the
// variables the tool hands down or looks up (so that no test inherits
// them by accident), then the changes.
inline std::vector<std::string> childEnvironment(const RunOptions& options) {
    std::map<std::string, std::string> variables;
    if (!options.clearEnvironment) {
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            auto equals = text.find('=');
            if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
        for (const char* name : {"COMSPEC", "KESTRA_DOS_CLOCK_OFFSET", "KESTRA_FOLDER_FLUSH", "KESTRA_LISTING_FD"})
            variables.erase(name);
    }
    for (const auto& change : options.environment) {
        auto equals = change.find('=');
        if (equals == std::string::npos)
            variables.erase(change);
        else
            variables[change.substr(0, equals)] = change.substr(equals + 1);
    }
    std::vector<std::string> block;
    for (const auto& [name, value] : variables) block.push_back(name + "=" + value);
    return block;
}

// Starts argv[0] (looked up on PATH when it has no slash) and waits for it.
inline RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    // The input comes from a file, so that any amount is fine whatever the
    // program does first.
    TempFolder io("kestra-run");
    std::string inPath = io / "in";
    writeFile(inPath, options.input.value_or(""));
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};
    std::vector<std::string> environment = childEnvironment(options);
    std::vector<char*> args, env;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        // The program starts as from a shell: nothing this test process ignores.
        ::signal(SIGPIPE, SIG_DFL);
        if (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0) ::_exit(126);
        int in = ::open(options.input ? inPath.c_str() : "/dev/null", O_RDONLY);
        ::dup2(in, 0);
        if (in != 0) ::close(in);
        if (options.inputClosed) ::close(0);
        ::dup2(outPipe[1], 1);
        ::dup2(options.mergeErrors ? outPipe[1] : errPipe[1], 2);
        if (options.fileSizeLimit) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (options.descriptorLimit) {
            struct rlimit limit {};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            limit.rlim_cur = options.descriptorLimit;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ::execvpe(args[0], args.data(), env.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (options.outputReaderGone) ::close(outPipe[0]);

    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMilliseconds);
    auto timeLeft = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    };
    pollfd fds[2] = {{options.outputReaderGone ? -1 : outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = options.outputReaderGone ? 1 : 2;
    while (open > 0) {
        long left = timeLeft();
        if (left <= 0) {
            result.timedOut = true;
            ::kill(-child, SIGKILL);
            break;
        }
        if (::poll(fds, 2, static_cast<int>(left)) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(got));
            }
        }
    }
    for (auto& entry : fds)
        if (entry.fd >= 0) ::close(entry.fd);
    int status = 0;
    // The pipes close before the end when the program hands them on or shuts
    // them; its end is still awaited within the time given.
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (timeLeft() <= 0 && !result.timedOut) {
            result.timedOut = true;
            ::kill(-child, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.exitCode = 128 + result.signal;
    }
    return result;
}

} // namespace kestra::testing
