#include "pkzip/archive_file.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "dos/dos_clock.h"
#include "dos/listed_minute.h"
#include "dos/short_names.h"
#include "pkzip/member_names.h"
#include "pkzip/safe_replace.h"

namespace kestra::pkzip {

namespace {

using zip::Error;
using zip::ErrorKind;

// How long a lock held by another program is waited for: 40 times 50 ms.
constexpr int lockAttempts = 40;
constexpr long lockPauseNanoseconds = 50'000'000;

[[noreturn]] void badArchive(const std::string& reason, int systemError = 0) {
    throw Error(ErrorKind::input, reason, systemError);
}

} // namespace

namespace {

DosClockReading fittingClock() {
    DosClockReading clock = readDosClockFromEnvironment();
    if (!clock.fits) {
        std::string assignment =
            std::string(dosClockVariable) + "=" + zip::printableHost(std::getenv(dosClockVariable));
        throw Error(ErrorKind::usage,
                    assignment +
                        " puts the clock outside the years 1980-2107 that a ZIP archive can date; nothing done");
    }
    return clock;
}

// The replaced archive's date. A caller that set the DOS clock to the minute
// a listing shows for the archive means to keep its date; the minute is all
// that the clock could be told, so the archive keeps its own time, to the
// nanosecond: its seconds, a date the listing holds to 1980-2079, and the
// first of a night's two equal hours are not lost. Any other clock dates it.
struct timespec replacedArchiveTime(const struct stat& old) {
    DosClockReading clock = fittingClock();
    if (clock.handedDown && listedMinute(clock.now) == listedMinute(old.st_mtim.tv_sec)) return old.st_mtim;
    return {clock.now, 0};
}

} // namespace

std::time_t handedDownClock() { return fittingClock().now; }

std::string withDefaultExtension(std::string_view archive) {
    std::size_t slash = archive.rfind('/');
    std::string_view last = slash == std::string_view::npos ? archive : archive.substr(slash + 1);
    std::string name(archive);
    if (last.find('.') == std::string_view::npos) name += ".ZIP";
    return name;
}

ResolvedName resolveArchiveName(std::string_view archive) {
    ResolvedName resolved;
    std::size_t slash = archive.rfind('/');
    std::string last(slash == std::string_view::npos ? archive : archive.substr(slash + 1));
    resolved.folder = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(archive.substr(0, slash));
    resolved.hostName = last;
    auto host = resolveShortName(resolved.folder, last);
    if (!host.refusal.empty()) {
        // A link is refused as such, whatever it leads to now: the file it
        // led to when listed may be one this run has rewritten since.
        struct stat st {};
        const bool link = host.listed && ::lstat((resolved.folder + "/" + host.listed->hostName).c_str(), &st) == 0 &&
                          S_ISLNK(st.st_mode);
        if (link) throw Error(ErrorKind::symbolicLink, "it is a symbolic link; name the file it points to");
        throw Error(host.listedFileChanged ? ErrorKind::changedSinceListed : ErrorKind::input,
                    host.refusal + "; left as it was");
    }
    if (host) {
        resolved.hostName = *host;
        resolved.found = true;
        resolved.listed = host.listed;
        return resolved;
    }
    // A host name that no 8.3 form could stand for (a long name typed in
    // full) is taken as it is; a name in 8.3 form is only ever what the
    // listing shows, so it never lands on another file than the one listed.
    if (!plainShortName(last)) {
        struct stat st {};
        resolved.found = ::lstat((resolved.folder + "/" + last).c_str(), &st) == 0;
    }
    return resolved;
}

ArchiveFile::ArchiveFile(std::string_view argument) {
    std::string name = withDefaultExtension(argument);
    ResolvedName resolved = resolveArchiveName(name);
    folder_ = resolved.folder;
    hostName_ = resolved.hostName;
    listed_ = resolved.listed;
    dosName_ = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    std::size_t slash = name.rfind('/');
    display_ = zip::printableHost(slash == std::string::npos ? hostName_ : name.substr(0, slash + 1) + hostName_);
}

ArchiveFile::~ArchiveFile() {
    if (fd_ >= 0) ::close(fd_);
    if (folderFd_ >= 0) ::close(folderFd_);
}

void ArchiveFile::open(bool mayCreate, bool readOnly) {
    folderFd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd_ < 0) badArchive("its folder", errno);
    if (!readOnly) zip::removeLeftoverTempFiles(folderFd_);

