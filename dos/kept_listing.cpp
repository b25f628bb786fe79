/*
 * Keeps listings of folders' short names in a store of the user's own, one file per folder, so
 * that the host name behind a short name can be looked up there. keepListing sorts the entries
 * into a flat image, writes it under a name made from the folder's device and inode, then tidies
 * the store. KeptListing::find maps that file and checks its header against the folder's present
 * stamp, and hostNameOf searches the mapped records by halves. Writer and reader share the Header
 * and Record layout, and a listing that cannot be used counts as absent.
 */
#include "dos/kept_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "dos/posix_io.h"

namespace kestra {
namespace {

constexpr char magic[8] = {'K', 'S', 'T', 'R', 'N', 'A', 'M', '1'};
constexpr std::size_t shortNameBytes = 12;  // NNNNNNNN.EEE

// The store stays small: a listing past this size is not kept, and the
// oldest listings go once there are more, or more bytes, than this.
constexpr std::size_t largestListing = 16u << 20;
constexpr std::size_t mostListings = 64;
constexpr std::size_t mostStoreBytes = 64u << 20;
constexpr std::time_t oldestListingSeconds = 30 * 24 * 3600;
constexpr std::time_t abandonedWriteSeconds = 3600;
// A change in the same tick of the file system's clock as the listing
// leaves the folder's times as they were; only a listing made this long
// after the folder's last change may say it is unchanged.
constexpr std::int64_t settledSeconds = 1;

// Copied as raw bytes to and from the file, in the host's own byte order. A changed layout of the
// same size passes the size checks in KeptListing::find, so it needs a new magic.
struct Header {
    char magic[8];
    std::uint32_t recordSize;
    std::uint32_t count;
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t bornSeconds;
    std::uint32_t bornNanoseconds;
    std::uint32_t hasBirthTime;
    std::int64_t modifiedSeconds;
    std::uint32_t modifiedNanoseconds;
    std::uint32_t settled;
    std::int64_t changedSeconds;
    std::uint32_t changedNanoseconds;
    std::uint32_t reserved;
    std::uint64_t stringsOffset;
    std::uint64_t stringsSize;
    std::uint64_t totalSize;
};

// shortName is padded with zero bytes to its 12 and has no terminator when full; hostOffset counts
// from the start of the string area, not of the file.
struct Record {
    char shortName[shortNameBytes];
    std::uint32_t hostOffset;
    std::uint32_t hostLength;
};

static_assert(sizeof(Header) % alignof(Record) == 0);

// A folder only this user can have put anything in: theirs, no link, and
// writable by no one else.
bool ownAndClosed(int fd) {
    struct stat info;
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openOwnFolder(int parentFd, const std::string& name, bool create) {
    // A failure here is left for openat to show: the folder may simply exist already.
    if (create) ::mkdirat(parentFd, name.c_str(), 0700);
    // O_NOFOLLOW refuses a symbolic link under the name, and the check that follows is made on the
    // open descriptor, so the folder tested is the one used.
    int fd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && !ownAndClosed(fd)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The store's folder, opened; -1 when there is no safe one.
int openStore(bool create, std::string* path = nullptr) {
    // The user's runtime folder comes first; when it is unset, not an absolute path, not this
    // user's alone, or will not yield the subfolder, the store goes to /tmp.
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        int base = ::open(runtime, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base >= 0) {
            int fd = ownAndClosed(base) ? openOwnFolder(base, "kestra", create) : -1;
            ::close(base);
            if (fd >= 0) {
                if (path) *path = std::string(runtime) + "/kestra";
                return fd;
            }
        }
    }
    // /tmp is shared by all users, so the name carries the user's number, and only the subfolder,
    // not /tmp itself, must pass ownAndClosed.
    std::string name = "kestra-" + std::to_string(::geteuid());
    int base = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (base < 0) return -1;
    int fd = openOwnFolder(base, name, create);
    ::close(base);
    if (fd >= 0 && path) *path = "/tmp/" + name;
    return fd;
}

bool sameTime(std::int64_t aSeconds, std::uint32_t aNanoseconds, std::int64_t bSeconds, std::uint32_t bNanoseconds) {
    return aSeconds == bSeconds && aNanoseconds == bNanoseconds;
}

bool isListingFile(std::string_view name) { return name.rfind("names-", 0) == 0; }
bool isUnfinishedWrite(std::string_view name) { return name.rfind(".new-", 0) == 0; }

// Keeps the store within its bounds: unfinished writes of runs that died,
// listings not used for a long time, then the oldest beyond the bounds.
void tidyStore(int storeFd, const std::string& justWritten) {
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate goes
    // in and the caller's storeFd stays open.
    int listFd = ::dup(storeFd);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    struct Kept {
        std::string name;
        std::time_t modified;
        std::size_t size;
    };
    std::vector<Kept> kept;
    std::time_t now = std::time(nullptr);
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        bool listing = isListingFile(name);
        if (!listing && !isUnfinishedWrite(name)) continue;
        struct stat info;
        if (::fstatat(storeFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::time_t age = now - info.st_mtim.tv_sec;
        if (!listing) {
            // A younger one may belong to a run that is still writing it.
            if (age > abandonedWriteSeconds) ::unlinkat(storeFd, name.c_str(), 0);
        } else if (name != justWritten && age > oldestListingSeconds) {
            ::unlinkat(storeFd, name.c_str(), 0);
        } else {
            kept.push_back({name, info.st_mtim.tv_sec, static_cast<std::size_t>(info.st_size)});
        }
    }
    ::closedir(dir);
    // Oldest first, so the loop below removes from the old end and stops as soon as both bounds
    // hold: with 66 small listings the two oldest go.
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.modified < b.modified; });
    std::size_t bytes = 0;
    for (const Kept& k : kept) bytes += k.size;
    std::size_t count = kept.size();
    for (const Kept& k : kept) {
        if (count <= mostListings && bytes <= mostStoreBytes) break;
        // The listing just written is spared even if its time makes it look oldest, yet it still
        // counts towards the bounds.
        if (k.name == justWritten) continue;
        if (::unlinkat(storeFd, k.name.c_str(), 0) == 0) {
            --count;
            bytes -= k.size;
        }
    }
}

// Builds the whole file in memory: header, sorted records, then the host names end to end without
// separators. An empty result means the listing is too large to keep.
std::string listingBytes(const FolderStamp& listed, const std::vector<ShortNameEntry>& entries) {
    std::vector<const ShortNameEntry*> sorted;
    sorted.reserve(entries.size());
    std::size_t stringsSize = 0;
    for (const ShortNameEntry& entry : entries) {
        if (entry.shortName.empty() || entry.shortName.size() > shortNameBytes) continue;
        sorted.push_back(&entry);
        stringsSize += entry.hostName.size();
    }
    // hostNameOf searches by halves and relies on this order; std::string compares bytes as
    // unsigned, just as memcmp does on the padded names.
    std::sort(sorted.begin(), sorted.end(),
              [](const ShortNameEntry* a, const ShortNameEntry* b) { return a->shortName < b->shortName; });
    // Short names are unique in a listing; should two ever be the same, the
    // name stands for no file the listing could be trusted to have shown.
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](const ShortNameEntry* a, const ShortNameEntry* b) {
                                 return a->shortName == b->shortName;
                             }),
                 sorted.end());

    Header header{};
    std::memcpy(header.magic, magic, sizeof magic);
    header.recordSize = sizeof(Record);
    header.count = static_cast<std::uint32_t>(sorted.size());
    header.device = listed.device;
    header.inode = listed.inode;
    header.hasBirthTime = listed.hasBirthTime ? 1 : 0;
    header.bornSeconds = listed.bornSeconds;
    header.bornNanoseconds = listed.bornNanoseconds;
    header.modifiedSeconds = listed.modifiedSeconds;
    header.modifiedNanoseconds = listed.modifiedNanoseconds;
    header.changedSeconds = listed.changedSeconds;
    header.changedNanoseconds = listed.changedNanoseconds;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::int64_t lastChange = std::max(listed.modifiedSeconds, listed.changedSeconds);
    // Whole seconds are compared: after a change at second 100, a listing at 101 differs by 1 and
    // is not settled, one at 102 is.
    header.settled = now.tv_sec - lastChange > settledSeconds ? 1 : 0;
    header.stringsOffset = sizeof(Header) + sorted.size() * sizeof(Record);
    header.stringsSize = stringsSize;
    header.totalSize = header.stringsOffset + stringsSize;
    // This bound also keeps every offset and length within the 32 bits a Record gives them.
    if (header.totalSize > largestListing) return {};

    std::string bytes(header.totalSize, '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    std::size_t recordAt = sizeof(Header);
    std::size_t stringAt = 0;
    for (const ShortNameEntry* entry : sorted) {
        Record record{};
        // The record starts zeroed, which pads a short name such as A.TXT with seven zero bytes;
        // the search key in hostNameOf is padded alike.
        std::memcpy(record.shortName, entry->shortName.data(), entry->shortName.size());
        record.hostOffset = static_cast<std::uint32_t>(stringAt);
        record.hostLength = static_cast<std::uint32_t>(entry->hostName.size());
        std::memcpy(bytes.data() + recordAt, &record, sizeof record);
        std::memcpy(bytes.data() + header.stringsOffset + stringAt, entry->hostName.data(), entry->hostName.size());
        recordAt += sizeof record;
        stringAt += entry->hostName.size();
    }
    return bytes;
}

