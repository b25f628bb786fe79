#pragma once
// The DOS error numbers that the programs report, and how a host errno
// becomes one of them.

namespace kestra {

// Error numbers raised by the DOS services.
enum ErrorNumber : int {
    illegalFunctionCall = 5,
    outOfMemory = 7,
    fileNotFound = 53,
    deviceIoError = 57,
    diskFull = 61,
    inputPastEndOfFile = 62,
    tooManyFiles = 67,
    permissionDenied = 70,
    diskNotReady = 71,
    diskMediaError = 72,
    pathFileAccessError = 75,
    pathNotFound = 76,
};

// Maps a host errno to the error number of the DOS services; openForReading
// selects the fallback for numbers without a mapping of their own.
int errorNumberFromErrno(int hostErrno, bool openForReading);

} // namespace kestra
