#include "pkzip/safe_replace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

namespace kestra::zip {

namespace {

// What the signal handler needs to remove a named temporary file: only
// plain storage, since it may run at any instruction.
volatile sig_atomic_t cleanupArmed = 0;
int cleanupFolderFd = -1;
char cleanupName[64];

const int cleanupSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

void removeAndDie(int signalNumber) {
    if (cleanupArmed) ::unlinkat(cleanupFolderFd, cleanupName, 0);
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

TempFile::TempFile(int folderFd) : folderFd_(folderFd) {
#ifdef O_TMPFILE
    fd_ = ::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return;
    // File systems without unnamed files answer with one of these.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
        throw Error(ExitCode::writeFailed, "can't create a temporary file", errno);
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = randomName();
        SignalBlock block;
        arm(folderFd, name);
        fd_ = ::openat(folderFd, name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ >= 0) {
            named_ = true;
            name_ = name;
            return;
        }
        disarm();
        if (errno != EEXIST) throw Error(ExitCode::writeFailed, "can't create a temporary file", errno);
    }
    throw Error(ExitCode::writeFailed, "can't create a temporary file", EEXIST);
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

void TempFile::commit(const std::string& name, bool replacing, const struct stat* expected) {
    // fsync rather than fdatasync: the mode, owner and date set on the file
    // must reach the disk with its data.
    if (::fsync(fd_) != 0) throw Error(ExitCode::writeFailed, "can't flush the new archive to disk", errno);

    if (!named_ && !replacing) {
        // An unnamed file linked straight under the final name: the link
        // fails if the name has appeared meanwhile, so nothing is overwritten.
        std::string self = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, self.c_str(), folderFd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
            ::linkat(fd_, "", folderFd_, name.c_str(), AT_EMPTY_PATH) != 0)
            throw Error(ExitCode::writeFailed, "can't create the archive", errno);
    } else {
        if (!named_) {
            std::string self = "/proc/self/fd/" + std::to_string(fd_);
            for (int attempt = 0; !named_ && attempt < 100; ++attempt) {
                std::string temp = randomName();
                SignalBlock block;
                if (::linkat(AT_FDCWD, self.c_str(), folderFd_, temp.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
                    ::linkat(fd_, "", folderFd_, temp.c_str(), AT_EMPTY_PATH) == 0) {
                    named_ = true;
                    name_ = temp;
                    arm(folderFd_, temp);
                } else if (errno != EEXIST) {
                    throw Error(ExitCode::writeFailed, "can't name the new archive", errno);
                }
            }
            if (!named_) throw Error(ExitCode::writeFailed, "can't name the new archive", EEXIST);
        }
        SignalBlock block;
        if (replacing) {
            // The name must still be the file that was read: had it been
            // replaced meanwhile, the rename would throw away someone's work.
            struct stat now {};
            if (::fstatat(folderFd_, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != expected->st_dev ||
                now.st_ino != expected->st_ino)
                throw Error(ExitCode::writeFailed, "it was replaced while being rewritten", EBUSY);
            if (::renameat(folderFd_, name_.c_str(), folderFd_, name.c_str()) != 0)
                throw Error(ExitCode::writeFailed, "can't replace the archive", errno);
        } else {
#ifdef RENAME_NOREPLACE
            if (::renameat2(folderFd_, name_.c_str(), folderFd_, name.c_str(), RENAME_NOREPLACE) != 0) {
                if (errno != EINVAL && errno != ENOSYS) throw Error(ExitCode::writeFailed, "can't create the archive", errno);
#else
            {
#endif
                if (::linkat(folderFd_, name_.c_str(), folderFd_, name.c_str(), 0) != 0)
                    throw Error(ExitCode::writeFailed, "can't create the archive", errno);
                ::unlinkat(folderFd_, name_.c_str(), 0);
            }
        }
        named_ = false;
        disarm();
    }
    // The new name must survive a crash as surely as the data behind it.
    // The archive is already in place here, so a failure to flush cannot be
    // reported as a failed change: either name on disk holds a whole archive.
    (void)::fsync(folderFd_);
}

} // namespace kestra::zip
