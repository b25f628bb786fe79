#pragma once
// The archiver's command line: the table of operations, their dispatch, the
// usage text and the exit codes.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace kestra::pkzip {

// The process's exit codes, one for each kind of outcome.
enum class ExitCode : int {
    done = 0,
    nothingMatched = 1,
    badArguments = 2,
    badArchive = 3,
    writeFailed = 4,
};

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

// The usage text that --help prints, built from the command table.
std::string usageText();

// The archive's name as the command line means it: NAME.ZIP when the last
// component has no extension.
std::string withDefaultExtension(std::string_view archive);

// Where an archive argument leads: its folder, and the host name that the
// 8.3 mapping gives its last component (the given name when nothing maps).
struct ResolvedName {
    std::string folder;
    std::string hostName;
    bool found = false;
};

// Resolves an archive argument (default extension already applied) in its folder.
ResolvedName resolveArchiveName(std::string_view archive);

} // namespace kestra::pkzip
