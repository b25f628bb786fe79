/*
 * Converts a manifest of kept old files to text and back, puts that text on disk, and compares
 * recorded file stamps with fresh stat results. Writing runs from the manifest through
 * formatManifest, which builds each line from escaped names and stamp texts, into a temporary file
 * that writeManifest renames into place. Reading splits each line at blanks and hands the words to
 * the matching readers, so each writer and its reader must change together. Nothing is kept
 * between calls: parse failures travel through the why string, write failures through errno.
 */
#include "host/kept_manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "dos/posix_io.h"

namespace kestra {
namespace {

constexpr const char* firstLine = "kestra kept archives 1";
constexpr const char* hexDigits = "0123456789ABCDEF";

// A name as one word: every byte outside printable ASCII, the blank and "%" as %XX.
std::string escaped(const std::string& name) {
    // Works on unsigned bytes so that values from 0x80 up index hexDigits correctly. "A B%"
    // becomes "A%20B%25": with no blank left in it, the name stays one word when parseManifest
    // splits the line.
    std::string out;
    for (unsigned char c : name) {
        if (c <= ' ' || c >= 0x7F || c == '%') {
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> unescaped(const std::string& word) {
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        // Both digits must lie inside the word: "%4" has size 2, so i + 2 = 2 is refused, while
        // "%41" has size 3 and gives "A". Only uppercase hex digits are accepted, as escaped
        // writes them.
        if (i + 2 >= word.size()) return std::nullopt;
        auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
        const int high = digit(word[i + 1]), low = digit(word[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

std::string timeText(const timespec& t) {
    // Pads the fraction to nine digits, so 12 s and 5 ns read "12.000000005"; unpadded, "12.5"
    // would look like half a second. The nanoseconds must have at most nine digits, or the
    // unsigned subtraction wraps.
    std::string nanoseconds = std::to_string(t.tv_nsec);
    return std::to_string(static_cast<long long>(t.tv_sec)) + "." + std::string(9 - nanoseconds.size(), '0') +
           nanoseconds;
}

std::optional<std::int64_t> number(const std::string& word) {
    // Without this check strtoll would turn an empty word into 0 and report no error.
    if (word.empty()) return std::nullopt;
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale value has to be cleared first. Afterwards
    // errno catches an overflow, and the end pointer catches trailing characters such as those in
    // "12x".
    errno = 0;
    const long long value = std::strtoll(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

std::optional<timespec> timeOf(const std::string& word) {
    const std::size_t dot = word.find('.');
    // The dot and exactly nine digits make 10 characters: "12.000000005" has its dot at 2 and size
    // 12. This width also keeps the nanoseconds below one second.
    if (dot == std::string::npos || word.size() - dot != 10) return std::nullopt;
    auto seconds = number(word.substr(0, dot));
    auto nanoseconds = number(word.substr(dot + 1));
    if (!seconds || !nanoseconds || *nanoseconds < 0) return std::nullopt;
    return timespec{static_cast<time_t>(*seconds), static_cast<long>(*nanoseconds)};
}

std::string stampText(const FileStamp& s, bool withAccess) {
    return std::to_string(s.device) + " " + std::to_string(s.inode) + " " + std::to_string(s.size) + " " +
           (withAccess ? timeText(s.accessed) + " " : std::string()) + timeText(s.modified) + " " + timeText(s.changed);
}

// Reads a stamp from words[at...]; advances at past it.
std::optional<FileStamp> stampOf(const std::vector<std::string>& words, std::size_t& at, bool withAccess) {
    // Three numbers for device, inode and size, then three times, or two without the access time.
    // The caller's position moves only once the whole stamp has been read, and an access time that
    // is not stored stays zero.
    const std::size_t count = withAccess ? 6 : 5;
    if (words.size() < at + count) return std::nullopt;
    FileStamp s;
    auto device = number(words[at]), inode = number(words[at + 1]), size = number(words[at + 2]);
    if (!device || !inode || !size || *size < 0) return std::nullopt;
    s.device = static_cast<std::uint64_t>(*device);
    s.inode = static_cast<std::uint64_t>(*inode);
    s.size = *size;
    std::size_t t = at + 3;
    if (withAccess) {
        auto accessed = timeOf(words[t++]);
        if (!accessed) return std::nullopt;
        s.accessed = *accessed;
    }
    auto modified = timeOf(words[t]), changed = timeOf(words[t + 1]);
    if (!modified || !changed) return std::nullopt;
    s.modified = *modified;
    s.changed = *changed;
    at += count;
    return s;
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

FileStamp FileStamp::of(const struct stat& st) {
    FileStamp s;
    s.device = static_cast<std::uint64_t>(st.st_dev);
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::int64_t>(st.st_size);
    s.accessed = st.st_atim;
    s.modified = st.st_mtim;
    s.changed = st.st_ctim;
    return s;
}

bool FileStamp::sameFile(const struct stat& st) const {
    return device == static_cast<std::uint64_t>(st.st_dev) && inode == static_cast<std::uint64_t>(st.st_ino);
}

bool FileStamp::sameContent(const struct stat& st) const {
    // The change time is left out because adding or removing a hard link alters it while the
    // content stays the same. The access time takes no part in any of these comparisons, since
    // merely reading the file can move it.
    return sameFile(st) && size == static_cast<std::int64_t>(st.st_size) && sameTime(modified, st.st_mtim);
}

bool FileStamp::unchanged(const struct stat& st) const { return sameContent(st) && sameTime(changed, st.st_ctim); }

bool KeptManifest::empty() const {
    // Folders without files don't count, which matches formatManifest skipping them; otherwise
    // writeManifest could leave a manifest holding nothing but its first line.
    for (const KeptFolder& folder : folders)
        if (!folder.files.empty()) return false;
    return true;
}

// The lines:
//   kestra kept archives 1
//   folder NUMBER DEVICE INODE PATH
//   archive NUMBER NAME old DEVICE INODE SIZE ACCESSED MODIFIED CHANGED (new DEVICE INODE SIZE MODIFIED CHANGED
//           | pending | gone)
// each archive after its folder; times as seconds.nanoseconds since 1970, names escaped.
std::string formatManifest(const KeptManifest& manifest) {
    std::string text = std::string(firstLine) + "\n";
    for (const KeptFolder& folder : manifest.folders) {
        if (folder.files.empty()) continue;
        const std::string number = std::to_string(folder.number);
        text += "folder " + number + " " + std::to_string(folder.device) + " " + std::to_string(folder.inode) + " " +
                escaped(folder.path) + "\n";
        for (const KeptFile& file : folder.files) {
            text += "archive " + number + " " + escaped(file.name) + " old " + stampText(file.old, true);
            // Pending is tested first, so a file still pending is written that way whatever made
            // holds. "gone" therefore means settled with no new file found.
            if (file.pending)
                text += " pending";
            else if (file.made)
                text += " new " + stampText(*file.made, false);
            else
                text += " gone";
            text += "\n";
        }
    }
    return text;
}

std::optional<KeptManifest> parseManifest(const std::string& text, std::string& why) {
    KeptManifest manifest;
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    // Captures the line number by reference, so each message names the line being read at that
    // moment. Its nullopt converts to the function's return type.
    auto fault = [&](const std::string& what) {
        why = "line " + std::to_string(lineNumber) + ": " + what;
        return std::nullopt;
    };
    while (std::getline(lines, line)) {
        ++lineNumber;
        if (lineNumber == 1) {
            if (line != firstLine) return fault("not a manifest of kept archives");
            continue;
        }
        std::vector<std::string> words;
        std::istringstream split(line);
        for (std::string word; split >> word;) words.push_back(word);
        if (words.empty()) return fault("an empty line");
        if (words[0] == "folder" && words.size() == 5) {
            auto folderNumber = number(words[1]);
            auto device = number(words[2]), inode = number(words[3]);
            auto path = unescaped(words[4]);
            // The upper bound keeps the later cast to int in range, and a relative path is refused
            // because its meaning would depend on the current folder.
            if (!folderNumber || *folderNumber <= 0 || *folderNumber > 1000000 || !device || !inode || !path ||
                path->empty() || path->front() != '/')
                return fault("a folder that can't be read");
            for (const KeptFolder& other : manifest.folders)
                if (other.number == *folderNumber) return fault("a folder given twice");
            manifest.folders.push_back({static_cast<int>(*folderNumber),
                                        *path,
                                        static_cast<std::uint64_t>(*device),
                                        static_cast<std::uint64_t>(*inode),
                                        {}});
        } else if (words[0] == "archive" && words.size() >= 5 && words[3] == "old") {
            auto folderNumber = number(words[1]);
            auto name = unescaped(words[2]);
            // Only the latest folder is compared, so an archive line that names an earlier folder
            // is refused too.
            if (!folderNumber || manifest.folders.empty() || manifest.folders.back().number != *folderNumber)
                return fault("an archive not after its folder");
            // Checked after unescaping, because "%2F" turns into a slash only then. The name must
            // stay a single entry directly inside its folder.
            if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
                return fault("an archive name that can't be used");
            KeptFile file;
            file.name = *name;
            std::size_t at = 4;
            auto old = stampOf(words, at, true);
            // The old stamp fills words 4 to 9, so the state word must be word 10. With "new", the
            // second stamp starts at 11 and has to end exactly at word 16, the size of the line.
            if (!old || at >= words.size()) return fault("an old file that can't be read");
            file.old = *old;
            if (words[at] == "pending" && at + 1 == words.size()) {
                file.pending = true;
            } else if (words[at] == "gone" && at + 1 == words.size()) {
                file.pending = false;
            } else if (words[at] == "new") {
                ++at;
                file.pending = false;
                file.made = stampOf(words, at, false);
                if (!file.made || at != words.size()) return fault("a new file that can't be read");
            } else {
                return fault("an archive that can't be read");
            }
            for (const KeptFile& other : manifest.folders.back().files)
                if (other.name == file.name) return fault("an archive given twice");
            manifest.folders.back().files.push_back(file);
        } else {
            return fault("a line that can't be read");
        }
    }
    if (lineNumber == 0) return fault("not a manifest of kept archives");
    return manifest;
}

bool writeManifest(int folderFd, const KeptManifest& manifest) {
    if (manifest.empty()) {
        // A manifest that is already absent counts as removed, so repeating the call succeeds.
        if (::unlinkat(folderFd, keptManifestName, 0) != 0 && errno != ENOENT) return false;
        (void)::fsync(folderFd);
        return true;
    }
    const std::string temporary = std::string(".") + keptManifestName + ".new";
    // A leftover of a run that died while writing it is no manifest of anyone's.
    (void)::unlinkat(folderFd, temporary.c_str(), 0);
    // O_EXCL makes the call fail if the name exists again after the unlink, rather than write into
    // a file someone else put there.
    const int fd = ::openat(folderFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The content is flushed before the rename; otherwise a crash could leave the manifest's name
    // on an incomplete file.
    const bool written = writeAll(fd, formatManifest(manifest)) && ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (!written || ::renameat(folderFd, temporary.c_str(), folderFd, keptManifestName) != 0) {
        // When the writing succeeded, the rename is what failed and errno is still its own. The
        // choice is made before the cleanup unlink can change errno, and is then restored for the
        // caller.
        const int failed = written ? errno : error;
        ::unlinkat(folderFd, temporary.c_str(), 0);
        errno = failed;
        return false;
    }
    // Flushing the folder makes the rename itself durable. EINVAL is accepted because some file
    // systems don't support fsync on a folder.
    return ::fsync(folderFd) == 0 || errno == EINVAL;
}

} // namespace kestra
