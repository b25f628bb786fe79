#pragma once
// The DOS file channels 1 and 2 and file deletion on a host, in one folder
// (the current one for the run). Names are CP437 texts; the host sees them
// as UTF-8.

#include <fcntl.h>

#include <array>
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

    // Opens a regular file as channel 1 or 2 (never through a symbolic link, never a FIFO).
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
    // Removes a file, or a link itself.
    void remove(const Text& name);

private:
    struct Channel {
        int fd = -1;
        FileMode mode = FileMode::reading;
        std::string buffer;
        std::size_t position = 0;
        // A 1Ah byte was read: nothing after it counts.
        bool ended = false;
    };

    Channel& channelFor(int channel);
    // False when no byte is left; fills the read buffer as needed.
    bool haveByte(Channel& c);
    void flush(Channel& c);

    int folderFd_;
    std::array<Channel, channelCount> channels_;
};

// The host name of a CP437 file name; a name the host cannot hold fails.
std::string hostFileName(const Text& name);

} // namespace kestra
