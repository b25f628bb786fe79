#include "host/kept_archives.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dos/printable.h"
#include "host/files.h"
#include "platform/failure.h"

namespace kestra {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
    throw Failure(errorNumberFromErrno(error, false), what + ": " + std::strerror(error));
}

// True when the folder open as fd is the folder found or lies anywhere below it, up to the root.
bool atOrBelow(int fd, const struct stat& found) {
    int at = ::dup(fd);
    for (int steps = 0; at >= 0 && steps < 4096; ++steps) {
        struct stat here {};
        if (::fstat(at, &here) != 0) break;
        if (here.st_dev == found.st_dev && here.st_ino == found.st_ino) {
            ::close(at);
            return true;
        }
        const int up = ::openat(at, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        struct stat above {};
        if (up < 0 || ::fstat(up, &above) != 0 || (above.st_dev == here.st_dev && above.st_ino == here.st_ino)) {
            if (up >= 0) ::close(up);
            break;
        }
        ::close(at);
        at = up;
    }
    if (at >= 0) ::close(at);
    return false;
}

} // namespace

std::unique_ptr<KeptArchives> KeptArchives::open(const std::string& path, const std::vector<int>& batchFolders,
                                                 bool checkOnly, std::string& refusal) {
    const std::string shown = "--keep-old " + quotedHost(path);
    auto refuse = [&](const std::string& why) {
        refusal = shown + ": " + why;
        return nullptr;
    };
    if (path.empty()) return refuse("no folder named");
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : trimmed.substr(0, slash);
    const std::string last = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    // The folder itself is never reached through a link: the old files go where the name says, or nowhere.
    int fd = ::open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool made = false;
    int where = fd;
    if (fd < 0) {
        const int error = errno;
        struct stat st {};
        if (::lstat(trimmed.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse("a symbolic link");
        if (error != ENOENT || last == "." || last == "..") return refuse(std::strerror(error));
        where = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (where < 0) return refuse(std::string("can't be made: ") + std::strerror(errno));
        made = true;
    }
    auto closeAnd = [&](const std::string& why) {
        ::close(where);
        return refuse(why);
    };
    struct stat folder {};
    if (::fstat(where, &folder) != 0) return closeAnd(std::strerror(errno));
    if (!made && folder.st_uid != ::geteuid()) return closeAnd("belongs to another user");
    if (::faccessat(where, ".", W_OK | X_OK, AT_EACCESS) != 0)
        return closeAnd(std::string(made ? "can't be made: " : "") + std::strerror(errno));
    if (!made) {
        struct stat manifest {};
        if (::fstatat(where, keptManifestName, &manifest, AT_SYMLINK_NOFOLLOW) == 0)
            return closeAnd("holds the old archives of another batch (kestra --put-back puts them back)");
    }
    for (int batchFolder : batchFolders) {
        struct stat found {};
        if (::fstat(batchFolder, &found) != 0) return closeAnd(std::strerror(errno));
        // A hard link can't cross file systems, and a copy would cost what the link saves.
        if (found.st_dev != folder.st_dev)
            return closeAnd("on another file system than the archives; a hard link can't reach it");
        // The batch would list the kept files, and with -r edit them, as archives of its own.
        if (atOrBelow(where, found)) return closeAnd("inside a folder the batch works on");
    }
    if (checkOnly) {
        ::close(where);
        refusal.clear();
        return std::unique_ptr<KeptArchives>(new KeptArchives(-1, path));
    }
    if (made) {
        if (::mkdirat(where, last.c_str(), 0700) != 0)
            return closeAnd(std::string("can't be made: ") + std::strerror(errno));
        fd = ::openat(where, last.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        (void)::fsync(where);
        ::close(where);
        if (fd < 0) return refuse(std::strerror(errno));
    }
    // Held for the whole batch: a put-back from the folder meanwhile would find half a manifest.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return refuse("another run is using it");
    }
    return std::unique_ptr<KeptArchives>(new KeptArchives(fd, path));
}

KeptArchives::KeptArchives(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

KeptArchives::~KeptArchives() {
    settleAllQuietly();
    if (fd_ >= 0) ::close(fd_);
}

void KeptArchives::write() {
    if (!writeManifest(fd_, manifest_)) fail("can't write the manifest in " + quotedHost(path_), errno);
}

std::optional<int> KeptArchives::keep(const std::vector<ListedFile>& files) {
    if (fd_ < 0) return std::nullopt;
    Pending pending;
    pending.archiveFolderFd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (pending.archiveFolderFd < 0) fail("can't open the archive folder", errno);
    // Held from here: a failure below closes them with the rest when the batch ends.
    const int archiveFolderFd = pending.archiveFolderFd;
    struct stat here {};
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr || ::fstat(archiveFolderFd, &here) != 0) {
        const int error = errno;
        ::free(cwd);
        ::close(archiveFolderFd);
        fail("can't tell where the archive folder is", error);
    }
    KeptFolder folder{1, cwd, static_cast<std::uint64_t>(here.st_dev), static_cast<std::uint64_t>(here.st_ino), {}};
    ::free(cwd);
    for (const KeptFolder& other : manifest_.folders) folder.number = std::max(folder.number, other.number + 1);
    // A numbered folder left by an earlier batch that was put back in part is no one's to reuse.
    while (::mkdirat(fd_, std::to_string(folder.number).c_str(), 0700) != 0) {
        const int error = errno;
        if (error != EEXIST) {
            ::close(archiveFolderFd);
            fail("can't make a folder in " + quotedHost(path_), error);
        }
        ++folder.number;
    }
    pending.keptFolderFd =
        ::openat(fd_, std::to_string(folder.number).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (pending.keptFolderFd < 0) {
        const int error = errno;
        ::close(archiveFolderFd);
        fail("can't open a folder in " + quotedHost(path_), error);
    }
    const int keptFolderFd = pending.keptFolderFd;
    const int number = folder.number;
    manifest_.folders.push_back(folder);
    pending_[number] = pending;
    KeptFolder& noted = manifest_.folders.back();
    for (const ListedFile& listed : files) {
        struct stat before {};
        struct stat linked {};
        const char* name = listed.hostName.c_str();
        // Only the very file listed, never a link: the archiver edits that file or none.
        if (::fstatat(archiveFolderFd, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
            FileIdentity{static_cast<std::uint64_t>(before.st_dev), static_cast<std::uint64_t>(before.st_ino)} !=
                listed.identity)
            continue;
        if (::linkat(archiveFolderFd, name, keptFolderFd, name, 0) != 0) {
            // The system lets a user link only files that user may change, which the archiver requires too.
            if (errno == EPERM || errno == EACCES || errno == ENOENT) continue;
            fail("can't keep " + quotedHost(listed.hostName) + " in " + quotedHost(path_), errno);
        }
        if (::fstatat(keptFolderFd, name, &linked, AT_SYMLINK_NOFOLLOW) != 0 || linked.st_dev != before.st_dev ||
            linked.st_ino != before.st_ino) {
            // Replaced between the look and the link: that file is not the one the batch is to edit.
            ::unlinkat(keptFolderFd, name, 0);
            continue;
        }
        noted.files.push_back({listed.hostName, FileStamp::of(before), true, std::nullopt});
    }
    // The links are on the disk before the manifest names them.
    if (::fsync(keptFolderFd) != 0 && errno != EINVAL) fail("can't flush " + quotedHost(path_), errno);
    write();
    return number;
}

void KeptArchives::settle(int kept) {
    const auto found = pending_.find(kept);
    if (found == pending_.end()) return;
    const Pending pending = found->second;
    pending_.erase(found);
    const int keptFolderFd = pending.keptFolderFd;
    const int archiveFolderFd = pending.archiveFolderFd;
    const auto at = std::find_if(manifest_.folders.begin(), manifest_.folders.end(),
                                 [&](const KeptFolder& folder) { return folder.number == kept; });
    if (at == manifest_.folders.end()) {
        ::close(keptFolderFd);
        ::close(archiveFolderFd);
        return;
    }
    KeptFolder& folder = *at;
    std::vector<KeptFile> replaced;
    for (KeptFile& file : folder.files) {
        const char* name = file.name.c_str();
        struct stat linked {};
        struct stat now {};
        if (::fstatat(keptFolderFd, name, &linked, AT_SYMLINK_NOFOLLOW) != 0 || !file.old.sameFile(linked)) continue;
        const bool there = ::fstatat(archiveFolderFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (there && file.old.sameFile(now)) {
            // Not replaced: the archive is still its old file, and the link would only hold a second name.
            ::unlinkat(keptFolderFd, name, 0);
            continue;
        }
        file.pending = false;
        if (there) file.made = FileStamp::of(now);
        replaced.push_back(file);
    }
    folder.files = std::move(replaced);
    (void)::fsync(keptFolderFd);
    if (folder.files.empty()) {
        ::unlinkat(fd_, std::to_string(folder.number).c_str(), AT_REMOVEDIR);
        manifest_.folders.erase(at);
    }
    ::close(keptFolderFd);
    ::close(archiveFolderFd);
    write();
}

void KeptArchives::settleQuietly(int kept) noexcept {
    try {
        settle(kept);
    } catch (const Failure&) {}
}

void KeptArchives::settleAllQuietly() noexcept {
    while (!pending_.empty()) settleQuietly(pending_.begin()->first);
}

} // namespace kestra
