#include "host/unattended_answers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>

#include "dos/cp437.h"
#include "dos/posix_io.h"
#include "dos/printable.h"

namespace kestra {
namespace {

std::string because(int error) { return std::strerror(error); }

} // namespace

Checked commandWord(const std::string& text, const std::string& option) {
    if (text.empty()) return {"", option + " needs a value that is not empty"};
    std::optional<std::string> cp437 = utf8ToCp437(text, Unmappable::refuse);
    if (!cp437) return {"", option + " " + quotedHost(text) + ": a character the DOS command line can't hold"};
    bool spaced = false;
    for (unsigned char c : *cp437) {
        if (c == '"') return {"", option + " " + quotedHost(text) + ": a double quote can't stand in a command line"};
        if (c < 0x20 || c == 0x7F)
            return {"", option + " " + quotedHost(text) + ": a control character can't stand in a command line"};
        if (c == ' ' || c == '<' || c == '>') spaced = true;
    }
    return {spaced ? "\"" + *cp437 + "\"" : *cp437, ""};
}

Checked readableFile(const std::string& path, const std::string& option) {
    if (path.empty()) return {"", option + " needs a file"};
    // O_NONBLOCK: a FIFO named here must not hang the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {"", option + " " + quotedHost(path) + ": " + because(errno)};
    struct stat found {};
    const bool regular = ::fstat(fd, &found) == 0 && S_ISREG(found.st_mode);
    ::close(fd);
    if (!regular) return {"", option + " " + quotedHost(path) + ": not a regular file"};
    if (path.front() == '/') return {path, ""};
    std::string here(4096, '\0');
    while (::getcwd(here.data(), here.size()) == nullptr) {
        if (errno != ERANGE) return {"", option + " " + quotedHost(path) + ": the current folder: " + because(errno)};
        here.resize(here.size() * 2);
    }
    here.resize(std::strlen(here.c_str()));
    return {(here == "/" ? "" : here) + "/" + path, ""};
}

Checked commentFrom(int fd, const std::string& shownAs) {
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return {"", "can't read the comment from " + shownAs + ": " + because(errno)};
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
        const std::size_t mark = bytes.find('\x1A');
        if (mark != std::string::npos) {
            bytes.resize(mark);
            break;
        }
        if (bytes.size() > maxCommentBytes) break;
    }
    if (bytes.size() > maxCommentBytes)
        return {"", "the comment from " + shownAs + " is longer than 65,535 bytes, the most an archive holds"};
    return {bytes, ""};
}

int anonymousFileOf(const std::string& bytes) {
    const int fd = ::memfd_create("kestra-comment", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (!writeAll(fd, bytes)) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

Folders foldersToRun(const std::vector<std::string>& given, bool recursive) {
    Folders folders;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> pending;
    for (auto name = given.rbegin(); name != given.rend(); ++name) pending.push_back(*name);
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        // A folder named on the command line is followed through a link, as every program does.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat found {};
        if (fd < 0 || ::fstat(fd, &found) != 0) {
            folders.refusal = "can't enter " + quotedHost(folder) + ": " + because(errno);
            if (fd >= 0) ::close(fd);
            return folders;
        }
        if (::faccessat(AT_FDCWD, folder.c_str(), X_OK, 0) != 0) {
            folders.refusal = "can't enter " + quotedHost(folder) + ": " + because(errno);
            ::close(fd);
            return folders;
        }
        if (!seen.insert({found.st_dev, found.st_ino}).second) {
            ::close(fd);
            continue;
        }
        folders.names.push_back(folder);
        if (!recursive) {
            ::close(fd);
            continue;
        }
        DIR* entries = ::fdopendir(fd);
        if (entries == nullptr) {
            folders.refusal = "can't read " + quotedHost(folder) + ": " + because(errno);
            ::close(fd);
            return folders;
        }
        std::vector<std::string> below;
        errno = 0;
        while (dirent* entry = ::readdir(entries)) {
            const std::string name = entry->d_name;
            if (name.front() == '.') continue;
            struct stat child {};
            // A link is never followed: it may lead out of the tree, or round it again.
            if (::fstatat(::dirfd(entries), name.c_str(), &child, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(child.st_mode))
                below.push_back(name);
            errno = 0;
        }
        const int error = errno;
        ::closedir(entries);
        if (error != 0) {
            folders.refusal = "can't read " + quotedHost(folder) + ": " + because(error);
            return folders;
        }
        std::sort(below.begin(), below.end());
        for (auto name = below.rbegin(); name != below.rend(); ++name)
            pending.push_back(folder == "." ? *name : (folder.back() == '/' ? folder : folder + "/") + *name);
    }
    return folders;
}

} // namespace kestra
