/*
 * Thin helpers over system calls: whole-buffer reads and writes, a guard for the standard
 * descriptors, and two ways to learn which folder the program came from. Failures come back as
 * false, a short string or an empty one, never as an exception of their own. The caller keeps
 * ownership of the descriptors it passes in.
 */
#include "dos/posix_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestra {

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A pipe or terminal may take only part: if 3 of 10 bytes go out, the next round offers
        // the other 7.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

std::string readFromStart(int fd) {
    std::string bytes;
    // The seek moves the offset shared by duplicates of fd, and the reads leave it where they
    // stopped.
    if (fd < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return bytes;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

bool keepStandardDescriptorsOpen() {
    // Asked before the loop, which fills descriptor 0 and would hide the answer.
    bool inputClosed = ::fcntl(0, F_GETFD) == -1 && errno == EBADF;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number is fd itself, since those below are open.
        int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
    return inputClosed;
}

std::string ownExecutableFolder() {
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts a long path without an error, so a full buffer counts as a failure; it adds no
    // terminating NUL either, hence the explicit length below.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return {};
    std::string path(buffer, static_cast<std::size_t>(length));
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

namespace {

// A path taken against the current folder, as it is now.
std::string absolutePath(const std::string& path) {
    if (!path.empty() && path.front() == '/') return path;
    char here[4096];
    if (::getcwd(here, sizeof here) == nullptr) return {};
    return std::string(here) + "/" + path;
}

// Needs a path with a slash, which the caller has checked; "/tool" gives "/", not an empty string.
std::string folderOf(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

std::string launchFolder(const char* argv0, const char* pathValue) {
    std::string name = argv0 != nullptr ? argv0 : "";
    if (name.empty()) return {};
    // No check that the file exists here: "bin/tool" started in /home/u gives /home/u/bin.
    if (name.find('/') != std::string::npos) return absolutePath(folderOf(name));
    if (pathValue == nullptr) return {};
    std::string_view folders = pathValue;
    for (;;) {
        std::size_t colon = folders.find(':');
        std::string_view entry = folders.substr(0, colon);
        std::string folder = entry.empty() ? std::string(".") : std::string(entry);
        std::string candidate = folder + "/" + name;
        struct stat info {};
        // The search of execvp: the first file the exec would succeed on.
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return absolutePath(folder);
        // Tested after the entry was tried, so the last one counts too: "/bin:" tries /bin, then
        // the current folder.
        if (colon == std::string_view::npos) return {};
        folders.remove_prefix(colon + 1);
    }
}

} // namespace kestra
