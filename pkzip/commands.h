#pragma once
// The archiver's command line: the table of operations, their dispatch, the
// usage text and the exit codes.

#include <cstdio>
#include <string>
#include <vector>

#include "pkzip/error.h"

namespace kestra::pkzip {

// The process's exit codes, one for each kind of outcome.
using ExitCode = zip::ExitCode;

// Where a run reads its comment and writes its effects and errors.
struct Streams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    int commentFd = 0;
    // Standard input was closed when the process started.
    bool commentClosed = false;
};

// Runs one command line (the arguments after the program name) and returns its exit code.
int runPkzip(const std::vector<std::string>& args, const Streams& streams);

// The usage text that --help prints, built from the command table, at most 80 columns wide.
std::string usageText();

// The line that --version prints.
std::string versionText();

} // namespace kestra::pkzip
