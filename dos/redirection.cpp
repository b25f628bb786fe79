#include "dos/redirection.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/error_numbers.h"
#include "dos/printable.h"
#include "dos/short_names.h"

namespace kestra {
namespace {

RedirectedFile failed(std::string message, int errorNumber) {
    return RedirectedFile{-1, std::move(message), errorNumber};
}

// The DOS message and number of a failed open: the project's mapping of
// the errno, with a link, FIFO, device or folder at the name counted as a
// file one may not use.
RedirectedFile failedOpen(int error, bool reading) {
    if (error == ELOOP || error == ENXIO || error == EISDIR) return failed("Access denied", pathFileAccessError);
    int number = errorNumberFromErrno(error, reading);
    // A file to write that is not found is a folder that is not there.
    if (error == ENOENT) return reading ? failed("File not found", number) : failed("Path not found", pathNotFound);
    if (error == ENOTDIR) return failed("Path not found", number);
    if (number == diskFull) return failed("Insufficient disk space", number);
    return failed("Access denied", number);
}

} // namespace

RedirectedFile openRedirectedInput(const std::string& path) {
    // The tool names files the DOS way: "<KESTRA.CMT" finds a host file
    // kestra.cmt, and "<LONGCO~1.TXT" the file the folder's listing showed
    // under that alias. O_NONBLOCK keeps a FIFO planted at the name from
    // hanging the open until some writer comes; the program then reads
    // whatever it holds, or its end.
    OpenedByDosName opened = openByDosName(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!opened.refusal.empty()) return failed("File not found - " + opened.refusal, fileNotFound);
    if (opened.fd < 0) return failedOpen(opened.error, true);
    int fd = opened.fd;
    struct stat info;
    if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0) {
        ::close(fd);
        return failed("Access denied", pathFileAccessError);
    }
    return RedirectedFile{fd, {}};
}

RedirectedFile openRedirectedOutput(const std::string& path, bool append) {
    // No O_TRUNC: nothing may be emptied before it is known to be a regular
    // file. O_NONBLOCK keeps a FIFO without a reader from hanging the open.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (append) flags |= O_APPEND;
    OpenedByDosName opened = openByDosName(path, flags, true, 0666);
    if (!opened.refusal.empty()) return failed("Access denied - " + opened.refusal, pathFileAccessError);
    if (opened.fd < 0) return failedOpen(opened.error, false);
    int fd = opened.fd;
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return failed("Access denied", pathFileAccessError);
    }
    // A file that another user made (in a folder others may write to, such as
    // a shared one) is theirs: even where this user may write it, it is
    // neither emptied nor written, and stays as it is.
    if (info.st_uid != ::geteuid()) {
        ::close(fd);
        return failed("Access denied - '" + printableHost(opened.hostName) + "' belongs to another user",
                      pathFileAccessError);
    }
    if ((!append && ::ftruncate(fd, 0) != 0) || ::fcntl(fd, F_SETFL, append ? O_APPEND : 0) != 0) {
        int error = errno;
        ::close(fd);
        return failedOpen(error, false);
    }
    return RedirectedFile{fd, {}};
}

} // namespace kestra
