// Folders and paths: the folder a run works in, entered and left, its listing, and the paths typed from
// the folder the tool was started in.

#include "host/host_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/cp437.h"
#include "dos/error_numbers.h"
#include "dos/run_listing.h"
#include "host/command.h"

namespace kestra {
namespace {

// The most folders a run holds entered at once; the descriptors left to the rest of the run and to the
// commands run ahead; and what each further folder held takes from the limit, its own three with room.
constexpr std::size_t maxFoldersHeld = 9;
constexpr rlim_t reservedDescriptors = 128;
constexpr rlim_t descriptorsPerFolderHeld = 32;

// The path that leads from one absolute folder to another: ".." for each
// component of from past what they share, then the rest of to.
std::string relativePath(const std::string& from, const std::string& to) {
    auto components = [](const std::string& path) {
        std::vector<std::string> parts;
        for (std::size_t at = 0; at < path.size();) {
            std::size_t next = path.find('/', at);
            if (next == std::string::npos) next = path.size();
            if (next > at) parts.push_back(path.substr(at, next - at));
            at = next + 1;
        }
        return parts;
    };
    std::vector<std::string> a = components(from), b = components(to);
    std::size_t shared = 0;
    while (shared < a.size() && shared < b.size() && a[shared] == b[shared]) ++shared;
    std::string out;
    for (std::size_t i = shared; i < a.size(); ++i) out += out.empty() ? ".." : "/..";
    for (std::size_t i = shared; i < b.size(); ++i) out += (out.empty() ? "" : "/") + b[i];
    return out.empty() ? "." : out;
}

} // namespace

int HostPlatform::runListingDescriptor() {
    if (listingFd_ < 0) {
        // The run's listing: what the listing command shows is what the
        // names mean to every command after it, and it dies with the run.
        int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        listingFd_ = folder >= 0 ? createRunListing(folder) : -1;
        int error = errno;
        if (folder >= 0) ::close(folder);
        if (listingFd_ < 0)
            throw Failure(errorNumberFromErrno(error, false),
                          std::string("can't make the run's listing: ") + std::strerror(error));
    }
    return listingFd_;
}

Text HostPlatform::doPathFromStartFolder(const Text& typed) {
    if (options_.startFolder.empty()) return typed;
    // A path in double quotes is one word to the interpreter, and stays one.
    const bool quoted = typed.size() >= 2 && typed.front() == '"' && typed.back() == '"';
    const Text path = quoted ? typed.substr(1, typed.size() - 2) : typed;
    // Absolute paths, DOS drive paths and what is no plain path are taken as typed.
    if (path.empty() || path.front() == '/' || path.front() == '\\' || path.find(':') != Text::npos ||
        path.find('"') != Text::npos || path.find('<') != Text::npos || path.find('>') != Text::npos)
        return typed;
    char* here = ::getcwd(nullptr, 0);
    if (here == nullptr) return typed;
    const std::string runFolder = here;
    ::free(here);
    if (runFolder == options_.startFolder) return typed;
    std::optional<std::string> way = utf8ToCp437(relativePath(runFolder, options_.startFolder), Unmappable::refuse);
    if (!way) return typed;
    const Text reached = *way == "." ? path : *way + "/" + path;
    return quoted || reached.find(' ') != Text::npos ? "\"" + reached + "\"" : reached;
}

Text HostPlatform::doEnterFolder(const Text& folder, bool keepTimes) {
    if (interruptTyped()) throw stopRequest(Interrupted::noCommandRan);
    if (startFolderFd_ < 0) {
        startFolderFd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (startFolderFd_ < 0) throw Failure(errorNumberFromErrno(errno, false));
    }
    // The folders entered before stay held as they are: their commands may still run.
    parkCurrentFolder();
    currentFolder_ = heldFrom_ + heldFolders_.size();
    HeldFolder& held = heldFolders_.emplace_back();
    // The folder's own clock: nothing of the last folder's run carries over.
    clock_ = HostClock(options_.now);
    // Entered by descriptor, never by path: a folder swapped for a link since the walk found it is refused.
    FolderWalk::Opened opened;
    if (options_.folders) {
        opened = options_.folders->open(folder);
        if (opened.fd < 0) return opened.refusal;
    } else {
        // Without a walk, the folder is named from where the run started.
        opened.fd = ::openat(startFolderFd_, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (opened.fd < 0) {
            const int error = errno;
            throw Failure(error == ENOENT || error == ENOTDIR ? pathNotFound : errorNumberFromErrno(error, false));
        }
    }
    const int entered = ::fchdir(opened.fd);
    const int enterError = errno;
    ::close(opened.fd);
    if (entered != 0) return std::string("can't enter this folder: ") + std::strerror(enterError);
    // The listing reads the folder and the work files are made in it: a folder that allows neither is left
    // as it was, before anything in it is touched.
    const int listable = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listable < 0) return std::string("can't list this folder: ") + std::strerror(errno);
    if (::faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) != 0) {
        const int error = errno;
        ::close(listable);
        return std::string("can't write in this folder: ") + std::strerror(error);
    }
    std::optional<std::array<timespec, 2>> kept;
    if (keepTimes) {
        struct stat found {};
        if (::fstat(listable, &found) != 0) {
            const int error = errno;
            ::close(listable);
            throw Failure(errorNumberFromErrno(error, false));
        }
        kept = std::array<timespec, 2>{found.st_atim, found.st_mtim};
    }
    auto lock = std::make_unique<FolderLock>(".");
    if (lock->heldElsewhere()) {
        // A user's or a process's name that the code page cannot hold is shown in part.
        const Text holder = utf8ToCp437(lock->holder(), Unmappable::question).value_or(Text());
        ::close(listable);
        return "another run is working in this folder" + (holder.empty() ? Text() : ", held by " + holder) +
               "; left as it was";
    }
    held.fd = listable;
    held.files = std::make_unique<HostFiles>(listable);
    held.lock = std::move(lock);
    held.keptTimes = kept;
    return "";
}

