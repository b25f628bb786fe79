#pragma once
// What programs this project did not write say of an archive: Info-ZIP's
// zipinfo and unzip, Python's zipfile. Each is started with its arguments
// as they are (no shell in between), so any name can be checked.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"

namespace kestra::testing {

// Whether a program of that name is found along PATH.
inline bool haveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string folders = path != nullptr ? path : "";
    for (std::size_t at = 0; at <= folders.size();) {
        std::size_t end = folders.find(':', at);
        if (end == std::string::npos) end = folders.size();
        std::filesystem::path candidate = std::filesystem::path(folders.substr(at, end - at)) / name;
        if (::access(candidate.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(candidate)) return true;
        at = end + 1;
    }
    return false;
}

// The stored member names, one per line, as Info-ZIP's zipinfo lists them.
inline std::string memberNames(const std::filesystem::path& archive) {
    return runProgram({"zipinfo", "-1", archive.string()}).out;
}

// Info-ZIP's full test of an archive; empty when every member is intact,
// else unzip's report.
inline std::string unzipTestProblems(const std::filesystem::path& archive) {
    RunOptions options;
    options.mergeErrors = true;
    RunResult r = runProgram({"unzip", "-t", "-qq", archive.string()}, options);
    return r.exitCode == 0 ? "" : "unzip -t exit " + std::to_string(r.exitCode) + ": " + r.out;
}

// Python's zipfile reading every member and checking its CRC; empty when
// all is well, else its report.
inline std::string pythonTestProblems(const std::filesystem::path& archive) {
    RunResult r = runProgram({"python3", "-c",
                              "import sys, zipfile\n"
                              "bad = zipfile.ZipFile(sys.argv[1]).testzip()\n"
                              "sys.exit(bad and 'bad member ' + bad)",
                              archive.string()});
    return r.exitCode == 0 ? "" : "python zipfile: " + r.err;
}

// The archive comment's bytes, from Python's zipfile.
inline std::string archiveComment(const std::filesystem::path& archive) {
    return runProgram({"python3", "-c",
                       "import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).comment)",
                       archive.string()})
        .out;
}

} // namespace kestra::testing
