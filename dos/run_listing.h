#pragma once
// The listing of one run. Before it has the folder listed, kestra makes an
// anonymous file and hands it, open, to every command it runs, naming its
// descriptor in the environment. The interpreter's dir writes into it what
// it listed: each short name, the host name and the file itself (device and
// inode). The archiver and the interpreter's redirections then take a short
// name to mean the file that listing showed under it, and only while that
// file is still there. Nothing of it is on disk; it goes with the run.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestra {

// The environment variable that names the listing's descriptor.
inline constexpr const char* runListingVariable = "KESTRA_LISTING_FD";

// What tells one file apart from every other while it exists.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the file an open descriptor names; nullopt when the system does not tell.
std::optional<FileIdentity> identityOf(int fd);
// The identity of the file a name in an open folder leads to, links followed
// (a dangling link itself); nullopt when the name leads nowhere.
std::optional<FileIdentity> identityAt(int folderFd, const std::string& name);

// One entry as a listing showed it.
struct ListedFile {
    // The upper-case 8.3 name ("NAME.EXT" or "NAME"), at most 12 characters.
    std::string shortName;
    // The name in the folder.
    std::string hostName;
    // The file it was when listed.
    FileIdentity identity;
};

// Makes the run's listing for the open folder, holding no entry yet: an
// anonymous file of this user's, left open across exec so that commands
// inherit it. Its descriptor, or -1 with errno set.
int createRunListing(int folderFd);

// The listing at a descriptor, checked before any use.
class RunListing {
public:
    // The listing the environment hands down; looked at once per process.
    static const RunListing& handedDown();
    // The listing at a descriptor that stays the caller's; what the
    // environment would name, for the commands themselves and for tests.
    static RunListing atDescriptor(int fd, std::string shownAs);

    // True when a listing is named at all (then usable or refused).
    bool named() const { return named_; }
    // Why the named listing may not be used, naming it; empty when it may.
    // A refused listing is never used, and no folder read stands in for it.
    const std::string& refusal() const { return refusal_; }
    // The folder it lists; meaningful only when usable.
    const FileIdentity& folder() const { return folder_; }
    // The entry it shows under an upper-case short name; nullopt when none.
    std::optional<ListedFile> find(std::string_view shortName) const;
    // Puts what the folder now listed in place of what it held; false, with
    // errno set, when the descriptor could not take it. Only a usable
    // listing of this folder is written.
    bool write(const std::vector<ListedFile>& entries) const;
    // Notes that the file listed as listed was replaced, under the same
    // host name, by the file now: the archiver's own edit of a listed
    // archive, which later commands must find under the listed name. False
    // when the listing no longer shows listed as it was.
    bool replaced(const ListedFile& listed, const FileIdentity& now) const;

private:
    RunListing() = default;
    void refuse(const std::string& why);
    // The entry under shortName and where its record is; nullopt when none.
    std::optional<std::pair<ListedFile, std::uint64_t>> findRecord(std::string_view shortName) const;

    bool named_ = false;
    int fd_ = -1;
    std::string shownAs_;
    std::string refusal_;
    FileIdentity folder_;
    std::uint32_t count_ = 0;
    std::uint64_t stringsOffset_ = 0;
    std::uint64_t stringsSize_ = 0;
};

} // namespace kestra
