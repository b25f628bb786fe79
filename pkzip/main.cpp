#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "pkzip/commands.h"
#include "pkzip/safe_replace.h"

int main(int argc, char** argv) {
    // A descriptor 0-2 that the parent left closed would be reused by the
    // first file opened, and messages meant for the screen would land in an
    // archive; /dev/null takes those places first.
    bool inputClosed = ::fcntl(0, F_GETFD) < 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0) continue;
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    kestra::zip::installSignalCleanup();
    std::vector<std::string> args(argv + 1, argv + argc);
    kestra::pkzip::Streams streams;
    streams.commentClosed = inputClosed;
    return kestra::pkzip::runPkzip(args, streams);
}
