#pragma once
// DOS 8.3 short names for the entries of a host folder. A name that is a
// legal 8.3 name once upper-cased keeps that form; every other name gets a
// VFAT-style alias (LONGNA~1.ZIP) that is unique in its folder and the same
// in every listing of an unchanged folder. The command interpreter lists
// these names and the archiver resolves them back to host names.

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

// The host name in folder whose short name (plain or alias) equals dosName
// without regard to case; nullopt when none. dosName without a dot matches
// a short name without extension.
std::optional<std::string> resolveShortName(const std::string& folder, std::string_view dosName);

} // namespace kestra
