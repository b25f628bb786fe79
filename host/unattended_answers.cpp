/*
 * Turns what a run was given into values that later commands can use, or into a phrase saying why
 * it can't be used. The three checks share no state and return a Checked with one side filled: a
 * refusal leaves the value empty. An empty comment is accepted with both sides empty, so callers
 * must test the refusal, not the value. The bytes commentFrom accepts are of the kind
 * anonymousFileOf puts behind a descriptor, which the caller then owns.
 */
#include "host/unattended_answers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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
    // Unsigned, since a CP437 byte such as 82h would be negative in a signed char and be refused
    // below as a control character.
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
    // Opening a folder read-only succeeds, so this test is what turns folders, FIFOs and devices
    // away.
    if (!regular) return {"", option + " " + quotedHost(path) + ": not a regular file"};
    // The folder that holds it, resolved as the system resolved it (a link in it followed, then "..");
    // the name itself kept, since the archiver names the member after it.
    const std::size_t slash = path.rfind('/');
    // "LICENSE" gives ".", "/LICENSE" gives "/", and "docs/LICENSE" gives "docs".
    const std::string holder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char* resolved = ::realpath(holder.c_str(), nullptr);
    if (resolved == nullptr) return {"", option + " " + quotedHost(path) + ": its folder: " + because(errno)};
    const std::string folder = resolved;
    std::free(resolved);
    // A folder of "/" is dropped here, so that "/LICENSE" doesn't come out as "//LICENSE".
    return {(folder == "/" ? "" : folder) + "/" + path.substr(slash == std::string::npos ? 0 : slash + 1), ""};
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
        // Cut before the length is checked, so bytes after the mark never count against the limit.
        const std::size_t mark = bytes.find('\x1A');
        if (mark != std::string::npos) {
            bytes.resize(mark);
            break;
        }
        // Ends the reading of an endless source: at most 65,535 + 16,384 = 81,919 bytes are ever
        // held.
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
        // The close may overwrite errno, which must still tell the caller why the write failed.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace kestra
