/*
 * Keeps a folder's listing in an unnamed file that processes reach through an inherited
 * descriptor. Its bytes are a Header, then fixed-size Records sorted by short name, then the host
 * names packed end to end. createRunListing writes an empty listing, handedDown finds the
 * descriptor through the environment, and atDescriptor checks the header before any lookup.
 * Lookups halve the range of records in the file itself, while write rebuilds the whole and
 * replaced overwrites one record's identity. Numbers are stored in the machine's own byte order,
 * as the structs are copied raw.
 */
#include "dos/run_listing.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "dos/posix_io.h"

namespace kestra {
namespace {

constexpr char magic[8] = {'K', 'S', 'T', 'R', 'L', 'S', 'T', '1'};
constexpr std::size_t shortNameBytes = 12; // NNNNNNNN.EEE
// A listing of a million entries is some 60 MB; nothing larger is believed.
constexpr std::uint64_t largestListing = std::uint64_t{1} << 30;

// recordSize and totalSize could be worked out from the rest; they are stored so that atDescriptor
// can recognise a file of another layout or length. A layout change that keeps the record size
// passes those checks unless magic changes too.
struct Header {
    char magic[8];
    std::uint32_t recordSize;
    std::uint32_t count;
    std::uint64_t folderDevice;
    std::uint64_t folderInode;
    std::uint64_t stringsSize;
    std::uint64_t totalSize;
};

// Equal sizes put record n at sizeof(Header) + n * sizeof(Record). shortName is padded with zero
// bytes and has no terminator when all 12 are used. hostOffset counts from the start of the host
// names, not of the file.
struct Record {
    char shortName[shortNameBytes];
    std::uint32_t hostOffset;
    std::uint32_t hostLength;
    std::uint32_t reserved;
    std::uint64_t device;
    std::uint64_t inode;
};

// Records follow the header with no gap, so its size must be a multiple of their alignment.
static_assert(sizeof(Header) % alignof(Record) == 0);

// pread leaves the file offset alone, which processes sharing an inherited descriptor also share.
// Reaching the end of the file early is a failure, so true means that all size bytes were filled.
bool readAt(int fd, void* into, std::size_t size, std::uint64_t offset) {
    auto* bytes = static_cast<char*>(into);
    while (size > 0) {
        ssize_t got = ::pread(fd, bytes, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Goes on after a short write from where it stopped; on false, a part may already be written.
bool writeAt(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        ssize_t put = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(put));
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

FileIdentity identityFrom(const struct stat& info) {
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// Nothing but a name in the folder itself is ever handed out.
bool isFolderEntryName(std::string_view host) {
    return !host.empty() && host != "." && host != ".." && host.find('/') == std::string_view::npos &&
           host.find('\0') == std::string_view::npos;
}

// Builds the complete file image. Entries whose short name is empty or too long, or whose host
// name is not a plain folder entry, are left out. Pointers are sorted, so the caller's entries
// keep their order.
std::string listingBytes(const FileIdentity& folder, const std::vector<ListedFile>& entries) {
    std::vector<const ListedFile*> sorted;
    sorted.reserve(entries.size());
    for (const ListedFile& entry : entries)
        if (!entry.shortName.empty() && entry.shortName.size() <= shortNameBytes && isFolderEntryName(entry.hostName))
            sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(),
              [](const ListedFile* a, const ListedFile* b) { return a->shortName < b->shortName; });
    // Short names are unique in a listing; should two ever be the same, the
    // first is the one the name means.
    sorted.erase(std::unique(sorted.begin(), sorted.end(),
                             [](const ListedFile* a, const ListedFile* b) { return a->shortName == b->shortName; }),
                 sorted.end());
    std::uint64_t stringsSize = 0;
    for (const ListedFile* entry : sorted) stringsSize += entry->hostName.size();

    Header header{};
    std::memcpy(header.magic, magic, sizeof magic);
    header.recordSize = sizeof(Record);
    header.count = static_cast<std::uint32_t>(sorted.size());
    header.folderDevice = folder.device;
    header.folderInode = folder.inode;
    header.stringsSize = stringsSize;
    header.totalSize = sizeof(Header) + sorted.size() * sizeof(Record) + stringsSize;

    // For host names of 5 and 13 bytes, with a 48-byte header and 40-byte records, the names start
    // at 48 + 80 = 128 and the total is 146. The records get hostOffset 0 and 5, so the second
    // name lies at 133.
    std::string bytes(header.totalSize, '\0');
    std::memcpy(bytes.data(), &header, sizeof header);
    std::size_t recordAt = sizeof(Header);
    std::size_t stringsAt = sizeof(Header) + sorted.size() * sizeof(Record);
    std::uint32_t hostOffset = 0;
    for (const ListedFile* entry : sorted) {
        // Zeroing the record supplies the padding that findRecord compares against after a shorter
        // short name.
        Record record{};
        std::memcpy(record.shortName, entry->shortName.data(), entry->shortName.size());
        record.hostOffset = hostOffset;
        record.hostLength = static_cast<std::uint32_t>(entry->hostName.size());
        record.device = entry->identity.device;
        record.inode = entry->identity.inode;
        std::memcpy(bytes.data() + recordAt, &record, sizeof record);
        std::memcpy(bytes.data() + stringsAt + hostOffset, entry->hostName.data(), entry->hostName.size());
        recordAt += sizeof record;
        hostOffset += record.hostLength;
    }
    return bytes;
}

} // namespace

std::optional<FileIdentity> identityOf(int fd) {
    struct stat info;
    if (::fstat(fd, &info) != 0) return std::nullopt;
    return identityFrom(info);
}

std::optional<FileIdentity> identityAt(int folderFd, const std::string& name) {
    struct stat info;
    // A link is followed first; only when that fails is the name itself looked at, which gives a
    // dangling link its own identity.
    if (::fstatat(folderFd, name.c_str(), &info, 0) == 0 ||
        ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
        return identityFrom(info);
    return std::nullopt;
}

int createRunListing(int folderFd) {
    std::optional<FileIdentity> folder = identityOf(folderFd);
    if (!folder) return -1;
#ifdef __linux__
    // No close-on-exec flag is set, since the commands must inherit this descriptor.
    int fd = ::memfd_create("kestra-listing", 0);
#else
    // No anonymous files here: a temporary one, gone from its folder at once.
    const char* tmp = ::getenv("TMPDIR");
    std::string path = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/kestra-listing-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd >= 0) ::unlink(path.c_str());
#endif
    if (fd < 0) return -1;
    // Above the standard descriptors, which every command has redirected.
    if (fd <= STDERR_FILENO) {
        // F_DUPFD takes the lowest free number from 3 up and leaves close-on-exec off. errno is
        // saved because close may change it before the caller reads it.
        int moved = ::fcntl(fd, F_DUPFD, STDERR_FILENO + 1);
        int error = errno;
        ::close(fd);
        errno = error;
        if (moved < 0) return -1;
        fd = moved;
    }
    if (!writeAt(fd, listingBytes(*folder, {}), 0)) {
        int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

const RunListing& RunListing::handedDown() {
    // The static is initialised once, so later changes to the environment or the working folder
    // are not seen by this process.
    static const RunListing listing = [] {
        const char* value = ::getenv(runListingVariable);
        if (value == nullptr) return RunListing();
        std::string shownAs = std::string(runListingVariable) + "=" + value;
        char* end = nullptr;
        errno = 0;
        long fd = std::strtol(value, &end, 10);
        // strtol alone would accept leading blanks, a sign or trailing text: "7" passes, while "",
        // " 7", "+7" and "7x" do not. The upper bound keeps the cast to int exact.
        bool number = value[0] >= '0' && value[0] <= '9' && *end == '\0' && errno == 0 && fd <= 1 << 30;
        RunListing found = atDescriptor(number ? static_cast<int>(fd) : -1, shownAs);
        if (number && found.refusal_.empty()) {
            // Every command of a run works in the folder that was listed.
            int here = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            std::optional<FileIdentity> current = here >= 0 ? identityOf(here) : std::nullopt;
            if (here >= 0) ::close(here);
            if (!current || *current != found.folder_) found.refuse("it lists another folder than this one");
        }
        // atDescriptor returns early for -1 without a refusal, so the reason is given here;
        // shownAs_ is already set for the message.
        if (!number) found.refuse("that names no descriptor");
        return found;
    }();
    return listing;
}

// Whether the listing is of the current folder is not checked here; handedDown does that.
RunListing RunListing::atDescriptor(int fd, std::string shownAs) {
    RunListing listing;
    listing.named_ = true;
    listing.fd_ = fd;
    listing.shownAs_ = std::move(shownAs);
    if (fd < 0) return listing;
    struct stat info;
    if (::fcntl(fd, F_GETFD) < 0 || ::fstat(fd, &info) != 0) {
        listing.refuse("no descriptor of that number is open");
        return listing;
    }
    // Only the anonymous file a run made is a listing: a file with a name in
    // some folder, or another user's, is none, and is never written to.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 0 || info.st_uid != ::geteuid()) {
        listing.refuse("it is not the run's own listing file");
        return listing;
    }
    auto size = static_cast<std::uint64_t>(info.st_size);
    Header header{};
    if (size < sizeof(Header) || size > largestListing || !readAt(fd, &header, sizeof header, 0)) {
        listing.refuse("it is cut short");
        return listing;
    }
    // Each size is checked against the file's before any is added to
    // another, so that no sum can wrap.
    bool wellFormed = std::memcmp(header.magic, magic, sizeof magic) == 0 && header.recordSize == sizeof(Record) &&
                      header.totalSize == size && header.count <= (size - sizeof(Header)) / sizeof(Record) &&
                      header.stringsSize == size - sizeof(Header) - std::uint64_t{header.count} * sizeof(Record);
    // The count is checked before it is multiplied and subtracted, so the subtraction can't go
    // below zero. For a file of 146 bytes, 98 follow the header: at most 98 / 40 = 2 records, and
    // with two of them stringsSize must be 98 - 80 = 18.
    if (!wellFormed) {
        listing.refuse("it is not a well-formed listing");
        return listing;
    }
    listing.folder_ = FileIdentity{header.folderDevice, header.folderInode};
    listing.count_ = header.count;
    listing.stringsOffset_ = sizeof(Header) + std::uint64_t{header.count} * sizeof(Record);
    listing.stringsSize_ = header.stringsSize;
    return listing;
}

// A non-empty refusal_ is what makes findRecord and write turn back.
void RunListing::refuse(const std::string& why) {
    refusal_ = "the listing handed down as " + shownAs_ + " can't be used: " + why;
}

std::optional<std::pair<ListedFile, std::uint64_t>> RunListing::findRecord(std::string_view shortName) const {
    if (!named_ || !refusal_.empty() || shortName.empty() || shortName.size() > shortNameBytes) return std::nullopt;
    // Zero padding makes memcmp order names as listingBytes sorted them: "AB" comes before
    // "AB.TXT". The search relies on both orders agreeing.
    char key[shortNameBytes] = {};
    std::memcpy(key, shortName.data(), shortName.size());
    std::uint32_t low = 0, high = count_;
    // Read a record at a time: a search reads some twenty of them, however
    // large the folder.
    while (low < high) {
        // The candidates are low up to but not including high. With five records the first probe
        // is 2; a greater name there leaves 0 and 1, a smaller one leaves 3 and 4.
        std::uint32_t middle = low + (high - low) / 2;
        std::uint64_t at = sizeof(Header) + std::uint64_t{middle} * sizeof(Record);
        Record record{};
        if (!readAt(fd_, &record, sizeof record, at)) return std::nullopt;
        int order = std::memcmp(record.shortName, key, shortNameBytes);
        if (order < 0) {
            low = middle + 1;
        } else if (order > 0) {
            high = middle;
        } else {
            // Adding in 64 bits keeps two 32-bit values from wrapping, and the check comes before
            // the resize, so a bad length never sets the size of the allocation. A failure here or
            // in a read looks to the caller like a name not found.
            if (std::uint64_t{record.hostOffset} + record.hostLength > stringsSize_) return std::nullopt;
            ListedFile listed;
            listed.shortName = std::string(shortName);
            listed.hostName.resize(record.hostLength);
            if (!readAt(fd_, listed.hostName.data(), record.hostLength, stringsOffset_ + record.hostOffset))
                return std::nullopt;
            // The name rule applied when writing is applied again to what was read, so a stored
            // "../x" is not returned.
            if (!isFolderEntryName(listed.hostName)) return std::nullopt;
            listed.identity = FileIdentity{record.device, record.inode};
            return std::make_pair(std::move(listed), at);
        }
    }
    return std::nullopt;
}

std::optional<ListedFile> RunListing::find(std::string_view shortName) const {
    auto found = findRecord(shortName);
    if (!found) return std::nullopt;
    return std::move(found->first);
}

bool RunListing::replaced(const ListedFile& listed, const FileIdentity& now) const {
    auto found = findRecord(listed.shortName);
    // Host name and identity must both still match, so a record rewritten since the caller's
    // lookup is left alone.
    if (!found || found->first.hostName != listed.hostName || found->first.identity != listed.identity) return false;
    std::uint64_t at = found->second + offsetof(Record, device);
    // Device and inode are adjacent, so one write at the device's offset covers both. Names and
    // sort order stay as they are.
    std::string identity(sizeof now.device + sizeof now.inode, '\0');
    std::memcpy(identity.data(), &now.device, sizeof now.device);
    std::memcpy(identity.data() + sizeof now.device, &now.inode, sizeof now.inode);
    static_assert(offsetof(Record, inode) == offsetof(Record, device) + sizeof(std::uint64_t));
    return writeAt(fd_, identity, at);
}

bool RunListing::write(const std::vector<ListedFile>& entries) const {
    if (!named_ || !refusal_.empty()) {
        errno = EBADF;
        return false;
    }
    // The header keeps the folder the listing was made for. Cutting the file afterwards matters
    // when the new image is shorter: leftover bytes would make the file's size differ from
    // totalSize, and atDescriptor would refuse it.
    std::string bytes = listingBytes(folder_, entries);
    // Written whole, then cut to its size: a reader never runs meanwhile, as
    // the commands of a run run one at a time.
    return writeAt(fd_, bytes, 0) && ::ftruncate(fd_, static_cast<off_t>(bytes.size())) == 0;
}

} // namespace kestra
