// Folders and paths: the folder a run works in, entered and left, its listing, and the paths typed from
// the folder the tool was started in.

#include "host/host_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/cp437.h"
#include "dos/error_numbers.h"
#include "dos/run_listing.h"
#include "host/command.h"

namespace kestra {
namespace {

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
    leaveFolder();
    if (startFolderFd_ < 0) {
        startFolderFd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (startFolderFd_ < 0) throw Failure(errorNumberFromErrno(errno, false));
    }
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
    ::close(listable);
    if (::faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) != 0)
        return std::string("can't write in this folder: ") + std::strerror(errno);
    if (keepTimes) {
        struct stat found {};
        if (::stat(".", &found) != 0) throw Failure(errorNumberFromErrno(errno, false));
        keptFolderTimes_ = std::array<timespec, 2>{found.st_atim, found.st_mtim};
    }
    folderChanged_ = false;
    folderLock_ = std::make_unique<FolderLock>(".");
    if (folderLock_->heldElsewhere()) {
        // A user's or a process's name that the code page cannot hold is shown in part.
        const Text holder = utf8ToCp437(folderLock_->holder(), Unmappable::question).value_or(Text());
        folderLock_.reset();
        keptFolderTimes_.reset();
        return "another run is working in this folder" + (holder.empty() ? Text() : ", held by " + holder) +
               "; left as it was";
    }
    // The folder's own listing and clock: nothing of the last folder's run carries over.
    if (listingFd_ >= 0) ::close(listingFd_);
    listingFd_ = -1;
    clock_ = HostClock(options_.now);
    return "";
}

void HostPlatform::doKeepOldArchives(const std::vector<Text>& dosNames) {
    if (!options_.keptArchives) return;
    std::vector<ListedFile> files;
    const RunListing listing = RunListing::atDescriptor(runListingDescriptor(), runListingVariable);
    for (const Text& dosName : dosNames)
        if (std::optional<ListedFile> listed = listing.find(dosName)) files.push_back(*listed);
    options_.keptArchives->keep(files);
}

void HostPlatform::doSettleKeptArchives() {
    if (!options_.keptArchives) return;
    // Every command started ahead has ended before what it replaced is looked at: one still running could
    // rename its new archive after its old file was let go as not replaced.
    planRunner_.reset();
    options_.keptArchives->settle();
}

void HostPlatform::leaveFolder() noexcept {
    planRunner_.reset();
    // A batch that failed did not settle what it kept: its commands have all ended here.
    if (options_.keptArchives) options_.keptArchives->settleQuietly();
    folderJobs_ = 0;
    flushFolderIfCommandRan();
    // The work files came and went, and no archive changed: the folder shows the times it had.
    if (keptFolderTimes_ && !folderChanged_) static_cast<void>(::utimensat(AT_FDCWD, ".", keptFolderTimes_->data(), 0));
    keptFolderTimes_.reset();
    folderChanged_ = false;
    folderLock_.reset();
}

} // namespace kestra