void HostPlatform::doResumeFolder(std::size_t entered) {
    parkCurrentFolder();
    while (heldFrom_ < entered && !heldFolders_.empty()) {
        leaveHeldFolder(heldFolders_.front());
        heldFolders_.pop_front();
        ++heldFrom_;
    }
    currentFolder_ = entered;
    clock_ = HostClock(options_.now);
    HeldFolder* held = heldFolder(entered);
    if (held == nullptr || held->fd < 0) return;
    if (::fchdir(held->fd) != 0) throw Failure(errorNumberFromErrno(errno, false));
    listingFd_ = held->listingFd;
    held->listingFd = -1;
}

std::size_t HostPlatform::doFoldersHeldAtMost() {
    // One at a time nothing runs ahead, and a folder held ahead would only hold its descriptors.
    if (options_.jobs == 1) return 1;
    // Each folder held keeps three descriptors (the folder, its lock, its listing), and the commands run
    // ahead want theirs: a low limit holds fewer folders, the lowest one at a time.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return maxFoldersHeld;
    const rlim_t spare = limit.rlim_cur > reservedDescriptors ? limit.rlim_cur - reservedDescriptors : 0;
    return std::min<std::size_t>(maxFoldersHeld, 1 + spare / descriptorsPerFolderHeld);
}

void HostPlatform::doNoteFolderChanged() {
    if (!currentFolder_) return;
    if (HeldFolder* held = heldFolder(*currentFolder_)) held->changed = true;
}

HostPlatform::HeldFolder* HostPlatform::heldFolder(std::size_t entered) {
    if (entered < heldFrom_ || entered - heldFrom_ >= heldFolders_.size()) return nullptr;
    return &heldFolders_[entered - heldFrom_];
}

void HostPlatform::parkCurrentFolder() noexcept {
    HeldFolder* held = currentFolder_ ? heldFolder(*currentFolder_) : nullptr;
    if (held != nullptr && held->fd >= 0) {
        held->listingFd = listingFd_;
    } else if (listingFd_ >= 0) {
        ::close(listingFd_);
    }
    listingFd_ = -1;
}

void HostPlatform::leaveHeldFolder(HeldFolder& held) noexcept {
    // Its batch settled what it kept, unless it failed; its commands have all ended by now.
    if (held.kept && options_.keptArchives) options_.keptArchives->settleQuietly(*held.kept);
    held.kept.reset();
    held.files.reset();
    if (held.fd >= 0) {
        // The renames of its commands that ended ahead and have not been flushed yet.
        if (planRunner_) planRunner_->folderLeft(held.fd);
        struct stat folder {};
        struct stat current {};
        // Commands run in line there owe their flush to the current folder's.
        if (::fstat(held.fd, &folder) == 0 && ::stat(".", &current) == 0 && folder.st_dev == current.st_dev &&
            folder.st_ino == current.st_ino)
            flushFolderIfCommandRan();
        // The work files came and went, and no archive changed: the folder shows the times it had.
        if (held.keptTimes && !held.changed) static_cast<void>(::futimens(held.fd, held.keptTimes->data()));
        ::close(held.fd);
        held.fd = -1;
    }
    held.lock.reset();
    if (held.listingFd >= 0) ::close(held.listingFd);
    held.listingFd = -1;
}

void HostPlatform::leaveAllFolders() noexcept {
    endPlanRunner();
    parkCurrentFolder();
    for (HeldFolder& held : heldFolders_) leaveHeldFolder(held);
    heldFrom_ += heldFolders_.size();
    heldFolders_.clear();
    // A batch that failed did not settle what it kept: every command has ended here.
    if (options_.keptArchives) options_.keptArchives->settleAllQuietly();
    flushFolderIfCommandRan();
}

std::optional<int>& HostPlatform::keptHere() {
    HeldFolder* held = currentFolder_ ? heldFolder(*currentFolder_) : nullptr;
    return held != nullptr ? held->kept : keptUnheld_;
}

void HostPlatform::doKeepOldArchives(const std::vector<Text>& dosNames) {
    if (!options_.keptArchives) return;
    std::vector<ListedFile> files;
    const RunListing listing = RunListing::atDescriptor(runListingDescriptor(), runListingVariable);
    for (const Text& dosName : dosNames)
        if (std::optional<ListedFile> listed = listing.find(dosName)) files.push_back(*listed);
    keptHere() = options_.keptArchives->keep(files);
}

void HostPlatform::doSettleKeptArchives() {
    std::optional<int>& kept = keptHere();
    if (!options_.keptArchives || !kept) return;
    // Each command of this folder has ended by now (every archive of its batch was answered, or the stop
    // took all that was under way); those of the folders after it may still run, in their own folders.
    const int number = *kept;
    kept.reset();
    options_.keptArchives->settle(number);
}

} // namespace kestra
