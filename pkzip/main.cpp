#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "dos/posix_io.h"
#include "pkzip/commands.h"
#include "pkzip/safe_replace.h"

int main(int argc, char** argv) {
    // A descriptor 0-2 that the parent left closed would be reused by the
    // first file opened, and messages meant for the screen would land in an
    // archive.
    bool inputClosed = kestra::keepStandardDescriptorsOpen();
    kestra::zip::installSignalCleanup();
    std::vector<std::string> args(argv + 1, argv + argc);
    kestra::pkzip::Streams streams;
    streams.commentClosed = inputClosed;
    return kestra::pkzip::runPkzip(args, streams);
}