// Written whole, flushed, then put in place at once: a reader sees the old
// listing or the new one, even after a crash, never a part of one.
bool writeListing(int storeFd, const std::string& name, const std::string& bytes) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Process number and nanoseconds make a clash unlikely; O_EXCL turns one into a failure
    // instead of a shared file.
    std::string temporary = ".new-" + std::to_string(::getpid()) + "-" + std::to_string(now.tv_nsec);
    int fd = ::openat(storeFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = writeAll(fd, bytes) && ::fsync(fd) == 0;
    // close stands first in the condition so that it runs even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (ok && ::renameat(storeFd, temporary.c_str(), storeFd, name.c_str()) == 0) return true;
    ::unlinkat(storeFd, temporary.c_str(), 0);
    return false;
}

} // namespace

std::optional<FolderStamp> folderStamp(int folderFd) {
    struct statx info {};
    FolderStamp stamp;
    if (::statx(folderFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) == 0) {
        stamp.device = makedev(info.stx_dev_major, info.stx_dev_minor);
        stamp.inode = info.stx_ino;
        // The call can succeed on a file system that keeps no birth time; the returned mask tells
        // whether the field was filled.
        stamp.hasBirthTime = (info.stx_mask & STATX_BTIME) != 0;
        if (stamp.hasBirthTime) {
            stamp.bornSeconds = info.stx_btime.tv_sec;
            stamp.bornNanoseconds = info.stx_btime.tv_nsec;
        }
        stamp.modifiedSeconds = info.stx_mtime.tv_sec;
        stamp.modifiedNanoseconds = info.stx_mtime.tv_nsec;
        stamp.changedSeconds = info.stx_ctime.tv_sec;
        stamp.changedNanoseconds = info.stx_ctime.tv_nsec;
        return stamp;
    }
    struct stat plain;
    if (::fstat(folderFd, &plain) != 0) return std::nullopt;
    stamp.device = plain.st_dev;
    stamp.inode = plain.st_ino;
    stamp.modifiedSeconds = plain.st_mtim.tv_sec;
    stamp.modifiedNanoseconds = static_cast<std::uint32_t>(plain.st_mtim.tv_nsec);
    stamp.changedSeconds = plain.st_ctim.tv_sec;
    stamp.changedNanoseconds = static_cast<std::uint32_t>(plain.st_ctim.tv_nsec);
    return stamp;
}

