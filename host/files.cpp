#include "host/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/cp437.h"
#include "dos/printable.h"
#include "dos/posix_io.h"
#include "host/lock_holder.h"

namespace kestra {

namespace {

constexpr char endOfFile = '\x1a';
constexpr int badFileNumber = 52;
constexpr int fileAlreadyOpen = 55;
constexpr int badFileName = 64;

// The work files have fixed names in a folder that others may write to:
// whatever is planted there under such a name, a symbolic link or a FIFO,
// is refused like a file one may not use.
int openErrorNumber(int hostErrno, bool reading) {
    switch (hostErrno) {
    case ELOOP:
    case ENXIO:
    case EISDIR: return pathFileAccessError;
    default: return errorNumberFromErrno(hostErrno, reading);
    }
}

// A work file as the host's user finds it: the folder's full path and the name.
std::string shownPath(int folderFd, const std::string& name) {
    std::string folder = ".";
    if (folderFd == AT_FDCWD) {
        if (char* here = ::getcwd(nullptr, 0)) {
            folder = here;
            ::free(here);
        }
    } else {
        char link[64];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", folderFd);
        char target[4096];
        ssize_t got = ::readlink(link, target, sizeof target - 1);
        if (got > 0) folder.assign(target, static_cast<std::size_t>(got));
    }
    return printableHost(folder + "/" + name);
}

// The host's words for a work file that could not be used.
std::string workFileDetail(int folderFd, const std::string& name, const char* doing, const std::string& why) {
    return std::string("can't ") + doing + " " + shownPath(folderFd, name) + ": " + why;
}

int openRegular(int folderFd, const std::string& path, FileMode mode) {
    bool reading = mode == FileMode::reading;
    // No O_TRUNC here: a file is emptied only once it is known to be a
    // regular file of its own, not something reached through a planted name.
    int flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (reading ? O_RDONLY : (O_WRONLY | O_CREAT));
    int fd;
    do {
        fd = ::openat(folderFd, path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    const char* doing = reading ? "read" : "write";
    if (fd < 0) {
        int error = errno;
        throw Failure(openErrorNumber(error, reading), workFileDetail(folderFd, path, doing, std::strerror(error)));
    }
    struct stat info {};
    // A work file that another user made (in a folder they may write to,
    // before the run) stays theirs to rewrite whenever they like, whatever
    // this run checks: it is refused, before it is emptied.
    if (fstat(fd, &info) < 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        bool regular = S_ISREG(info.st_mode);
        ::close(fd);
        throw Failure(
            pathFileAccessError,
            workFileDetail(folderFd, path, doing, regular ? "it belongs to another user" : "it is no regular file"));
    }
    int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    if (!reading && ftruncate(fd, 0) < 0) {
        int error = errno;
        ::close(fd);
        throw Failure(openErrorNumber(error, false));
    }
    return fd;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

std::string hostFileName(const Text& name) {
    if (name.find('\0') != Text::npos) throw Failure(badFileName);
    return cp437ToUtf8(name, false);
}

HostFiles::Channel& HostFiles::channelFor(int channel) {
    if (channel < 1 || channel > channelCount) throw Failure(badFileNumber);
    return channels_[static_cast<std::size_t>(channel - 1)];
}

void HostFiles::open(const Text& name, int channel, FileMode mode) {
    Channel& c = channelFor(channel);
    if (c.fd >= 0) throw Failure(fileAlreadyOpen);
    std::string path = hostFileName(name);
    int fd = openRegular(folderFd_, path, mode);
    struct stat info {};
    if (fstat(fd, &info) < 0) {
        ::close(fd);
        throw Failure(pathFileAccessError);
    }
    if (mode == FileMode::writing) {
        written_[path] = WrittenFile{info.st_dev, info.st_ino};
    } else if (auto made = written_.find(path); made != written_.end()) {
        // A work file lies in a folder that others may write to: between
        // its writing and its reading anyone there may put another file in
        // its place, or change it, and what it holds would reach a command
        // line. Only the file as it was written is read.
        const WrittenFile& w = made->second;
        bool same = info.st_dev == w.device && info.st_ino == w.inode &&
                    (!w.closed || (info.st_size == w.size && sameTime(info.st_mtim, w.modified) &&
                                   sameTime(info.st_ctim, w.statusChanged)));
        if (!same) {
            ::close(fd);
            throw Failure(pathFileAccessError,
                          workFileDetail(folderFd_, path, "read", "another program replaced or changed it"));
        }
    }
    c.fd = fd;
    c.mode = mode;
    c.buffer.clear();
    c.position = 0;
    c.ended = false;
    c.path = path;
}

bool HostFiles::haveByte(Channel& c) {
    if (c.ended) return false;
    if (c.position < c.buffer.size()) return true;
    c.buffer.resize(8192);
    c.position = 0;
    ssize_t n;
    do {
        n = ::read(c.fd, c.buffer.data(), c.buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        int error = errno;
        c.buffer.clear();
        throw Failure(errorNumberFromErrno(error, false));
    }
    c.buffer.resize(static_cast<std::size_t>(n));
    return n > 0;
}

bool HostFiles::atEnd(int channel) {
    Channel& c = channelFor(channel);
    if (c.fd < 0 || c.mode != FileMode::reading) throw Failure(badFileNumber);
    return !haveByte(c) || c.buffer[c.position] == endOfFile;
}

Text HostFiles::readLine(int channel) {
    Channel& c = channelFor(channel);
    if (c.fd < 0 || c.mode != FileMode::reading) throw Failure(badFileNumber);
    if (atEnd(channel)) throw Failure(inputPastEndOfFile);
    Text line;
    while (haveByte(c)) {
        char byte = c.buffer[c.position++];
        if (byte == endOfFile) {
            c.ended = true;
            break;
        }
        if (byte == '\r') {
            if (haveByte(c) && c.buffer[c.position] == '\n') ++c.position;
            break;
        }
        line += byte;
    }
    return line;
}

void HostFiles::flush(Channel& c) {
    bool written = writeAll(c.fd, c.buffer);
    int error = errno;
    c.buffer.clear();
    if (!written) throw Failure(errorNumberFromErrno(error, false));
}

void HostFiles::writeLine(int channel, const Text& text) {
    Channel& c = channelFor(channel);
    if (c.fd < 0 || c.mode != FileMode::writing) throw Failure(badFileNumber);
    c.buffer += text;
    c.buffer += "\r\n";
    if (c.buffer.size() >= 8192) flush(c);
}

void HostFiles::close(int channel) {
    Channel& c = channelFor(channel);
    if (c.fd < 0) return;
    int fd = c.fd;
    int error = 0;
    try {
        if (c.mode == FileMode::writing) flush(c);
    } catch (const Failure&) {
        c.fd = -1;
        ::close(fd);
        throw;
    }
    c.fd = -1;
    c.buffer.clear();
    if (c.mode == FileMode::writing) {
        struct stat info {};
        auto made = written_.find(c.path);
        if (made != written_.end() && fstat(fd, &info) == 0) {
            made->second.closed = true;
            made->second.size = info.st_size;
            made->second.modified = info.st_mtim;
            made->second.statusChanged = info.st_ctim;
        }
    }
    if (::close(fd) < 0 && errno != EINTR) error = errno;
    if (error != 0) throw Failure(errorNumberFromErrno(error, false));
}

void HostFiles::closeAll() noexcept {
    for (int channel = 1; channel <= channelCount; ++channel) {
        try {
            close(channel);
        } catch (const Failure&) {}
    }
}

void HostFiles::remove(const Text& name) {
    std::string path = hostFileName(name);
    // What another user put under the name, in a folder others may write to,
    // is theirs to remove, even for root. In a sticky folder no other user can
    // put anything in place of the user's own file between this look and the
    // unlink; where others may do that anyway, the look is all one can do.
    struct stat found {};
    if (::fstatat(folderFd_, path.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && found.st_uid != ::geteuid())
        throw Failure(pathFileAccessError, workFileDetail(folderFd_, path, "remove", "it belongs to another user"));
    // unlink removes a symbolic link itself, never what it points to.
    if (::unlinkat(folderFd_, path.c_str(), 0) < 0) {
        int error = errno;
        std::string detail = workFileDetail(folderFd_, path, "remove", std::strerror(error));
        if (error == EISDIR) throw Failure(pathFileAccessError, detail);
        throw Failure(errorNumberFromErrno(error, false), detail);
    }
    written_.erase(path);
}

FolderLock::FolderLock(const char* folder) {
    int fd;
    do {
        fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return;
    // Above the standard descriptors, even when the parent left one of them
    // closed: the keyboard and the screen are never this folder.
    if (fd <= STDERR_FILENO) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(fd);
        if (moved < 0) return;
        fd = moved;
    }
    // The lock belongs to this open of the folder; the descriptor closes at
    // every exec, so no command started meanwhile keeps it beyond the run.
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        fd_ = fd;
        return;
    }
    heldElsewhere_ = errno == EWOULDBLOCK;
    // Anyone who may read the folder may hold its lock: the refusal says who, where the system shows it.
    struct stat folderInfo {};
    if (heldElsewhere_ && ::fstat(fd, &folderInfo) == 0) holder_ = flockHolder(folderInfo);
    ::close(fd);
}

FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
}

int refuseSecondRun(const std::string& holder) {
    static_cast<void>(writeAll(STDERR_FILENO, "kestra: another run is working in this folder" +
                                                  (holder.empty() ? std::string() : ", held by " + holder) + "\n"));
    return 1;
}

} // namespace kestra
