#include "host/kept_archives.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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
    settleQuietly();
    if (fd_ >= 0) ::close(fd_);
}

void KeptArchives::write() {
    if (!writeManifest(fd_, manifest_)) fail("can't write the manifest in " + quotedHost(path_), errno);
}

void KeptArchives::keep(const std::vector<ListedFile>& files) {
    if (fd_ < 0) return;
    settle();
    archiveFolderFd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (archiveFolderFd_ < 0) fail("can't open the archive folder", errno);
    struct stat here {};
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr || ::fstat(archiveFolderFd_, &here) != 0) {
        const int error = errno;
        ::free(cwd);
        fail("can't tell where the archive folder is", error);
    }
    KeptFolder folder{1, cwd, static_cast<std::uint64_t>(here.st_dev), static_cast<std::uint64_t>(here.st_ino), {}};
    ::free(cwd);
    for (const KeptFolder& other : manifest_.folders) folder.number = std::max(folder.number, other.number + 1);
    // A numbered folder left by an earlier batch that was put back in part is no one's to reuse.
    while (::mkdirat(fd_, std::to_string(folder.number).c_str(), 0700) != 0) {
        if (errno != EEXIST) fail("can't make a folder in " + quotedHost(path_), errno);
        ++folder.number;
    }
    keptFolderFd_ =
        ::openat(fd_, std::to_string(folder.number).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (keptFolderFd_ < 0) fail("can't open a folder in " + quotedHost(path_), errno);
    manifest_.folders.push_back(folder);
    current_ = manifest_.folders.size() - 1;
    for (const ListedFile& listed : files) {
        struct stat before {};
        struct stat linked {};
        const char* name = listed.hostName.c_str();
        // Only the very file listed, never a link: the archiver edits that file or none.
        if (::fstatat(archiveFolderFd_, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
            FileIdentity{static_cast<std::uint64_t>(before.st_dev), static_cast<std::uint64_t>(before.st_ino)} !=
                listed.identity)
            continue;
        if (::linkat(archiveFolderFd_, name, keptFolderFd_, name, 0) != 0) {
            // The system lets a user link only files that user may change, which the archiver requires too.
            if (errno == EPERM || errno == EACCES || errno == ENOENT) continue;
            fail("can't keep " + quotedHost(listed.hostName) + " in " + quotedHost(path_), errno);
        }
        if (::fstatat(keptFolderFd_, name, &linked, AT_SYMLINK_NOFOLLOW) != 0 || linked.st_dev != before.st_dev ||
            linked.st_ino != before.st_ino) {
            // Replaced between the look and the link: that file is not the one the batch is to edit.
            ::unlinkat(keptFolderFd_, name, 0);
            continue;
        }
        manifest_.folders[*current_].files.push_back({listed.hostName, FileStamp::of(before), true, std::nullopt});
    }
    // The links are on the disk before the manifest names them.
    if (::fsync(keptFolderFd_) != 0 && errno != EINVAL) fail("can't flush " + quotedHost(path_), errno);
    write();
}

void KeptArchives::settle() {
    if (!current_) return;
    KeptFolder& folder = manifest_.folders[*current_];
    std::vector<KeptFile> replaced;
    for (KeptFile& file : folder.files) {
        const char* name = file.name.c_str();
        struct stat kept {};
        struct stat now {};
        if (::fstatat(keptFolderFd_, name, &kept, AT_SYMLINK_NOFOLLOW) != 0 || !file.old.sameFile(kept)) continue;
        const bool there = ::fstatat(archiveFolderFd_, name, &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (there && file.old.sameFile(now)) {
            // Not replaced: the archive is still its old file, and the link would only hold a second name.
            ::unlinkat(keptFolderFd_, name, 0);
            continue;
        }
        file.pending = false;
        if (there) file.made = FileStamp::of(now);
        replaced.push_back(file);
    }
    folder.files = std::move(replaced);
    (void)::fsync(keptFolderFd_);
    if (folder.files.empty()) {
        ::unlinkat(fd_, std::to_string(folder.number).c_str(), AT_REMOVEDIR);
        manifest_.folders.erase(manifest_.folders.begin() + static_cast<std::ptrdiff_t>(*current_));
    }
    ::close(keptFolderFd_);
    ::close(archiveFolderFd_);
    keptFolderFd_ = archiveFolderFd_ = -1;
    current_.reset();
    write();
}

void KeptArchives::settleQuietly() noexcept {
    try {
        settle();
    } catch (const Failure&) {}
}

} // namespace kestra
