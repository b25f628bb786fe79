#pragma once
// The DOS file channels 1 and 2 and file deletion on a host, in one folder
// (the current one for the run). Names are CP437 texts; the host sees them
// as UTF-8.

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <map>
#include <string>

#include "platform/platform_services.h"

namespace kestra {

// Maps a host errno to the error number of the DOS services; openForReading
// selects the fallback for numbers without a mapping of their own. Defined
// in dos/error_numbers.cpp, shared with the command interpreter.
int errorNumberFromErrno(int hostErrno, bool openForReading);

class HostFiles {
public:
    static constexpr int channelCount = 2;

    // Files named in folderFd, the current folder by default; the folder stays the caller's.
    explicit HostFiles(int folderFd = AT_FDCWD) : folderFd_(folderFd) {}
    HostFiles(const HostFiles&) = delete;
    HostFiles& operator=(const HostFiles&) = delete;
    ~HostFiles() { closeAll(); }

    // Opens a regular file of this user as channel 1 or 2 (never through a symbolic link, never a FIFO,
    // never another user's file, which fails with 75 and is left as it is). A name this object created for
    // writing opens for reading only as that same file, unchanged since it was closed (size, modification
    // and status change times); another file under the name, or the file changed, fails with 75.
    void open(const Text& name, int channel, FileMode mode);
    // True when no byte is left or the next is 1Ah.
    bool atEnd(int channel);
    // The next line: bytes up to a CR (one LF after it skipped); 1Ah ends line and file.
    Text readLine(int channel);
    // The text, then CR LF.
    void writeLine(int channel, const Text& text);
    // Writes out and closes the channel; a channel not open is passed over.
    void close(int channel);
    // Closes every channel, ignoring failures.
    void closeAll() noexcept;
    // Removes a file of this user, or a link itself; another user's fails with 75 and stays. A file created
    // for writing is forgotten.
    void remove(const Text& name);

private:
    struct Channel {
        int fd = -1;
        FileMode mode = FileMode::reading;
        std::string buffer;
        std::size_t position = 0;
        // A 1Ah byte was read: nothing after it counts.
        bool ended = false;
        // The host name the channel was opened with.
        std::string path;
    };

    // A file created for writing, as it was made.
    struct WrittenFile {
        // The file system the file is on.
        dev_t device = 0;
        // The file's number on it.
        ino_t inode = 0;
        // Set once the channel was closed: then the size and the time below count too.
        bool closed = false;
        // The size at the close.
        off_t size = 0;
        // The time of last change at the close.
        timespec modified{};
        // The time of the last change of its status at the close: a change
        // whose modification time was put back still moves this one.
        timespec statusChanged{};
    };

    Channel& channelFor(int channel);
    // False when no byte is left; fills the read buffer as needed.
    bool haveByte(Channel& c);
    void flush(Channel& c);

    int folderFd_;
    std::array<Channel, channelCount> channels_;
    // The files created for writing, by host name.
    std::map<std::string, WrittenFile> written_;
};

// The host name of a CP437 file name; a name the host cannot hold fails.
std::string hostFileName(const Text& name);

// The lock that keeps a second run out of a folder while a run works in it:
// an exclusive flock on the folder's own descriptor, so that no file is
// added to the folder, held while the object lives and never handed to a
// command the run starts.
class FolderLock {
public:
    // Takes the lock on folder without waiting. A folder that cannot be
    // opened or locked at all is left unlocked, and the run goes on.
    explicit FolderLock(const char* folder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // True when another run holds the folder.
    bool heldElsewhere() const { return heldElsewhere_; }
    // When another run holds the folder, the process that holds it as the system shows it ("process 1234
    // (kestra) of user alice", or less); empty where the system shows none, and when the lock was taken.
    const std::string& holder() const { return holder_; }

private:
    int fd_ = -1;
    bool heldElsewhere_ = false;
    std::string holder_;
};

// Says on standard error, in one line, that another run is working in this
// folder, and which process holds it where holder (FolderLock::holder) says;
// returns the exit status of the run refused for it (1).
int refuseSecondRun(const std::string& holder);

} // namespace kestra