// Device 801h and inode 1234 (4D2h) give names-801-4d2; the prefix is the one isListingFile looks
// for. The times are not part of the name, so a new listing of the folder replaces the old.
std::string keptListingFileName(const FolderStamp& folder) {
    char name[64];
    std::snprintf(name, sizeof name, "names-%llx-%llx", static_cast<unsigned long long>(folder.device),
                  static_cast<unsigned long long>(folder.inode));
    return name;
}

std::optional<std::string> keptListingStore() {
    std::string path;
    int fd = openStore(true, &path);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    return path;
}

void keepListing(const FolderStamp& listed, const std::vector<ShortNameEntry>& entries) {
    int storeFd = openStore(true);
    if (storeFd < 0) return;
    std::string name = keptListingFileName(listed);
    std::string bytes = listingBytes(listed, entries);
    // When no new listing can be put in place, the old one goes too, as it may describe the folder
    // as it no longer is.
    if (bytes.empty() || !writeListing(storeFd, name, bytes)) {
        ::unlinkat(storeFd, name.c_str(), 0);
    } else {
        tidyStore(storeFd, name);
    }
    ::close(storeFd);
}

// Gives a listing only for the folder it was made from. It may be an outdated one: that is told by
// the unchanged flag, not by nullopt, as long as birth times prove the folder the same.
std::optional<KeptListing> KeptListing::find(const FolderStamp& now) {
    int storeFd = openStore(false);
    if (storeFd < 0) return std::nullopt;
    // O_NONBLOCK keeps the open from waiting should the name be a FIFO, which S_ISREG then
    // refuses.
    int fd = ::openat(storeFd, keptListingFileName(now).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(storeFd);
    if (fd < 0) return std::nullopt;
    // Only a file this user wrote and no one else may change is believed.
    struct stat info;
    // The size is bounded on both sides: a header must fit before it is copied out, and nothing
    // larger than a listing can be is mapped.
    bool believable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                      (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 && info.st_size >= static_cast<off_t>(sizeof(Header)) &&
                      info.st_size <= static_cast<off_t>(largestListing);
    if (!believable) {
        ::close(fd);
        return std::nullopt;
    }
    std::size_t size = static_cast<std::size_t>(info.st_size);
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) return std::nullopt;
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    Header header;
    std::memcpy(&header, bytes, sizeof header);
    bool wellFormed = std::memcmp(header.magic, magic, sizeof magic) == 0 && header.recordSize == sizeof(Record) &&
                      header.totalSize == size &&
                      header.stringsOffset == sizeof(Header) + std::uint64_t{header.count} * sizeof(Record) &&
                      header.stringsOffset + header.stringsSize == size;
    bool unchanged = sameTime(header.modifiedSeconds, header.modifiedNanoseconds, now.modifiedSeconds,
                              now.modifiedNanoseconds) &&
                     sameTime(header.changedSeconds, header.changedNanoseconds, now.changedSeconds,
                              now.changedNanoseconds);
    // The same folder: the device and inode match by the file's name; a
    // folder made later at a reused inode has another birth time, or, where
    // the file system keeps none, is not known to be the listed one unless
    // nothing about it changed.
    bool sameFolder = wellFormed && header.device == now.device && header.inode == now.inode;
    if (sameFolder) {
        if (header.hasBirthTime && now.hasBirthTime)
            sameFolder = sameTime(header.bornSeconds, header.bornNanoseconds, now.bornSeconds, now.bornNanoseconds);
        else
            sameFolder = unchanged && header.settled;
    }
    if (!sameFolder) {
        ::munmap(mapped, size);
        return std::nullopt;
    }
    return KeptListing(bytes, size, header.count, unchanged && header.settled);
}

KeptListing::KeptListing(KeptListing&& other) noexcept
    : bytes_(other.bytes_), size_(other.size_), count_(other.count_), unchanged_(other.unchanged_) {
    // Ownership of the mapping moves; the emptied source then unmaps nothing in its destructor.
    other.bytes_ = nullptr;
}

KeptListing::~KeptListing() {
    if (bytes_) ::munmap(const_cast<unsigned char*>(bytes_), size_);
}

// Looks the name up byte for byte, so its case must match that of the listing. nullopt stands for
// an unknown name as well as for a record that fails the checks.
std::optional<std::string> KeptListing::hostNameOf(std::string_view shortName) const {
    if (shortName.empty() || shortName.size() > shortNameBytes) return std::nullopt;
    char key[shortNameBytes] = {};
    std::memcpy(key, shortName.data(), shortName.size());
    std::uint32_t low = 0, high = count_;
    const unsigned char* records = bytes_ + sizeof(Header);
    Header header;
    std::memcpy(&header, bytes_, sizeof header);
    // The match, if there is one, lies from low up to but not including high, and each turn
    // narrows that: with five records the first look is at record 2, and a greater key moves low
    // to 3.
    while (low < high) {
        std::uint32_t middle = low + (high - low) / 2;
        Record record;
        std::memcpy(&record, records + std::size_t{middle} * sizeof(Record), sizeof record);
        int order = std::memcmp(record.shortName, key, shortNameBytes);
        if (order < 0) {
            low = middle + 1;
        } else if (order > 0) {
            high = middle;
        } else {
            // The sum is taken in 64 bits, as two 32-bit values near their limit would wrap and
            // pass.
            if (std::uint64_t{record.hostOffset} + record.hostLength > header.stringsSize) return std::nullopt;
            std::string host(reinterpret_cast<const char*>(bytes_ + header.stringsOffset + record.hostOffset),
                             record.hostLength);
            // Nothing but a name in the folder itself is ever handed out.
            if (host.empty() || host == "." || host == ".." || host.find('/') != std::string::npos ||
                host.find('\0') != std::string::npos)
                return std::nullopt;
            return host;
        }
    }
    return std::nullopt;
}

} // namespace kestra
