#pragma once
// The archiver's one error type. Whatever stops a command (a damaged
// archive, a failed read or write, a file to add that can't be used, bad
// arguments) throws an Error that says how the process ends; the command's
// runner catches it in one place and prints its line.

#include <stdexcept>
#include <string>

namespace kestra::zip {

// The process's exit codes, one for each kind of outcome.
enum class ExitCode : int {
    done = 0,
    nothingMatched = 1,
    badArguments = 2,
    badArchive = 3,
    writeFailed = 4,
};

// A command that cannot go on: the exit code it ends with, the reason its
// error line gives, and the system error (errno) behind it, 0 for none.
class Error : public std::runtime_error {
public:
    Error(ExitCode code, const std::string& reason, int systemError = 0);

    // The reason, followed by the system error's text when there is one.
    std::string message() const { return what(); }

    ExitCode code;
    std::string reason;
    int systemError;
};

// The reason a damaged archive is refused with, behind which the reader's own words follow.
inline constexpr const char* damagedArchiveReason = "damaged or not a ZIP archive: ";

// A file that is not a whole, consistent ZIP archive: exit code 3 and why.
[[noreturn]] void damaged(const std::string& why);

} // namespace kestra::zip
