#pragma once
// Finding the program a command names, the way DOS does: the current
// folder, then each PATH folder, then the interpreter's own folder.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestra {

// Where a command is looked for, in order.
struct SearchPlaces {
    std::vector<std::string> pathFolders;
    // The folder of the interpreter's executable, asked for only when the
    // PATH folders hold no match.
    std::function<std::string()> ownFolder;
};

// A program found: an O_PATH descriptor of the very file that was checked
// (close-on-exec), and the path it was opened by.
struct FoundProgram {
    int fd = -1;
    std::string path;
};

// The spellings probed in each folder: the name as typed, in lower case
// and in upper case, each bare or with .com or .exe (unless it already ends
// in one of them), without repeats.
std::vector<std::string> commandSpellings(std::string_view name);

// The PATH folders of a PATH value, in order, empty entries left out.
std::vector<std::string> splitPathVariable(const char* value);


// The first executable regular file a command names, nullopt when none.
// A name with a "/" is taken as a path and not searched for. A candidate in
// the current folder (or reached through a relative name) counts only when
// it is a regular file, not a link, owned by this user or root and
// writable by no one else.
std::optional<FoundProgram> findProgram(std::string_view name, const SearchPlaces& places);

} // namespace kestra
