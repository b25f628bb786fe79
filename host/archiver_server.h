#pragma once
// The archiver's fork server: the bundled pkzip started once, in its server form, so that each archive's
// archiver run is forked from it, already loaded, instead of started anew. Each run is the tool's own child,
// waited for, signalled and counted as a started program is.

#include <string>
#include <sys/types.h>

#include "dos/fork_request.h"
#include <vector>

namespace kestra {

class ArchiverServer {
public:
    // Starts program (the archiver's file) as a server with the environment, spares runs forked ahead; one
    // that cannot start is gone from the outset.
    ArchiverServer(const std::string& program, const std::vector<std::string>& environment, int spares) noexcept;
    // Closes the server's socket, which ends it, and waits for it.
    ~ArchiverServer();
    ArchiverServer(const ArchiverServer&) = delete;
    ArchiverServer& operator=(const ArchiverServer&) = delete;

    // The archiver it forks; a run of any other is none of its business.
    const std::string& program() const { return program_; }
    // Has a run forked as startSideProgram would start program with these: folderFd -1 for the current folder.
    // Returns its number, or -1 when the server is gone or could not be reached (it is then let go, and every
    // later start is -1 too); a run that the server could not start fails as a start of the program does.
    pid_t start(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, int inputFd,
                int outputFd, int errorFd, const std::vector<int>& inherited, int folderFd);

private:
    // Ends the server and its spare runs and waits for them.
    void letGo() noexcept;
    // Notes what the server sent: a spare run, or the answer that took one.
    void note(const ForkReply& reply);

    std::string program_;
    // The spare runs noted and not taken, and those taken before they were noted.
    std::vector<pid_t> spares_;
    std::vector<pid_t> takenFirst_;
    pid_t pid_ = -1;
    int socket_ = -1;
};

} // namespace kestra
