#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dos/fork_request.h"
#include "dos/posix_io.h"
#include "pkzip/commands.h"
#include "pkzip/fork_server.h"
#include "pkzip/safe_replace.h"

namespace {

// One run of pkzip, from its arguments after its own name: the process's whole life, or a forked run's.
int runOnce(const std::vector<std::string>& args) {
    // A descriptor 0-2 that the parent left closed would be reused by the
    // first file opened, and messages meant for the screen would land in an
    // archive.
    bool inputClosed = kestra::keepStandardDescriptorsOpen();
    kestra::zip::installSignalCleanup();
    kestra::pkzip::Streams streams;
    streams.commentClosed = inputClosed;
    return kestra::pkzip::runPkzip(args, streams);
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && argv[1] == kestra::forkServerOption) {
        kestra::keepStandardDescriptorsOpen();
        char* socketEnd = nullptr;
        char* sparesEnd = nullptr;
        const long socketFd = std::strtol(argv[2], &socketEnd, 10);
        const long spares = std::strtol(argv[3], &sparesEnd, 10);
        if (socketEnd != argv[2] && *socketEnd == '\0' && socketFd >= 0 && socketFd < 1 << 20 && sparesEnd != argv[3] &&
            *sparesEnd == '\0' && spares >= 1 && spares <= 64)
            return kestra::pkzip::serveForks(static_cast<int>(socketFd), static_cast<int>(spares), runOnce);
    }
    return runOnce(std::vector<std::string>(argv + 1, argv + argc));
}
