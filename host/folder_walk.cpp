/*
 * Walks the given folders depth first and records, for every folder it lists, the root it lies
 * under, the entry names leading down to it, and its device and inode. The constructor does all
 * the walking; opening a name later looks up that record and replays its steps from the root's
 * descriptor. The recursive walk reads folders through the same replay, so both pass one identity
 * check. A refusal ends the walk early, and the names found until then stay listed.
 */
#include "host/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "dos/printable.h"

namespace kestra {
namespace {

// A descriptor that names a folder without reading it: entering needs only the right to search it, and the
// listing's own check says whether it can be read.
constexpr int folderOnly = O_PATH | O_DIRECTORY | O_CLOEXEC;

} // namespace

FolderWalk::FolderWalk(const std::vector<std::string>& given, bool recursive) {
    // Shared by all the folders given: with "a/b" and then "a" walked recursively, b is listed
    // once, as "a/b", and skipped under a.
    std::set<std::pair<dev_t, ino_t>> seen;
    for (const std::string& folder : given) {
        const int fd = ::open(folder.c_str(), folderOnly);
        struct stat info {};
        // Opening with O_PATH does not ask for search permission on the folder itself, so that
        // right is tested separately.
        if (fd < 0 || ::fstat(fd, &info) != 0 || ::faccessat(AT_FDCWD, folder.c_str(), X_OK, 0) != 0) {
            refusal_ = "can't enter " + quotedHost(folder) + ": " + std::strerror(errno);
            if (fd >= 0) ::close(fd);
            return;
        }
        if (seen.count({info.st_dev, info.st_ino}) != 0) {
            ::close(fd);
            continue;
        }
        roots_.push_back(fd);
        std::vector<std::pair<std::string, Found>> pending;
        pending.push_back({folder, Found{roots_.size() - 1, {}, info.st_dev, info.st_ino}});
        while (!pending.empty()) {
            auto [name, found] = std::move(pending.back());
            pending.pop_back();
            if (!seen.insert({found.device, found.inode}).second) continue;
            index_.emplace(name, names_.size());
            names_.push_back(name);
            found_.push_back(found);
            if (!recursive) continue;
            // A folder that can't be reached or read now is not walked below; its own turn says why.
            const Opened opened = reach(found);
            if (opened.fd < 0) continue;
            // An O_PATH descriptor can't be read, so the folder is opened again through it, and a
            // missing read permission shows here.
            const int readable = ::openat(opened.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(opened.fd);
            if (readable < 0) continue;
            // On success the stream owns the descriptor and closedir closes it; on failure it is
            // still ours to close.
            DIR* entries = ::fdopendir(readable);
            if (entries == nullptr) {
                ::close(readable);
                continue;
            }
            std::vector<std::pair<std::string, Found>> below;
            // readdir returns null both at the end and on an error; only errno, cleared before
            // each call, tells them apart.
            errno = 0;
            while (dirent* entry = ::readdir(entries)) {
                const std::string child = entry->d_name;
                // This also drops "." and "..".
                if (child.front() == '.') continue;
                struct stat childInfo {};
                // A link is never followed: it may lead out of the tree, or round it again.
                if (::fstatat(::dirfd(entries), child.c_str(), &childInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISDIR(childInfo.st_mode)) {
                    Found next{found.root, found.steps, childInfo.st_dev, childInfo.st_ino};
                    next.steps.push_back(child);
                    below.push_back({child, std::move(next)});
                }
                errno = 0;
            }
            const int error = errno;
            ::closedir(entries);
            if (error != 0) {
                refusal_ = "can't read " + quotedHost(name) + ": " + std::strerror(error);
                return;
            }
            std::sort(below.begin(), below.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            // A child src is named "src" under ".", "/src" under "/" and "a/src" under "a".
            const std::string prefix = name == "." ? "" : name.back() == '/' ? name : name + "/";
            // The last pushed is taken first: with children a and b, b goes in first, so a and all
            // below it come before b.
            for (auto child = below.rbegin(); child != below.rend(); ++child)
                pending.push_back({prefix + child->first, std::move(child->second)});
        }
    }
}

FolderWalk::~FolderWalk() {
    for (int fd : roots_) ::close(fd);
}

FolderWalk::Opened FolderWalk::open(const std::string& name) const {
    const auto at = index_.find(name);
    if (at == index_.end()) return {-1, "not a folder of this run"};
    // names_ and found_ grow together, so one position serves both.
    return reach(found_[at->second]);
}

FolderWalk::Opened FolderWalk::reach(const Found& found) const {
    const std::string swapped =
        "not the folder found at the start (a link or another folder stands in its place); left as it was";
    // A fresh descriptor for the root, so the loop can close each folder it leaves while the one
    // in roots_ stays open for later calls.
    int fd = ::openat(roots_[found.root], ".", folderOnly);
    if (fd < 0) return {-1, std::string("can't enter this folder: ") + std::strerror(errno)};
    for (const std::string& step : found.steps) {
        const int next = ::openat(fd, step.c_str(), folderOnly | O_NOFOLLOW);
        // Saved first, since close may change errno.
        const int error = errno;
        ::close(fd);
        if (next < 0) {
            // A link where the folder was, or no folder at all.
            if (error == ELOOP || error == ENOTDIR) return {-1, swapped};
            return {-1, std::string("can't enter this folder: ") + std::strerror(error)};
        }
        fd = next;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        return {-1, std::string("can't enter this folder: ") + std::strerror(error)};
    }
    // Another real folder under the same name passes every step above; only its device and inode
    // give it away.
    if (info.st_dev != found.device || info.st_ino != found.inode) {
        ::close(fd);
        return {-1, swapped};
    }
    return {fd, ""};
}

} // namespace kestra
