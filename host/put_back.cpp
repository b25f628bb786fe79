/*
 * Moves old archives, kept in a folder with a manifest, back over the files a batch made in their
 * place, and gives HostPlatform its put-back services. PutBackFolder::open takes the folder and
 * its manifest, and the constructor lays the manifest's files out in one flat order, whose index
 * names an archive in every later call. check, putBack and letGo first enter the archive's folder,
 * so one folder's descriptors, lock and fault are held at a time. settle comes last: it leaves
 * that folder and writes the manifest again with the archives not marked in done_.
 */
#include "host/put_back.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "dos/posix_io.h"
#include "dos/printable.h"
#include "host/host_platform.h"

namespace kestra {
namespace {

// The manifest of the folder open as fd, read whole; nullopt with why when it can't be used.
std::optional<KeptManifest> readManifest(int fd, std::string& why) {
    // O_NOFOLLOW refuses a symbolic link under the manifest's name, and O_NONBLOCK keeps the open
    // from hanging on a FIFO before the file type can be looked at.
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
        // A read that failed part way, or a file that changed length meanwhile, shows as a size
        // other than the one fstat gave, so a partial manifest never reaches the parser.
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

// Takes the lock the archiver takes on an archive it edits, waiting as the archiver waits for it (40 times
// 50 ms) unless a stop is requested meanwhile; false when another program held it throughout.
bool locked(int fd, const std::function<bool()>& stopRequested) {
    for (int attempt = 0;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        // A file system without locks: as the archiver, go on unlocked.
        if (errno != EWOULDBLOCK && errno != EINTR) return true;
        // The test comes after a failed try, so there are up to 41 tries with 40 pauses between
        // them, about 2 seconds in all. A stop is noticed within one pause.
        if (attempt >= 40 || stopRequested()) return false;
        struct timespec pause {
            0, 50'000'000
        };
        ::nanosleep(&pause, nullptr);
    }
}

} // namespace

// Returns null with the reason in refusal. On success the object owns the descriptor, and with it
// the lock on the folder, which lasts until the descriptor is closed; a dry run takes no lock.
std::unique_ptr<PutBackFolder> PutBackFolder::open(const std::string& path, bool dryRun, std::string& refusal) {
    const std::string shown = "--put-back " + quotedHost(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st {};
        // With O_DIRECTORY and O_NOFOLLOW a symbolic link can fail as either of these errors, and
        // ENOTDIR also stands for a plain file, so lstat decides which words the user gets.
        const bool link =
            errno == ELOOP || errno == ENOTDIR ? ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) : false;
        refusal = shown + ": " + (link ? std::string("a symbolic link") : std::strerror(errno));
        return nullptr;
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
        refusal = shown + ": " + why;
        return nullptr;
    }
    return std::unique_ptr<PutBackFolder>(new PutBackFolder(fd, path, dryRun, std::move(*manifest)));
}

PutBackFolder::PutBackFolder(int fd, std::string path, bool dryRun, KeptManifest manifest)
    : fd_(fd),
      path_(std::move(path)),
      dryRun_(dryRun),
      manifest_(std::move(manifest)) {
    // Flattens folders and files into one index: with folders of 2 and 3 files, archive 3 is
    // folder 1, file 1. The member is read here, as the parameter has been moved from.
    for (std::size_t folder = 0; folder < manifest_.folders.size(); ++folder)
        for (std::size_t file = 0; file < manifest_.folders[folder].files.size(); ++file)
            order_.emplace_back(folder, file);
    done_.assign(order_.size(), false);
}

PutBackFolder::~PutBackFolder() {
    // Settling writes through fd_, so it has to come before the close. After an explicit settle
    // this call does nothing; otherwise its message is dropped, as a destructor has no one to give
    // it to.
    static_cast<void>(settle());
    ::close(fd_);
}

// The list follows order_, so an entry's position is the index the other methods take. Each entry
// pairs the shown name with the numbered folder its old file is kept in.
std::vector<KeptArchive> PutBackFolder::archives() const {
    // Several folders: each archive named after its folder, as the batch names them.
    const bool nameFolders = manifest_.folders.size() > 1;
    std::vector<KeptArchive> archives;
    for (const auto& [folder, file] : order_) {
        const KeptFolder& kept = manifest_.folders[folder];
        const std::string& name = kept.files[file].name;
        archives.push_back({nameFolders ? kept.path + "/" + name : name, path_ + "/" + std::to_string(kept.number)});
    }
    return archives;
}

// An index outside the order throws std::out_of_range. The lookup goes through the manifest's file
// lists, which settle replaces, so it holds good until then.
const KeptFile& PutBackFolder::fileOf(std::size_t archive) const {
    return manifest_.folders[order_.at(archive).first].files[order_.at(archive).second];
}

// Makes folder the current one. Consecutive archives of one folder reuse its descriptors, its lock
// and any fault already found, so a fault is not looked for again until another folder has been
// entered.
void PutBackFolder::enter(std::size_t folder) {
    if (folder_ == folder) return;
    leave();
    folder_ = folder;
    const KeptFolder& kept = manifest_.folders[folder];
    // The path may lead to another folder by now, so the device and inode of what was opened are
    // compared with those the manifest noted.
    archiveFd_ = ::open(kept.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat found {};
    if (archiveFd_ < 0)
        folderFault_ = {KeptArchiveFound::folderUnopened, std::strerror(errno)};
    else if (::fstat(archiveFd_, &found) != 0 || static_cast<std::uint64_t>(found.st_dev) != kept.device ||
             static_cast<std::uint64_t>(found.st_ino) != kept.inode)
        folderFault_ = {KeptArchiveFound::folderReplaced, ""};
    // A batch at work in the folder would edit the archives being put back: the folder is held as a run holds it.
    if (!folderFault_ && !dryRun_) lock_.emplace(kept.path.c_str());
    if (lock_ && lock_->heldElsewhere()) folderFault_ = {KeptArchiveFound::folderHeld, ""};
    // Opened even when the archive's folder has a fault, because letGo needs just this descriptor.
    // An earlier fault is kept in preference to a missing kept folder.
    keptFd_ = ::openat(fd_, std::to_string(kept.number).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (!folderFault_ && keptFd_ < 0) folderFault_ = {KeptArchiveFound::keptFolderGone, ""};
}

void PutBackFolder::leave() {
    if (!folder_) return;
    // One flush here covers every old file renamed or removed out of the kept folder while it was
    // current.
    if (!dryRun_ && keptFd_ >= 0) static_cast<void>(::fsync(keptFd_));
    if (keptFd_ >= 0) ::close(keptFd_);
    if (archiveFd_ >= 0) ::close(archiveFd_);
    keptFd_ = archiveFd_ = -1;
    lock_.reset();
    folderFault_.reset();
    folder_.reset();
}

// The tests run from the broadest fault to the narrowest and the first that applies is the answer,
// so each later one may rely on those before it: the folder is usable, then the old file is there,
// then the archive is judged.
KeptArchiveCheck PutBackFolder::check(std::size_t archive) {
    enter(order_.at(archive).first);
    if (folderFault_) return *folderFault_;
    const KeptFile& file = fileOf(archive);
    const char* name = file.name.c_str();
    struct stat kept {};
    struct stat now {};
    if (::fstatat(keptFd_, name, &kept, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(kept.st_mode) ||
        !file.old.sameContent(kept))
        return {KeptArchiveFound::oldFileGone, ""};
    // For a pending entry the name may still lead to the old file itself, which means it was not
    // replaced. Anything else under that name, or nothing, is reported as not noted.
    if (file.pending && ::fstatat(archiveFd_, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && file.old.sameFile(now))
        return {KeptArchiveFound::oldFile, ""};
    if (file.pending) return {KeptArchiveFound::notNoted, ""};
    if (!file.made) return {KeptArchiveFound::removedDuringBatch, ""};
    if (::fstatat(archiveFd_, name, &now, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? KeptArchiveCheck{KeptArchiveFound::removedSince, ""}
                               : KeptArchiveCheck{KeptArchiveFound::unexamined, std::strerror(errno)};
    // Identity is asked before content: another file under the name counts as replaced, and the
    // batch's own file with later edits as changed.
    if (!file.made->sameFile(now)) return {KeptArchiveFound::replacedSince, ""};
    if (!file.made->unchanged(now)) return {KeptArchiveFound::changedSince, ""};
    return {KeptArchiveFound::batchFile, ""};
}

// Three outcomes: an empty string when the old file is back, a reason when it is not, and nullopt
// when a stop was requested during the wait for the lock.
std::optional<std::string> PutBackFolder::putBack(std::size_t archive, const std::function<bool()>& stopRequested) {
    enter(order_.at(archive).first);
    const KeptFile& file = fileOf(archive);
    const char* name = file.name.c_str();
    // The lock the archiver takes on the archive it edits: an edit under way now holds it.
    const int current = ::openat(archiveFd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (current < 0) return std::string("can't be opened: ") + std::strerror(errno);
    std::optional<std::string> why;
    struct stat held {};
    struct stat now {};
    // The wait can last seconds, so the archive is examined again once the lock is held: the open
    // file must be unchanged since the batch made it, and the name must still lead to that same
    // file.
    if (!locked(current, stopRequested)) {
        if (!stopRequested()) why = "another program holds it";
    } else if (::fstat(current, &held) != 0 || !file.made || !file.made->unchanged(held) ||
               ::fstatat(archiveFd_, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !file.made->sameFile(now)) {
        why = "changed since the batch";
    } else {
        why = "";
        // The old file renamed over the archive, flushed first, with its old times; the folders flushed after.
        const int old = ::openat(keptFd_, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (old < 0) {
            why = std::string("its old file can't be opened: ") + std::strerror(errno);
        } else {
            // futimens takes the access time first and the modification time second.
            const struct timespec times[2] = {file.old.accessed, file.old.modified};
            // Its date never moved while kept; reading it may have moved the access time.
            static_cast<void>(::futimens(old, times));
            // EINVAL means the file can't be synced at all on this file system, which is no reason
            // to refuse. The error is saved at once because close may overwrite errno.
            const bool flushed = ::fsync(old) == 0 || errno == EINVAL;
            const int flushError = errno;
            ::close(old);
            // A failed flush stops before the rename, leaving both files where they are. The
            // rename itself replaces the archive in one step, so the name is never without a file,
            // and the lock is held until after it.
            if (!flushed)
                why = std::string("its old file can't be flushed: ") + std::strerror(flushError);
            else if (::renameat(keptFd_, name, archiveFd_, name) != 0)
                why = std::string("can't be put back: ") + std::strerror(errno);
            else
                static_cast<void>(::fsync(archiveFd_));
        }
    }
    ::close(current);
    if (why && why->empty()) done_[archive] = true;
    return why;
}

// Gives up the old file for good. The archive is marked done whether or not there was a file to
// remove, so settle drops it from the manifest.
void PutBackFolder::letGo(std::size_t archive) {
    enter(order_.at(archive).first);
    if (keptFd_ >= 0) ::unlinkat(keptFd_, fileOf(archive).name.c_str(), 0);
    done_[archive] = true;
}

std::string PutBackFolder::settle() {
    if (settled_) return "";
    settled_ = true;
    // Comes before the kept folders are removed, so that the current one is flushed and closed and
    // the lock on the archives' folder released.
    leave();
    if (dryRun_) return "";
    // Gathers what remains per folder before any list is replaced, since fileOf still reads the
    // old ones. With folders of 2 and 3 files and archives 0, 1 and 3 done, folder 0 is left empty
    // and folder 1 keeps its files 0 and 2.
    std::vector<std::vector<KeptFile>> left(manifest_.folders.size());
    for (std::size_t archive = 0; archive < order_.size(); ++archive)
        if (!done_[archive]) left[order_[archive].first].push_back(fileOf(archive));
    for (std::size_t folder = 0; folder < manifest_.folders.size(); ++folder) {
        manifest_.folders[folder].files = std::move(left[folder]);
        // AT_REMOVEDIR removes an empty directory and nothing else, so a kept folder that still
        // holds some other file stays.
        if (manifest_.folders[folder].files.empty())
            ::unlinkat(fd_, std::to_string(manifest_.folders[folder].number).c_str(), AT_REMOVEDIR);
    }
    // The manifest written fails nothing put back: a put-back again finds those gone from the folder.
    if (writeManifest(fd_, manifest_)) return "";
    return "--put-back " + quotedHost(path_) + ": can't write the manifest: " + std::strerror(errno);
}

// The host's side of the put-back's services, on the folder of kept archives the options hold.

std::vector<KeptArchive> HostPlatform::doKeptArchives() {
    return options().putBack ? options().putBack->archives() : std::vector<KeptArchive>{};
}

KeptArchiveCheck HostPlatform::doCheckKeptArchive(std::size_t archive) {
    // Asked before each check, so a long list of archives can be interrupted between two of them.
    if (interruptTyped()) throw stopRequest(Interrupted::noCommandRan);
    if (!options().putBack) throw Failure(illegalFunctionCall);
    return options().putBack->check(archive);
}

std::string HostPlatform::doPutBackKeptArchive(std::size_t archive) {
    if (!options().putBack) throw Failure(illegalFunctionCall);
    // A stop requested while the archive's lock is awaited stops the put-back at this archive.
    bool stopped = false;
    // The answer is latched in stopped because interruptTyped takes the key: putBack asks again
    // after the wait has ended, and must hear the same yes to return nullopt.
    std::optional<std::string> why =
        options().putBack->putBack(archive, [&] { return stopped = stopped || interruptTyped(); });
    if (!why) throw stopRequest(Interrupted::noCommandRan);
    return *why;
}

void HostPlatform::doLetGoKeptArchive(std::size_t archive) {
    if (!options().putBack) throw Failure(illegalFunctionCall);
    options().putBack->letGo(archive);
}

// Empty means there is nothing to report, which includes a run without a put-back.
std::string HostPlatform::doSettlePutBack() { return options().putBack ? options().putBack->settle() : ""; }

} // namespace kestra
