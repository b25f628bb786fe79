#pragma once
// Replacing a file so that a crash, a signal or a failed write leaves either
// the old file or the new one, whole, and no stray temporary file.

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "pkzip/error.h"

namespace kestra::zip {

// Makes SIGINT, SIGQUIT, SIGTERM and SIGHUP remove the temporary file before
// the process ends by them (SIGINT writing the interrupt line first), and
// turns file-size-limit and broken-pipe signals into plain errors. Call once
// at start-up.
void installSignalCleanup();

// Sets the line (ending in a newline) that a SIGINT writes to standard
// error before the process ends by it, while the file being replaced is
// still as it was; commit drops it once the new file is in place. Empty for none.
void setInterruptLine(const std::string& line);

// A text that a signal ending the process writes to a descriptor while the
// file being replaced is still as it was; one marked interruptOnly is
// written for SIGINT alone.
struct SignalText {
    int fd = -1;
    std::string text;
    bool interruptOnly = false;
};

// Sets the texts (after the interrupt line, in their order) that such a
// signal writes; commit drops them once the new file is in place. Replaces
// the texts set before; empty for none.
void setSignalTexts(std::vector<SignalText> texts);

// Removes the hidden ".pkzip-N.tmp" files that runs of this user killed
// between naming their new file and putting it in place left in the folder
// open as folderFd; a file that a live run holds, or another user's, is left
// alone. Best effort.
void removeLeftoverTempFiles(int folderFd);

// For tests: a function that commit calls once the new file is flushed and
// named, with the signals held, right before it checks the old file a last
// time and renames; null for none.
void setBeforeRenameHook(void (*hook)());

// Unlocks and closes fd, the descriptor of the file that a commit has just
// replaced. Where no name leads to that file any more and it is large, the
// system frees its pages and blocks at the last close, which takes
// milliseconds for a file of many megabytes: that close is then left to a
// process of its own, which holds this descriptor alone, closes it once the
// caller has closed its own, and ends at once.
void closeReplaced(int fd);

// For tests: a function that closeReplaced calls with the closing process's
// id once it is started, while it still waits for the caller to close its
// descriptor; null for none.
void setCloserStartedHook(void (*hook)(pid_t closer));

// How many flushes the commits of this process made: of new files before
// their rename, and of their folders after it. For tests.
struct FlushCounts {
    int files = 0;
    int folders = 0;
};
FlushCounts flushCounts();

// Copies from the file open as fromFd onto the one open as toFd the
// extended attributes that belong to the file's content: the user's
// (user.*, such as a browser's user.xdg.origin.url) and its access ACL
// (system.posix_acl_access). A file system without them has none to copy.
// Throws Error (exit code 4) when one cannot be set.
void copyCarriedAttributes(int fromFd, int toFd);

// A new file under construction in a folder. On Linux it has no name at all
// until it is committed (O_TMPFILE), so even SIGKILL leaves nothing behind
// until the moment it is named to replace the old file; elsewhere it is a
// hidden ".pkzip-N.tmp" removed on every failure. Its creator holds a lock
// on it (flock) until it is in place, which tells a live one from a leftover.
class TempFile {
public:
    // Creates the file in the folder open as folderFd; throws Error (exit code 4).
    explicit TempFile(int folderFd);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    // The descriptor to write through.
    int fd() const { return fd_; }

    // Flushes the file to disk, then puts it in place of name. With
    // replacing, name must still be the file whose stat is expected, as it
    // was (same device and inode, size, modification and change times),
    // checked after the flush; without, name must not exist yet.
    // The folder is flushed afterwards (best effort), unless the environment
    // says the caller flushes it (KESTRA_FOLDER_FLUSH=caller). Throws Error (exit code 4).
    void commit(const std::string& name, bool replacing, const struct stat* expected);

private:
    void forget();
    // The steps of commit, in their order: the data to disk; then the file
    // linked under a name that must not exist yet, or named hidden and
    // renamed over the old file or to the new name; then the folder to disk.
    void flushData();
    void linkAsNew(const std::string& name);
    void nameHidden();
    void renameOver(const std::string& name, const struct stat& expected);
    void renameAsNew(const std::string& name);
    void flushFolder();

    int folderFd_;
    int fd_ = -1;
    bool named_ = false;
    std::string name_;
};

} // namespace kestra::zip
