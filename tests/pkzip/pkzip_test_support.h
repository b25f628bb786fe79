#pragma once
// Helpers for the archiver's tests: a private temporary folder, running the
// built pkzip (and the checking tools) as child processes, reading files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/outside_checks.h"
#include "tests/support/test_support.h"

namespace kestra::pkzip_test {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// The names in a folder, hidden ones included.
inline std::set<std::string> folderEntries(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

using testing::RunOptions;
using testing::runProgram;
using testing::RunResult;

using testing::haveTool;
using testing::memberNames;
using testing::pythonTestProblems;
using testing::unzipTestProblems;

inline std::string pkzipPath() { return std::string(KESTRA_BIN_DIR) + "/pkzip"; }

inline RunResult pkzip(const std::string& folder, const std::vector<std::string>& args, RunOptions options = {}) {
    std::vector<std::string> argv{pkzipPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    options.folder = folder;
    return runProgram(argv, options);
}

// Runs a shell command line in folder (for the Info-ZIP tools and Python).
inline RunResult shell(const std::string& folder, const std::string& command, std::optional<std::string> input = {}) {
    RunOptions options;
    options.folder = folder;
    options.input = input;
    return runProgram({"/bin/sh", "-c", command}, options);
}

#define PKZIP_REQUIRE_TOOLS()                                                                                          \
    do {                                                                                                               \
        for (const char* tool : {"zip", "unzip", "zipinfo", "python3"})                                                \
            if (!::kestra::pkzip_test::haveTool(tool)) GTEST_SKIP() << tool << " is not installed";                    \
    } while (0)

} // namespace kestra::pkzip_test
