#pragma once
// Running the built programs for end-to-end tests: temporary folders,
// child processes with a given input, environment and limits, archives
// made and read by programs this project did not write.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

extern char** environ;

namespace kestra::e2e {

namespace fs = std::filesystem;

inline const fs::path binDir = KESTRA_BIN_DIR;

using testing::localTime;
using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

inline void setModified(const fs::path& path, std::time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline std::time_t modified(const fs::path& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mtime;
}

struct RunOptions {
    fs::path folder = ".";
    std::string input;
    // "NAME=value" to set, "NAME" alone to remove.
    std::vector<std::string> environment;
    int timeoutMilliseconds = 30000;
    // Largest file the child may write, 0 for no limit.
    rlim_t fileSizeLimit = 0;
    // The output's reader is gone before the child writes (a "| head" that quit).
    bool outputReaderGone = false;
};

struct RunResult {
    int exitCode = -1;
    bool timedOut = false;
    std::string output;
};

// The test's environment with the tool's own variables removed, then the
// given changes: a run sees no COMSPEC and no handed-down clock unless a
// test gives one.
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    variables.erase("COMSPEC");
    variables.erase("KESTRA_DOS_CLOCK_OFFSET");
    variables["TZ"] = "Europe/Berlin";
    for (const auto& change : changes) {
        auto equals = change.find('=');
        if (equals == std::string::npos) variables.erase(change);
        else variables[change.substr(0, equals)] = change.substr(equals + 1);
    }
    std::vector<std::string> block;
    for (const auto& [name, value] : variables) block.push_back(name + "=" + value);
    return block;
}

// Runs a program with its input on a pipe and its output and errors
// collected together; ends it when it outlives the timeout.
inline RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {}) {
    int input[2], output[2];
    if (pipe(input) != 0 || pipe(output) != 0) return {};
    std::vector<std::string> environment = childEnvironment(options.environment);
    std::vector<char*> args, env;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);

    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        // The program starts as from a shell: nothing this test process ignores.
        signal(SIGPIPE, SIG_DFL);
        dup2(input[0], 0);
        dup2(output[1], 1);
        dup2(output[1], 2);
        close(input[0]);
        close(input[1]);
        close(output[0]);
        close(output[1]);
        if (chdir(options.folder.c_str()) != 0) _exit(126);
        if (options.fileSizeLimit) {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        execvpe(args[0], args.data(), env.data());
        _exit(127);
    }
    close(input[0]);
    close(output[1]);
    if (options.outputReaderGone) close(output[0]);
    signal(SIGPIPE, SIG_IGN);
    if (!options.input.empty()) {
        ssize_t ignored = write(input[1], options.input.data(), options.input.size());
        (void)ignored;
    }
    close(input[1]);

    RunResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMilliseconds);
    char buffer[65536];
    for (; !options.outputReaderGone;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(-child, SIGKILL);
            break;
        }
        struct pollfd waiting = {output[0], POLLIN, 0};
        if (poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t got = read(output[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    if (!options.outputReaderGone) close(output[0]);
    int status = 0;
    if (options.outputReaderGone) {
        // Nothing to read: wait for the end, within the time given.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeoutMilliseconds);
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                result.timedOut = true;
                kill(-child, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    } else {
        waitpid(child, &status, 0);
    }
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) result.exitCode = 128 + WTERMSIG(status);
    return result;
}

// The tool as a user runs it.
inline RunResult runKestra(const fs::path& folder, const std::string& input, std::vector<std::string> environment = {},
                           rlim_t fileSizeLimit = 0) {
    RunOptions options;
    options.folder = folder;
    options.input = input;
    options.environment = std::move(environment);
    options.fileSizeLimit = fileSizeLimit;
    return runProgram({(binDir / "kestra").string()}, options);
}

// An archive made by Info-ZIP zip from the given members (sub-folders
// allowed), with a comment, dated as given.
inline void makeZip(const fs::path& archive, const std::map<std::string, std::string>& members,
                    const std::string& comment, std::time_t when) {
    TempFolder staging;
    std::vector<std::string> argv = {"zip", "-q", "-X", archive.string()};
    for (const auto& [name, bytes] : members) {
        fs::create_directories(fs::path(staging / name).parent_path());
        writeFile(staging / name, bytes);
        argv.push_back(name);
    }
    RunOptions options;
    options.folder = staging.path();
    runProgram(argv, options);
    if (!comment.empty()) {
        options.input = comment;
        runProgram({"zip", "-q", "-z", archive.string()}, options);
    }
    setModified(archive, when);
}

// The stored member names, one per line, from Info-ZIP's zipinfo.
inline std::string memberNames(const fs::path& archive) {
    return runProgram({"zipinfo", "-1", archive.string()}).output;
}

// The archive comment's bytes, from Python's zipfile.
inline std::string archiveComment(const fs::path& archive) {
    return runProgram({"python3", "-c",
                       "import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).comment)",
                       archive.string()})
        .output;
}

// True when Info-ZIP's unzip finds every member intact.
inline bool archiveTestsGood(const fs::path& archive) {
    return runProgram({"unzip", "-tqq", archive.string()}).exitCode == 0;
}

// The names in a folder, hidden ones included, sorted.
inline std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A test of the built programs: a folder of its own, and the time zone
// the listed dates are read in.
class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    TempFolder folder;
};

} // namespace kestra::e2e
