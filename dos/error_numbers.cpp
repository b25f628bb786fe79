/*
 * Collapses host errno values into DOS error numbers by one switch, several sharing a number: a
 * full disk and an exhausted quota both come out as 61.
 */
#include "dos/error_numbers.h"

#include <cerrno>

namespace kestra {

int errorNumberFromErrno(int hostErrno, bool openForReading) {
    switch (hostErrno) {
    case ENOENT: return fileNotFound;
    case ENOTDIR: return pathNotFound;
    case ENOSPC:
    case EDQUOT: return diskFull;
    case EMFILE:
    case ENFILE: return tooManyFiles;
    case EROFS:
    case EBUSY:
    case ETXTBSY: return permissionDenied;
    case EACCES:
    case EPERM: return pathFileAccessError;
    default: return openForReading ? fileNotFound : deviceIoError;
    }
}

} // namespace kestra
