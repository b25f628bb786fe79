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
// when which file it stood for can no longer be told.
struct ShortNameLookup {
    // The host name in the folder; nullopt when the name stands for none.
    std::optional<std::string> hostName;
    // Why the name is refused, a phrase without a full stop; empty unless
    // refused (hostName is then nullopt). The caller must leave things as they are.
    std::string refusal;

    explicit operator bool() const { return hostName.has_value(); }
    const std::string& operator*() const { return *hostName; }
};

// The host name in folder whose short name (plain or alias) equals dosName
// without regard to case; dosName without a dot matches a short name
// without extension. A plain 8.3 name is found among its case spellings
// without reading the folder. An alias is the one the folder's last listing
// (kept by keepListing) showed, while its file is there; when the folder
// changed since that listing and the name is not one it showed, the name is
// refused. With no listing kept, the folder is read and mapped as a listing
// would map it now.
ShortNameLookup resolveShortName(const std::string& folder, std::string_view dosName);

} // namespace kestra
