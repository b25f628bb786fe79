#pragma once
// Opening the files that a command line redirects to and from, as the
// interpreter does and as the archiver does for the input it is handed by name.

#include <string>

namespace kestra {

// An opened file descriptor, or the DOS message that tells why none was
// opened and its DOS error number (fd is then -1).
struct RedirectedFile {
    int fd = -1;
    std::string error;
    int errorNumber = 0;
};

// Opens the file for "<FILE". A name that does not exist as written is
// looked up as a DOS short name in its folder. "File not found" (53) when
// missing or when its short name is refused, "Path not found" (76) for a
// missing folder, "Access denied" (75, or 70 for a file in use) otherwise.
RedirectedFile openRedirectedInput(const std::string& path);

// Creates or empties (append: opens at its end) the file for ">FILE" or
// ">>FILE"; only a regular file of this user's own (its owner the effective
// user) is written, never another user's, nor through a symbolic link, a
// FIFO or a device: "Access denied" (75) for those, and for a file or
// folder that may not be written (70 on a read-only file system). "Path not
// found" (76) for a missing folder, "Insufficient disk space" (61) when no
// file can be made for want of room.
RedirectedFile openRedirectedOutput(const std::string& path, bool append);

} // namespace kestra
