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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/outside_checks.h"
#include "tests/support/programs_for_any_user.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace kestra::e2e {

namespace fs = std::filesystem;

inline const fs::path binDir = KESTRA_BIN_DIR;

using testing::archiveComment;
using testing::localTime;
using testing::memberNames;
using testing::readFile;
using testing::TempFolder;
using testing::unzipTestProblems;
using testing::writeFile;

using testing::ProgramsForAnyUser;

inline void setModified(const fs::path& path, std::time_t when) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

inline std::time_t modified(const fs::path& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mtime;
}

using testing::RunOptions;
using testing::RunResult;

// Programs in these tests run in Berlin's time zone.
inline std::vector<std::string> berlinEnvironment(std::vector<std::string> changes) {
    changes.insert(changes.begin(), "TZ=Europe/Berlin");
    return changes;
}

// The environment of a program started by hand, as runTool gives it.
inline std::vector<std::string> childEnvironment(const std::vector<std::string>& changes) {
    RunOptions options;
    options.environment = berlinEnvironment(changes);
    return testing::childEnvironment(options);
}

// Runs a program with its errors among its output.
inline RunResult runTool(const std::vector<std::string>& argv, RunOptions options = {}) {
    options.mergeErrors = true;
    options.environment = berlinEnvironment(std::move(options.environment));
    return testing::runProgram(argv, options);
}

// The tool as a user runs it.
inline RunResult runKestra(const fs::path& folder, const std::string& input, std::vector<std::string> environment = {},
                           rlim_t fileSizeLimit = 0) {
    RunOptions options;
    options.folder = folder;
    options.input = input;
    options.environment = std::move(environment);
    options.fileSizeLimit = fileSizeLimit;
    return runTool({(binDir / "kestra").string()}, options);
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
    runTool(argv, options);
    if (!comment.empty()) {
        options.input = comment;
        runTool({"zip", "-q", "-z", archive.string()}, options);
    }
    setModified(archive, when);
}

// The names in a folder, hidden ones included, sorted.
inline std::vector<std::string> folderNames(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What the end of a run says: the counts, and the failed archives with
// their reasons by the names the listing showed ("Доклад.zip: may not be
// written"); the failed ones sorted (the listing is in the folder's order).
struct RunOutcome {
    int changed = -1;
    int unchanged = -1;
    int failed = -1;
    std::vector<std::string> failures;
};

inline RunOutcome outcomeOf(const std::string& out) {
    static const std::regex counts("([0-9]+) archives? changed, ([0-9]+) with nothing to do, ([0-9]+) failed:?\r?\n");
    RunOutcome outcome;
    std::smatch found;
    if (!std::regex_search(out, found, counts)) return outcome;
    outcome.changed = std::stoi(found[1]);
    outcome.unchanged = std::stoi(found[2]);
    outcome.failed = std::stoi(found[3]);
    std::istringstream rest(found.suffix().str());
    for (std::string line; std::getline(rest, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find(": ") == std::string::npos) break;
        outcome.failures.push_back(line);
    }
    std::sort(outcome.failures.begin(), outcome.failures.end());
    return outcome;
}

// The archives that the end of a run names as failed, without their
// reasons, sorted; empty when it names none.
inline std::vector<std::string> namedAsFailed(const std::string& out) {
    std::vector<std::string> names;
    for (const std::string& line : outcomeOf(out).failures) names.push_back(line.substr(0, line.rfind(": ")));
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
