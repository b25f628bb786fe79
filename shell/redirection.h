#pragma once
// Opening the files that a command line redirects to and from.

#include <string>

namespace kestra {

// An opened file descriptor, or the DOS message that tells why none was
// opened (fd is then -1).
struct RedirectedFile {
    int fd = -1;
    std::string error;
};

// Opens the file for "<FILE". A name that does not exist as written is
// looked up as a DOS short name in its folder. "File not found" when missing.
RedirectedFile openRedirectedInput(const std::string& path);

// Creates or empties (append: opens at its end) the file for ">FILE" or
// ">>FILE"; only a regular file is written, never through a symbolic link,
// a FIFO or a device: "Access denied" for those.
RedirectedFile openRedirectedOutput(const std::string& path, bool append);

} // namespace kestra
