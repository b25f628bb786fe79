#pragma once
// A process of its own that holds a folder's lock (the flock a run takes on
// the folder) under a name and a user of the test's choosing, until the
// object goes: another run, as the one under test finds it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

namespace kestra::testing {

class FolderHolder {
public:
    // Holds folder as a process named name (at most 15 bytes shown) of the effective user user; with
    // user -1, of the test's own user. Returns once the lock is held.
    FolderHolder(const std::string& folder, const std::string& name, uid_t user = static_cast<uid_t>(-1)) {
        int ready[2], release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only calls that are safe after a fork in a process that may have threads.
            ::close(ready[0]);
            ::close(release[1]);
            int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(1);
            ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
            if (user != static_cast<uid_t>(-1) &&
                (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0))
                ::_exit(1);
            char byte = 'x';
            if (::write(ready[1], &byte, 1) != 1) ::_exit(1);
            while (::read(release[0], &byte, 1) < 0) {}
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char byte = 0;
        bool held = pid_ > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        if (!held) {
            stop();
            throw std::runtime_error("the folder could not be held");
        }
    }
    ~FolderHolder() { stop(); }
    FolderHolder(const FolderHolder&) = delete;
    FolderHolder& operator=(const FolderHolder&) = delete;

    // The holding process.
    pid_t pid() const { return pid_; }

private:
    void stop() {
        if (release_ >= 0) ::close(release_);
        release_ = -1;
        if (pid_ > 0) {
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int release_ = -1;
};

} // namespace kestra::testing
