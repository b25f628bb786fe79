#pragma once
// Finding the program a command names: the interpreter's own folder, where
// its companion programs are, then each PATH folder. The current folder is
// searched only where PATH names it ("."): it is where downloaded and
// unpacked files land, and a program found there would run with the user's
// rights.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestra {

// Where a command is looked for, in order.
struct SearchPlaces {
    // The PATH folders, searched after the interpreter's own folder; "." or
    // another relative folder is searched with the checks for the current folder.
    std::vector<std::string> pathFolders;
    // The folder of the interpreter's executable, searched first; an empty
    // answer or no function leaves it out.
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

// The PATH folders of a PATH value, in order, empty entries left out: an
// empty entry does not stand for the current folder here, as a stray colon
// in PATH would otherwise put it on the search; only "." does.
std::vector<std::string> splitPathVariable(const char* value);

// The first executable regular file a command names, nullopt when none.
// A name with a "/" is taken as a path and not searched for. A folder that
// cannot be opened is passed over without trying its spellings. A candidate
// in the current folder (PATH's ".", or reached through a relative name)
// counts only when it is a regular file, not a link, owned by this user or
// root and writable by no one else.
std::optional<FoundProgram> findProgram(std::string_view name, const SearchPlaces& places);

} // namespace kestra
