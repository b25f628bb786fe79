#pragma once
// The archiver's one error type. Whatever stops a command (a damaged
// archive, a failed read or write, a file to add that can't be used, bad
// arguments) throws an Error of the kind it is; the command's runner catches
// it in one place, prints its line and ends with the kind's exit code.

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
    diskFull = 5,
    symbolicLink = 6,
    // 7 is left out: kestra-shell ends with 7 when memory is short to start
    // a program, and a caller tells the outcomes apart by status alone.
    changedSinceListed = 8,
};

// What stopped a command.
enum class ErrorKind {
    // The archive's bytes are no whole, consistent ZIP archive.
    damaged,
    // Readers could take the archive, or the name given for it, for two different ones.
    ambiguous,
    // The archive can't be found, examined or read, or it is no regular file.
    input,
    // The archive's name is a symbolic link, which is not followed.
    symbolicLink,
    // The name the run's listing showed leads to another file since, or to none.
    changedSinceListed,
    // The arguments, a file to add, the comment or the DOS clock can't be used.
    usage,
    // The new archive could not be written, or may not replace the old one;
    // with a system error of ENOSPC or EDQUOT, for lack of room on the disk.
    write,
    // No member matched what was to be deleted; the archive is left as it is.
    nothingMatched,
};

// A command that cannot go on: its kind, the reason its error line gives,
// and the system error (errno) behind it, 0 for none.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const std::string& reason, int systemError = 0);

    // The reason as the error line gives it: behind the words that lead
    // every damaged archive's reason, followed by the system error's text
    // when there is one.
    std::string message() const { return what(); }

    ErrorKind kind;
    std::string reason;
    int systemError;
};

// A file that is not a whole, consistent ZIP archive, and why.
[[noreturn]] void damaged(const std::string& why);

} // namespace kestra::zip
