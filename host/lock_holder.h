#pragma once
// Who holds a lock on a file, as far as the system shows it.

#include <sys/stat.h>

#include <string>

namespace kestra {

// The process that holds a flock on the file (its device and inode in file), as the system's table of
// locks (/proc/locks) and its process entries show it: "process 1234 (kestra) of user alice", less where
// they show less ("process 1234"), and empty where they show none. Printable host text.
std::string flockHolder(const struct stat& file);

} // namespace kestra
