#pragma once
// The few POSIX chores that every program here does the same way.

#include <string>
#include <string_view>

namespace kestra {

// Writes every byte, going on after signals; false when the descriptor
// refused the rest (a closed pipe, a full disk, a terminal gone).
bool writeAll(int fd, std::string_view bytes);

// Every byte of an open file from its start, going on after signals; what
// cannot be read is left out (empty for -1 or a descriptor that cannot seek).
std::string readFromStart(int fd);

// Opens /dev/null at every standard descriptor (0 to 2) that the parent
// left closed, so that the first file opened cannot take its number and
// receive what was meant for the screen. True when descriptor 0 was closed.
bool keepStandardDescriptorsOpen();

// The folder of the running executable (from /proc/self/exe); empty when
// the system does not tell.
std::string ownExecutableFolder();

// The folder that argv0 led the shell that started the program to: argv0's
// own folder when it holds a "/", else the first folder of the PATH value
// pathValue (":" between folders, an empty one meaning the current folder,
// as a shell has it) holding an executable regular file of that name. The
// folder is absolute, taken against the current folder, so ask before the
// program changes folder. Empty when argv0 leads nowhere.
std::string launchFolder(const char* argv0, const char* pathValue);

} // namespace kestra