    // The lock keeps two runs from both rewriting the same archive and
    // losing one's change; after the wait the name must still be the file locked.
    for (int attempt = 0; attempt < 20; ++attempt) {
        struct stat named {};
        if (::fstatat(folderFd_, hostName_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && listed_)
                throw Error(ErrorKind::changedSinceListed, zip::printableHost(dosName_) + " was listed for '" +
                                                               zip::printableHost(hostName_) +
                                                               "', which is gone since; left as it was");
            if (errno == ENOENT && mayCreate) {
                exists_ = false;
                return;
            }
            if (errno == ENOENT) badArchive("no such archive");
            badArchive("", errno);
        }
        if (S_ISLNK(named.st_mode))
            throw Error(ErrorKind::symbolicLink, "it is a symbolic link; name the file it points to");
        if (!S_ISREG(named.st_mode)) badArchive("it is not a regular file");
        // O_NONBLOCK: a FIFO put there in the meantime must not hang the open.
        constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        // Only the file's owner may read without moving the access time.
        fd_ = readOnly ? ::openat(folderFd_, hostName_.c_str(), flags | O_NOATIME) : -1;
        if (fd_ < 0) fd_ = ::openat(folderFd_, hostName_.c_str(), flags);
        // A link put at the name since it was examined.
        if (fd_ < 0 && errno == ELOOP)
            throw Error(ErrorKind::symbolicLink, "it is a symbolic link; name the file it points to");
        if (fd_ < 0) badArchive("", errno);
        if (::fstat(fd_, &stat_) != 0) badArchive("", errno);
        if (!S_ISREG(stat_.st_mode)) badArchive("it is not a regular file");
        // The name the listing showed means the file it showed, or none: the
        // file now at that name is another archive, with another date.
        if (listed_ && identityOf(fd_) != listed_->identity)
            throw Error(ErrorKind::changedSinceListed, zip::printableHost(dosName_) + " was listed for '" +
                                                           zip::printableHost(hostName_) +
                                                           "', which is another file since; left as it was");
        lockOrGiveUp();
        struct stat after {};
        if (::fstatat(folderFd_, hostName_.c_str(), &after, AT_SYMLINK_NOFOLLOW) == 0 && after.st_dev == stat_.st_dev &&
            after.st_ino == stat_.st_ino) {
            if (::fstat(fd_, &stat_) != 0) badArchive("", errno);
            exists_ = true;
            archive_ = zip::readArchive(zip::FileSource(fd_));
            return;
        }
        ::close(fd_);
        fd_ = -1;
    }
    badArchive("it keeps being replaced by another program");
}

// Anyone who may read the archive may lock it: a lock held longer than
// a short wait is someone else's work in progress, or a hold meant to
// stall the batch, and this archive is passed over rather than waited on.
void ArchiveFile::lockOrGiveUp() {
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
        if (errno == EINTR) continue;
        // A file system without locks: go on unlocked, as before locks.
        if (errno != EWOULDBLOCK) return;
        if (attempt >= lockAttempts) throw Error(ErrorKind::write, "another program holds it; left as it is");
        struct timespec pause {
            0, lockPauseNanoseconds
        };
        ::nanosleep(&pause, nullptr);
    }
}

zip::WrittenArchive ArchiveFile::replace(zip::Plan plan) {
    // Renaming over the archive needs only the folder's write permission;
    // the archive's own must allow the caller to change it, or anyone who
    // may write to the folder could rewrite (and, unprivileged, take over) a
    // file they may not write. The superuser may, as with Info-ZIP's zip.
    if (exists_ && ::faccessat(folderFd_, hostName_.c_str(), W_OK, AT_EACCESS) != 0)
        throw Error(ErrorKind::write, "", errno);
    zip::TempFile temp(folderFd_);
    zip::WrittenArchive written = zip::writeArchive(archive_, fd_, plan, temp.fd());
    // The check reads the new directory back whole: the old one is let go
    // first, so that a large archive's two directories are never held at once.
    plan = {};
    archive_ = {};
#ifdef SYNC_FILE_RANGE_WRITE
    // Start writing the new archive out now, so the disk works while
    // it is checked; the flush before the rename then waits less.
    (void)::sync_file_range(temp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
    zip::verifyWritten(temp.fd(), written);
    if (exists_) {
        // Owner first: a change of owner clears set-id bits that the mode then restores.
        if (::fchown(temp.fd(), stat_.st_uid, stat_.st_gid) != 0)
            (void)::fchown(temp.fd(), static_cast<uid_t>(-1), stat_.st_gid);
        if (::fchmod(temp.fd(), stat_.st_mode & 07777) != 0)
            throw Error(ErrorKind::write, "can't set its permissions", errno);
        // After the mode: the ACL sets the group bits to its mask, as the old archive has them.
        zip::copyCarriedAttributes(fd_, temp.fd());
    } else {
        mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(temp.fd(), 0666 & ~mask) != 0) throw Error(ErrorKind::write, "can't set its permissions", errno);
    }
    const struct timespec date = exists_ ? replacedArchiveTime(stat_) : timespec{handedDownClock(), 0};
    const struct timespec times[2] = {date, date};
    if (::futimens(temp.fd(), times) != 0) throw Error(ErrorKind::write, "can't set its date", errno);
    temp.commit(hostName_, exists_, &stat_);
    // The new archive holds the listed name from now on, for the next
    // command of the run on this archive.
    if (listed_) {
        if (std::optional<FileIdentity> now = identityOf(temp.fd()))
            static_cast<void>(RunListing::handedDown().replaced(*listed_, *now));
    }
    // The old archive is done with: the system's freeing of it at its last
    // close need not hold up the caller, which waits for this process's end.
    if (exists_) {
        zip::closeReplaced(fd_);
        fd_ = -1;
    }
    return written;
}

} // namespace kestra::pkzip
