#pragma once
// DOS 8.3 short names for the entries of a host folder. A name that is a
// legal 8.3 name once upper-cased keeps that form; every other name gets a
// VFAT-style alias (LONGNA~1.ZIP) that is unique in its folder and the same
// in every listing of an unchanged folder. The command interpreter lists
// these names and the archiver resolves them back to host names.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/run_listing.h"

namespace kestra {

// True for a byte that may stand in a DOS 8.3 name (upper case assumed).
bool isShortNameCharacter(unsigned char byte);

// The upper-case DOS 8.3 form of a host name ("NAME.EXT" or "NAME") when
// its upper-case form is a legal 8.3 name, else nullopt.
std::optional<std::string> plainShortName(std::string_view hostName);

// One folder entry with the short name it is known by.
struct ShortNameEntry {
    std::string hostName;
    std::string shortName;
};

// The short names of a folder's entries: hostNames in any order (names
// beginning with "." are left out, as are "." and ".."); the result is
// sorted by host name in byte order, each with its unique short name.
std::vector<ShortNameEntry> mapShortNames(std::vector<std::string> hostNames);

// Every name in an open folder, "." and ".." among them, in the order the
// system gives them. The folder's descriptor stays open and the caller's.
std::vector<std::string> readFolderNames(int folderFd);

// How many times this process has read a folder's names whole (through
// readFolderNames), so that tests can tell a lookup that reads none.
std::size_t folderReadCount();

// What a DOS name stands for in a folder: a host name, nothing, or a refusal
// when which file it stands for cannot be told.
struct ShortNameLookup {
    // The host name in the folder; nullopt when the name stands for none.
    std::optional<std::string> hostName;
    // The entry of the run's listing the name came from, when it did:
    // whatever is opened by the host name must still be its file. Kept on a
    // refusal for a listed file changed since.
    std::optional<ListedFile> listed;
    // Why the name is refused, a phrase naming the names, without a full
    // stop; empty unless refused (hostName is then nullopt). The caller must
    // leave things as they are.
    std::string refusal;
    // The refusal is of a name the listing showed for a file that is gone or another file since.
    bool listedFileChanged = false;

    explicit operator bool() const { return hostName.has_value(); }
    const std::string& operator*() const { return *hostName; }
};

// The host name in folder whose short name (plain or alias) equals dosName
// without regard to case; dosName without a dot matches a short name
// without extension. In the folder the run's listing lists, a name it showed
// means the file it showed under it, while that very file is still there;
// an alias it did not show is refused; a plain name it did not show is found
// among its case spellings. Elsewhere, or with no listing handed down, a
// plain name is found among its case spellings and an alias is mapped as a
// listing would map the folder now. A plain name that two files in the
// folder could hold is refused, and so is every name when the listing
// handed down can't be used.
ShortNameLookup resolveShortName(const std::string& folder, std::string_view dosName, const RunListing& listing);

// The same, with the listing the environment hands down.
ShortNameLookup resolveShortName(const std::string& folder, std::string_view dosName);

// A file opened by the name a command line gives it.
struct OpenedByDosName {
    // The open descriptor; -1 when nothing was opened.
    int fd = -1;
    // The errno of a failed open; 0 when opened or refused.
    int error = 0;
    // Why the name is refused (see ShortNameLookup); empty unless refused.
    std::string refusal;
    // The name's last component as the host spells it.
    std::string hostName;
};

// Opens path as the tool names files: its last component, when in 8.3 form,
// is resolved in its folder as resolveShortName says, and the file opened
// must be the one the run's listing showed; any other name is opened as it
// stands. With creating, a plain name that resolves to no listed file is
// opened as it stands, as a file to make is named. flags and mode are
// open(2)'s.
OpenedByDosName openByDosName(const std::string& path, int flags, bool creating = false, unsigned mode = 0);

} // namespace kestra
