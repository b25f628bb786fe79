#pragma once
// The built-in dir command: a DOS-style listing of the current folder,
// one 39-character line per entry at fixed positions, CP437 text with
// CR LF line ends.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dos/run_listing.h"

namespace kestra {

// One line of the listing before it is formatted.
struct ListedEntry {
    std::string shortName; // "NAME.EXT", "NAME", "." or ".."
    bool isFolder = false;
    std::uint64_t size = 0;
    std::time_t modified = 0;
};

// The entry line: name in 1-8, extension in 10-12, size right-aligned in
// 13-22 or "<DIR>" in 14-18, date m-dd-yy in 24-31, time h:mma/p in 34-39,
// in local time, the year held to 1980-2079. No line end.
std::string formatEntryLine(const ListedEntry& entry);

// The folder as the header shows it: UTF-8 turned into CP437, and every
// control character or character CP437 lacks as "?".
std::string displayFolderName(std::string_view hostPath);

// The whole listing: header with the folder, the entry lines in the given
// order, the footer with the count and the free bytes; CR LF after each line.
std::string formatListing(std::string_view folderShown, const std::vector<ListedEntry>& entries,
                          std::uint64_t freeBytes);

// The entries of a folder: "." and "..", then every entry not beginning
// with "." by host name in byte order, under its short name; when shown is
// given, each entry listed under a short name, with its host name and file,
// goes there too. nullopt when the folder cannot be opened, errno telling why.
std::optional<std::vector<ListedEntry>> readFolderEntries(const std::string& folder,
                                                          std::vector<ListedFile>* shown = nullptr);

// The listing of the current folder, as dir writes it, and what it showed
// in shown when given; nullopt when the folder cannot be read, errno telling why.
std::optional<std::string> listCurrentFolder(std::vector<ListedFile>* shown = nullptr);

} // namespace kestra
