#include "host/put_back.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include "dos/posix_io.h"
#include "dos/printable.h"
#include "host/files.h"
#include "host/kept_manifest.h"

namespace kestra {
namespace {

volatile sig_atomic_t stopSignal = 0;

extern "C" void noteStop(int signalNumber) {
    if (stopSignal == 0) stopSignal = signalNumber;
}

// Ctrl-C, SIGTERM and SIGHUP stop the put-back between two archives; one ignored at start stays ignored.
void stopBetweenArchives() {
    struct sigaction action {};
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

const char* causeOf(int signalNumber) {
    return signalNumber == SIGTERM ? "SIGTERM" : signalNumber == SIGHUP ? "SIGHUP" : "Ctrl-C";
}

void say(const std::string& line) { (void)writeAll(STDOUT_FILENO, line + "\n"); }

int refuse(const std::string& line) {
    (void)writeAll(STDERR_FILENO, "kestra: " + line + "\n");
    return 2;
}

// The manifest of the folder open as fd, read whole; nullopt with why when it can't be used.
std::optional<KeptManifest> readManifest(int fd, std::string& why) {
    const int manifestFd = ::openat(fd, keptManifestName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (manifestFd < 0) {
        why = errno == ENOENT ? std::string("holds no manifest of kept archives (") + keptManifestName + ")"
                              : std::string(keptManifestName) + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    std::string text;
    if (::fstat(manifestFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = std::string(keptManifestName) + ": not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        why = std::string(keptManifestName) + ": belongs to another user";
    } else {
        text = readFromStart(manifestFd);
        if (static_cast<off_t>(text.size()) != st.st_size)
            why = std::string(keptManifestName) + ": can't be read whole";
    }
    ::close(manifestFd);
    if (!why.empty()) return std::nullopt;
    std::string fault;
    std::optional<KeptManifest> manifest = parseManifest(text, fault);
    if (!manifest) why = std::string(keptManifestName) + " can't be read, " + fault;
    return manifest;
}

// Why the archive is not the file the batch left, as a phrase; empty when it is.
std::string changedSince(const KeptFile& file, int folderFd, struct stat& now) {
    if (file.pending) return "the batch stopped before it noted its new archive";
    if (!file.made) return "it was removed during the batch";
    if (::fstatat(folderFd, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? "removed since the batch" : std::string("can't be examined: ") + std::strerror(errno);
    if (!file.made->sameFile(now)) return "replaced since the batch";
    if (!file.made->unchanged(now)) return "changed since the batch";
    return "";
}

// Takes the lock the archiver takes on an archive it edits, waiting as the archiver waits for it (40 times
// 50 ms) unless a stop comes meanwhile; false when another program held it throughout.
bool locked(int fd) {
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // A file system without locks: as the archiver, go on unlocked.
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        if (attempt >= 40 || stopSignal != 0) return false;
        struct timespec pause {
            0, 50'000'000
        };
        ::nanosleep(&pause, nullptr);
    }
}

struct Outcome {
    int putBack = 0;
    int nothingToDo = 0;
    std::vector<std::string> failures;
};

class PutBack {
public:
    PutBack(int keptFd, std::string shownKept, bool dryRun, bool nameFolders)
        : keptFd_(keptFd),
          shownKept_(std::move(shownKept)),
          dryRun_(dryRun),
          nameFolders_(nameFolders) {}

    // Puts back the files of one folder; those left stay in folder.files.
    void folder(KeptFolder& folder) {
        const std::string number = std::to_string(folder.number);
        const int archiveFd = ::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat found {};
        std::string folderFault;
        if (archiveFd < 0)
            folderFault = std::string("its folder can't be opened: ") + std::strerror(errno);
        else if (::fstat(archiveFd, &found) != 0 || static_cast<std::uint64_t>(found.st_dev) != folder.device ||
                 static_cast<std::uint64_t>(found.st_ino) != folder.inode)
            folderFault = "its folder is another folder since the batch";
        // A batch at work in the folder would edit the archives being put back: the folder is held as a run holds it.
        std::optional<FolderLock> lock;
        if (folderFault.empty() && !dryRun_) lock.emplace(folder.path.c_str());
        if (lock && lock->heldElsewhere()) folderFault = "another run is working in its folder";
        const int keptFd = ::openat(keptFd_, number.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folderFault.empty() && keptFd < 0) folderFault = "its old file is gone from " + quotedHost(shownKept_);
        std::vector<KeptFile> left;
        for (KeptFile& file : folder.files) {
            if (stopSignal != 0 && !stoppedAt_) stoppedAt_ = done_ + 1;
            if (stoppedAt_) {
                left.push_back(file);
                continue;
            }
            ++done_;
            const std::string shown = printableHost(nameFolders_ ? folder.path + "/" + file.name : file.name);
            std::string why = folderFault.empty() ? one(file, archiveFd, keptFd, shown) : folderFault;
            if (why == stoppedHere) {
                stoppedAt_ = done_;
                left.push_back(file);
            } else if (why == keptAgain) {
                left.push_back(file);
            } else if (!why.empty()) {
                say(shown + ": left as it is, " + why);
                outcome_.failures.push_back(shown + ": " + why + "; its old file stays in " +
                                            quotedHost(shownKept_ + "/" + number));
                left.push_back(file);
            }
        }
        folder.files = std::move(left);
        if (!dryRun_ && keptFd >= 0) (void)::fsync(keptFd);
        if (!dryRun_ && folder.files.empty()) (void)::unlinkat(keptFd_, number.c_str(), AT_REMOVEDIR);
        if (keptFd >= 0) ::close(keptFd);
        if (archiveFd >= 0) ::close(archiveFd);
    }

    const Outcome& outcome() const { return outcome_; }
    int stoppedAt() const { return stoppedAt_.value_or(0); }

private:
    // What one kept that stays kept comes back as, without a line of its own (a dry run's pending one).
    static constexpr const char* keptAgain = "\x01";
    // What one that a stop kept from being put back comes back as.
    static constexpr const char* stoppedHere = "\x02";

    // Puts one archive back; empty when it is done (or would be), else why it is left.
    std::string one(const KeptFile& file, int archiveFd, int keptFd, const std::string& shown) {
        const char* name = file.name.c_str();
        struct stat kept {};
        struct stat now {};
        if (::fstatat(keptFd, name, &kept, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(kept.st_mode) ||
            !file.old.sameContent(kept))
            return "its old file in " + quotedHost(shownKept_) + " is gone or changed since the batch";
        if (file.pending && ::fstatat(archiveFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && file.old.sameFile(now)) {
            // The batch stopped before it had replaced this archive: there is nothing to put back.
            ++outcome_.nothingToDo;
            if (dryRun_) return keptAgain;
            ::unlinkat(keptFd, name, 0);
            return "";
        }
        if (std::string why = changedSince(file, archiveFd, now); !why.empty()) return why;
        if (dryRun_) {
            say(shown + ": would be put back");
            ++outcome_.putBack;
            return "";
        }
        // The lock the archiver takes on the archive it edits: an edit under way now holds it.
        const int current = ::openat(archiveFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (current < 0) return std::string("can't be opened: ") + std::strerror(errno);
        std::string why;
        struct stat held {};
        if (!locked(current))
            why = stopSignal != 0 ? stoppedHere : "another program holds it";
        else if (::fstat(current, &held) != 0 || !file.made->unchanged(held) ||
                 ::fstatat(archiveFd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !file.made->sameFile(now))
            why = "changed since the batch";
        if (why.empty()) why = rename(file, archiveFd, keptFd);
        ::close(current);
        if (!why.empty()) return why;
        say(shown + ": put back");
        ++outcome_.putBack;
        return "";
    }

    // The old file renamed over the archive, flushed first, with its old times; the folders flushed after.
    std::string rename(const KeptFile& file, int archiveFd, int keptFd) {
        const char* name = file.name.c_str();
        const int old = ::openat(keptFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (old < 0) return std::string("its old file can't be opened: ") + std::strerror(errno);
        const struct timespec times[2] = {file.old.accessed, file.old.modified};
        // Its date never moved while kept; reading it may have moved the access time.
        (void)::futimens(old, times);
        const bool flushed = ::fsync(old) == 0 || errno == EINVAL;
        const int flushError = errno;
        ::close(old);
        if (!flushed) return std::string("its old file can't be flushed: ") + std::strerror(flushError);
        if (::renameat(keptFd, name, archiveFd, name) != 0)
            return std::string("can't be put back: ") + std::strerror(errno);
        (void)::fsync(archiveFd);
        return "";
    }

    int keptFd_;
    std::string shownKept_;
    bool dryRun_;
    bool nameFolders_;
    int done_ = 0;
    std::optional<int> stoppedAt_;
    Outcome outcome_;
};

} // namespace

int putBack(const std::string& path, bool dryRun) {
    const std::string shown = "--put-back " + quotedHost(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        const bool link =
            errno == ELOOP || errno == ENOTDIR ? ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) : false;
        return refuse(shown + ": " + (link ? std::string("a symbolic link") : std::strerror(errno)));
    }
    struct stat folder {};
    std::string why;
    std::optional<KeptManifest> manifest;
    if (::fstat(fd, &folder) != 0)
        why = std::strerror(errno);
    else if (folder.st_uid != ::geteuid())
        why = "belongs to another user";
    else if (!dryRun && ::flock(fd, LOCK_EX | LOCK_NB) != 0)
        why = "another run is using it";
    else
        manifest = readManifest(fd, why);
    if (!manifest) {
        ::close(fd);
        return refuse(shown + ": " + why);
    }
    stopBetweenArchives();
    int total = 0;
    for (const KeptFolder& kept : manifest->folders) total += static_cast<int>(kept.files.size());
    PutBack putting(fd, path, dryRun, manifest->folders.size() > 1);
    for (KeptFolder& kept : manifest->folders) putting.folder(kept);
    // The manifest written fails nothing put back: a put-back again finds those gone from the folder.
    const bool written = dryRun || writeManifest(fd, *manifest);
    const int writeError = errno;
    ::close(fd);
    if (!written) refuse(shown + ": can't write the manifest: " + std::strerror(writeError));
    if (putting.stoppedAt() > 0)
        say("Stopped by " + std::string(causeOf(stopSignal)) + " at archive " + std::to_string(putting.stoppedAt()) +
            " of " + std::to_string(total) + ": nothing more was put back.");
    const Outcome& outcome = putting.outcome();
    const std::size_t failed = outcome.failures.size();
    say(std::to_string(outcome.putBack) + (outcome.putBack == 1 ? " archive " : " archives ") +
        (dryRun ? "would be put back, " : "put back, ") + std::to_string(outcome.nothingToDo) +
        " with nothing to do, " + std::to_string(failed) + " failed" + (failed > 0 ? ":" : ""));
    for (const std::string& failure : outcome.failures) say(failure);
    if (stopSignal == SIGTERM || stopSignal == SIGHUP) {
        ::signal(stopSignal, SIG_DFL);
        ::raise(stopSignal);
    }
    if (stopSignal != 0) return 128 + stopSignal;
    return failed > 0 || !written ? 1 : 0;
}

} // namespace kestra
