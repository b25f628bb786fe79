#include "pkzip/safe_replace.h"

#include "dos/folder_flush.h"
#include "dos/posix_io.h"
#include "pkzip/member_names.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <string_view>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace kestra::zip {

namespace {

// What the signal handler needs to remove a named temporary file: only
// plain storage, since it may run at any instruction.
volatile sig_atomic_t cleanupArmed = 0;
int cleanupFolderFd = -1;
char cleanupName[64];

const int cleanupSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The line a Ctrl-C prints while the archive is still as it was, ready to
// be written as it is: the handler can do no more than write(2) it.
char interruptLine[4096];
volatile sig_atomic_t interruptLineLength = 0;

// The texts a signal writes besides; the handler reads the array through the
// pointer, which changes only while the signals are held.
std::vector<SignalText>* signalTexts = nullptr;

// Set the moment the new archive has taken the old one's place: the edit is
// done then, and a signal after it must not make it look undone.
volatile sig_atomic_t archiveInPlace = 0;

void removeAndDie(int signalNumber) {
    // The rest (the line that says so, the exit status 0) follows at once.
    if (archiveInPlace) return;
    if (cleanupArmed) ::unlinkat(cleanupFolderFd, cleanupName, 0);
    if (signalNumber == SIGINT && interruptLineLength > 0)
        (void)writeAll(STDERR_FILENO, std::string_view(interruptLine, static_cast<std::size_t>(interruptLineLength)));
    if (signalTexts != nullptr)
        for (const SignalText& text : *signalTexts)
            if (signalNumber == SIGINT || !text.interruptOnly) (void)writeAll(text.fd, text.text);
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

// Keeps the handler from running while the name it would remove changes
// meaning (being created, or becoming the archive itself by rename).
class SignalBlock {
public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        for (int s : cleanupSignals) sigaddset(&set, s);
        ::sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalBlock() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

// The names a named temporary file takes, tried in turn. A run holds a lock
// on its temporary file from its creation to its rename, so a file under one
// of these names that no one holds was left by a run killed between naming
// it and the rename; any run in the folder may remove it. The few names keep
// that search to a few lookups, whatever the folder holds.
constexpr int namedSlots = 8;

std::string slotName(int slot) { return ".pkzip-" + std::to_string(slot) + ".tmp"; }

// Beyond the slots (as many runs at once in one folder) a name of chance.
std::string randomName() {
    static std::mt19937_64 generator{std::random_device{}() ^ static_cast<std::uint64_t>(::getpid())};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = ".pkzip-";
    for (int i = 0; i < 12; ++i) name += letters[generator() % 36];
    return name + ".tmp";
}

void arm(int folderFd, const std::string& name) {
    cleanupFolderFd = folderFd;
    std::snprintf(cleanupName, sizeof cleanupName, "%s", name.c_str());
    cleanupArmed = 1;
}

void disarm() { cleanupArmed = 0; }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the file under name when a killed run of this user left it: a
// regular file of the user's own that no live run holds. Another user's,
// in a folder that others may write to, is theirs to remove, even for root.
// The name must still lead to the file that was found unheld, or it is
// someone's new file and stays.
void removeIfLeftover(int folderFd, const std::string& name) {
    struct stat found {};
    if (::fstatat(folderFd, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(found.st_mode) ||
        found.st_uid != ::geteuid())
        return;
    int fd = ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held {
    }, still{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_uid == ::geteuid() &&
        ::fstatat(folderFd, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, still))
        ::unlinkat(folderFd, name.c_str(), 0);
    ::close(fd);
}

void (*beforeRenameHook)() = nullptr;

// With the signals held: from here on the archive is the new one.
void markInPlace() {
    interruptLineLength = 0;
    // Freed by the next setSignalTexts: the handler may not free.
    if (signalTexts != nullptr) signalTexts->clear();
    archiveInPlace = 1;
}

FlushCounts counts;

// Whether a file is as it was: its size, and its modification and change
// times to the nanosecond (a write, a truncation, a change of mode or owner).
bool unchanged(const struct stat& now, const struct stat& expected) {
    return now.st_size == expected.st_size && now.st_mtim.tv_sec == expected.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == expected.st_mtim.tv_nsec && now.st_ctim.tv_sec == expected.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == expected.st_ctim.tv_nsec;
}

} // namespace

void installSignalCleanup() {
    struct sigaction action {};
    action.sa_handler = removeAndDie;
    sigemptyset(&action.sa_mask);
    for (int s : cleanupSignals) sigaddset(&action.sa_mask, s);
    for (int s : cleanupSignals) {
        struct sigaction old {};
        // A signal the parent chose to ignore stays ignored.
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
    // Past a file-size limit write() then fails with EFBIG and the failure
    // path cleans up, instead of the process dying with the file in place.
    ::signal(SIGXFSZ, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
}

void setInterruptLine(const std::string& line) {
    SignalBlock block;
    std::size_t length = std::min(line.size(), sizeof interruptLine);
    std::memcpy(interruptLine, line.data(), length);
    // A line cut to the buffer still ends the line.
    if (length > 0) interruptLine[length - 1] = '\n';
    interruptLineLength = static_cast<sig_atomic_t>(length);
}

void setSignalTexts(std::vector<SignalText> texts) {
    auto* next = texts.empty() ? nullptr : new std::vector<SignalText>(std::move(texts));
    std::vector<SignalText>* old;
    {
        SignalBlock block;
        old = signalTexts;
        signalTexts = next;
    }
    delete old;
}

void removeLeftoverTempFiles(int folderFd) {
    for (int slot = 0; slot < namedSlots; ++slot) removeIfLeftover(folderFd, slotName(slot));
}

void setBeforeRenameHook(void (*hook)()) { beforeRenameHook = hook; }

namespace {

// Whether an attribute is the file's own data, carried over to its
// replacement. The others are the system's (security labels, file
// capabilities, the trusted namespace), set by their own rules.
bool carriedAttribute(std::string_view name) { return name.starts_with("user.") || name == "system.posix_acl_access"; }

// An attribute's value, or its list of names, read whole; the size is asked
// first and asked again when the value grew in between. Nothing when the
// file system keeps no attributes or the attribute went meanwhile.
template <typename Read>
std::optional<std::string> readWhole(Read read) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        ssize_t size = read(nullptr, 0);
        if (size < 0) break;
        std::string value(static_cast<std::size_t>(size), '\0');
        ssize_t got = read(value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return value;
        }
        if (errno != ERANGE) break;
    }
    if (errno == ENOTSUP || errno == ENODATA) return std::nullopt;
    throw Error(ErrorKind::write, "can't read its extended attributes", errno);
}

} // namespace

void copyCarriedAttributes(int fromFd, int toFd) {
    auto names = readWhole([&](char* buffer, std::size_t size) { return ::flistxattr(fromFd, buffer, size); });
    if (!names) return;
    for (std::size_t at = 0; at < names->size();) {
        std::string name(names->c_str() + at);
        at += name.size() + 1;
        if (!carriedAttribute(name)) continue;
        auto value =
            readWhole([&](char* buffer, std::size_t size) { return ::fgetxattr(fromFd, name.c_str(), buffer, size); });
        if (!value) continue;
        if (::fsetxattr(toFd, name.c_str(), value->data(), value->size(), 0) != 0)
            throw Error(ErrorKind::write, "can't keep its extended attribute " + printableHost(name), errno);
    }
}

TempFile::TempFile(int folderFd) : folderFd_(folderFd) {
    // Each edit is undone until its own rename, also in a process that
    // makes several one after the other.
    archiveInPlace = 0;
#ifdef O_TMPFILE
    fd_ = ::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        // Held before it has a name, so that no run takes it for a leftover.
        (void)::flock(fd_, LOCK_EX | LOCK_NB);
        return;
    }
    // File systems without unnamed files answer with one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        throw Error(ErrorKind::write, "can't create a temporary file", errno);
#endif
    for (int attempt = 0; attempt < namedSlots + 100; ++attempt) {
        std::string name = attempt < namedSlots ? slotName(attempt) : randomName();
        SignalBlock block;
        arm(folderFd, name);
        fd_ = ::openat(folderFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            // Unheld for a moment after its creation, the file may have been
            // taken for a leftover (and be held, or gone): then the next name is tried.
            bool taken = ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            struct stat created {
            }, still{};
            if (taken || ::fstat(fd_, &created) != 0 ||
                ::fstatat(folderFd, name.c_str(), &still, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(created, still)) {
                ::close(fd_);
                fd_ = -1;
                disarm();
                continue;
            }
            named_ = true;
            name_ = name;
            return;
        }
        disarm();
        if (errno != EEXIST) throw Error(ErrorKind::write, "can't create a temporary file", errno);
        if (attempt < namedSlots) removeIfLeftover(folderFd, name);
    }
    throw Error(ErrorKind::write, "can't create a temporary file", EEXIST);
}

void TempFile::forget() {
    if (named_) {
        SignalBlock block;
        ::unlinkat(folderFd_, name_.c_str(), 0);
        named_ = false;
        disarm();
    }
}

TempFile::~TempFile() {
    forget();
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Renames from to the new name to in the folder open as folderFd, refusing
// to overwrite a file that has taken that name meanwhile; false where the
// system has no such rename (the caller links and unlinks instead).
bool renamedWithoutReplacing(int folderFd, const char* from, const char* to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(folderFd, from, folderFd, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) throw Error(ErrorKind::write, "can't create the archive", errno);
#else
    (void)folderFd, (void)from, (void)to;
#endif
    return false;
}

} // namespace

void TempFile::flushData() {
    // fsync rather than fdatasync: the mode, owner and date set on the file
    // must reach the disk with its data.
    if (::fsync(fd_) != 0) throw Error(ErrorKind::write, "can't flush the new archive to disk", errno);
    ++counts.files;
}

void TempFile::linkAsNew(const std::string& name) {
    // An unnamed file linked straight under the final name: the link
    // fails if the name has appeared meanwhile, so nothing is overwritten.
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    SignalBlock block;
    if (::linkat(AT_FDCWD, self.c_str(), folderFd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
        ::linkat(fd_, "", folderFd_, name.c_str(), AT_EMPTY_PATH) != 0)
        throw Error(ErrorKind::write, "can't create the archive", errno);
    markInPlace();
}

void TempFile::nameHidden() {
    std::string self = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; !named_ && attempt < namedSlots + 100; ++attempt) {
        std::string temp = attempt < namedSlots ? slotName(attempt) : randomName();
        SignalBlock block;
        if (::linkat(AT_FDCWD, self.c_str(), folderFd_, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
            ::linkat(fd_, "", folderFd_, temp.c_str(), AT_EMPTY_PATH) == 0) {
            named_ = true;
            name_ = temp;
            arm(folderFd_, temp);
        } else if (errno != EEXIST) {
            throw Error(ErrorKind::write, "can't name the new archive", errno);
        } else if (attempt < namedSlots) {
            removeIfLeftover(folderFd_, temp);
        }
    }
    if (!named_) throw Error(ErrorKind::write, "can't name the new archive", EEXIST);
}

void TempFile::renameOver(const std::string& name, const struct stat& expected) {
    // The name must still be the file that was read, as it was read:
    // had it been replaced or written meanwhile (even while the new
    // one was being flushed), the rename would throw away someone's work.
    struct stat now {};
    if (::fstatat(folderFd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, expected))
        throw Error(ErrorKind::write, "it was replaced while being rewritten", EBUSY);
    if (!unchanged(now, expected)) throw Error(ErrorKind::write, "it changed while being rewritten; left as it is");
    if (::renameat(folderFd_, name_.c_str(), folderFd_, name.c_str()) != 0)
        throw Error(ErrorKind::write, "can't replace the archive", errno);
    markInPlace();
}

void TempFile::renameAsNew(const std::string& name) {
    if (!renamedWithoutReplacing(folderFd_, name_.c_str(), name.c_str())) {
        if (::linkat(folderFd_, name_.c_str(), folderFd_, name.c_str(), 0) != 0)
            throw Error(ErrorKind::write, "can't create the archive", errno);
        ::unlinkat(folderFd_, name_.c_str(), 0);
    }
    markInPlace();
}

void TempFile::flushFolder() {
    // The new name must survive a crash as surely as the data behind it.
    // The archive is already in place here, so a failure to flush cannot be
    // reported as a failed change: either name on disk holds a whole archive.
    // The rename is atomic, so without the flush a crash leaves the old or the
    // new archive; a caller that runs several edits in the folder may say it
    // flushes the folder itself, once for them all.
    const char* flush = std::getenv(folderFlushVariable);
    if (flush == nullptr || std::strcmp(flush, folderFlushedByCaller) != 0) {
        (void)::fsync(folderFd_);
        ++counts.folders;
    }
}

void TempFile::commit(const std::string& name, bool replacing, const struct stat* expected) {
    flushData();
    if (!named_ && !replacing) {
        linkAsNew(name);
    } else {
        if (!named_) nameHidden();
        SignalBlock block;
        // Signals are held from the last check to the rename: one that comes
        // meanwhile ends the edit as undone before the rename, or finds it done.
        if (beforeRenameHook != nullptr) beforeRenameHook();
        if (replacing)
            renameOver(name, *expected);
        else
            renameAsNew(name);
        named_ = false;
        disarm();
    }
    // In its place now, the file is no one's work in progress.
    (void)::flock(fd_, LOCK_UN);
    flushFolder();
}

FlushCounts flushCounts() { return counts; }

namespace {

// From about this size on the freeing at the last close is worth the closing
// process: it costs milliseconds from a few megabytes on (where the disk
// discards the freed blocks, it waits for that too), against a tenth of one
// for starting the process. Below, edits one after the other were no faster
// with it: the next one's flush then waited for the discard instead.
constexpr std::uint64_t closerFromBytes = 2 << 20;

void (*closerStartedHook)(pid_t) = nullptr;

// Closes the descriptors from first to last: in one call, or one at a time
// where the system has no call for a range.
void closeRange(unsigned first, unsigned last) {
    if (first > last || ::close_range(first, last, 0) == 0) return;
    struct rlimit limit {};
    unsigned most = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (unsigned fd = first; fd <= last && fd < most; ++fd) ::close(static_cast<int>(fd));
}

// The closing process: it keeps the file's descriptor and the end of the
// pipe that says the caller has closed its own, nothing else (the caller's
// output pipes above all, which its reader must see closed when the caller
// ends). A signal that would end the caller ends it, closing the file with it.
[[noreturn]] void closeAndEnd(int fd, int released) {
    // The descriptors first: the caller's reader may be waiting for the caller's output to close.
    unsigned low = static_cast<unsigned>(std::min(fd, released)), high = static_cast<unsigned>(std::max(fd, released));
    if (low > 0) closeRange(0, low - 1);
    closeRange(low + 1, high - 1);
    closeRange(high + 1, ~0U);
    for (int s : cleanupSignals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) ::signal(s, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char byte;
    while (::read(released, &byte, 1) < 0 && errno == EINTR) {}
    ::close(fd);
    ::_exit(0);
}

} // namespace

void setCloserStartedHook(void (*hook)(pid_t)) { closerStartedHook = hook; }

void closeReplaced(int fd) {
    // The lock is the open file's, which the closing process shares; a run
    // waiting for it on the replaced file need not wait for that close.
    (void)::flock(fd, LOCK_UN);
    struct stat st {};
    int released[2];
    if (::fstat(fd, &st) != 0 || st.st_nlink != 0 || static_cast<std::uint64_t>(st.st_blocks) * 512 < closerFromBytes ||
        ::pipe2(released, O_CLOEXEC) != 0) {
        ::close(fd);
        return;
    }
    pid_t closer = ::fork();
    if (closer == 0) closeAndEnd(fd, released[0]);
    if (closer > 0 && closerStartedHook != nullptr) closerStartedHook(closer);
    // Closed first, so that the closing process's close is the last one.
    ::close(fd);
    ::close(released[1]);
    ::close(released[0]);
}

} // namespace kestra::zip
