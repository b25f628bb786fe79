#pragma once
// The short names a folder's listing showed, kept from one run to the next,
// so that a later run resolves an alias to the file the listing showed under
// it without reading the folder again. Kept per user, outside the listed
// folder: under $XDG_RUNTIME_DIR/kestra, or else /tmp/kestra-UID, a folder
// of the user's own that no one else may write to. One file per folder,
// named by the folder's device and inode, of fixed records sorted by short
// name and read in place, so a lookup costs the same in a folder of any size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/short_names.h"

namespace kestra {

// What tells a folder apart from every other and whether its entries changed.
struct FolderStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // False on file systems that do not tell when a folder was made; a
    // folder made anew at a reused inode is then told apart only by change.
    bool hasBirthTime = false;
    std::int64_t bornSeconds = 0;
    std::uint32_t bornNanoseconds = 0;
    // The folder's modification and status change times.
    std::int64_t modifiedSeconds = 0;
    std::uint32_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::uint32_t changedNanoseconds = 0;
};

// The stamp of an open folder; nullopt when the system does not give it.
std::optional<FolderStamp> folderStamp(int folderFd);

// Keeps what a listing showed: the folder as it was stamped before its
// entries were read, and the entries listed. Best effort: when the listing
// cannot be kept, an older one of the same folder is removed, so that no kept
// listing is taken for one it no longer is. Old and surplus listings of
// other folders are removed on the way.
void keepListing(const FolderStamp& listed, const std::vector<ShortNameEntry>& entries);

// A kept listing, read in place.
class KeptListing {
public:
    // The kept listing of the folder now stamped so; nullopt when none is
    // kept for this very folder, or the file found is not one this user made.
    static std::optional<KeptListing> find(const FolderStamp& now);

    KeptListing(KeptListing&& other) noexcept;
    KeptListing& operator=(KeptListing&&) = delete;
    KeptListing(const KeptListing&) = delete;
    ~KeptListing();

    // The host name the listing showed under an upper-case short name;
    // nullopt when it showed none.
    std::optional<std::string> hostNameOf(std::string_view shortName) const;
    // True when the folder has not changed since the listing, which is then
    // its present mapping; false when it changed or that cannot be told.
    bool folderUnchanged() const { return unchanged_; }

private:
    KeptListing(const unsigned char* bytes, std::size_t size, std::uint32_t count, bool unchanged)
        : bytes_(bytes), size_(size), count_(count), unchanged_(unchanged) {}

    const unsigned char* bytes_;
    std::size_t size_;
    std::uint32_t count_;
    bool unchanged_;
};

// The file name a folder's listing is kept under, in the store.
std::string keptListingFileName(const FolderStamp& folder);

// The store's folder, made when missing; nullopt when no safe one can be had.
std::optional<std::string> keptListingStore();

} // namespace kestra
