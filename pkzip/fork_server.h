#pragma once
// pkzip's server form, internal to kestra: it forks one archiver run per request on its socket, each run the
// child of kestra itself, so that a batch pays for pkzip's start once instead of once per archive.

#include <functional>
#include <string>
#include <vector>

namespace kestra::pkzip {

// Serves the requests on socketFd, with spares runs forked ahead to take them, until kestra closes its end or dies, then returns 0. Each run gets the
// descriptors, folder and environment of its request, the signal dispositions this process started with and
// nothing blocked, and ends with the status run returns for its arguments (those after its own name).
int serveForks(int socketFd, int spares, const std::function<int(const std::vector<std::string>&)>& run);

} // namespace kestra::pkzip
