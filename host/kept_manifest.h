#pragma once
// The manifest of a folder of kept archives: for each archive folder of a batch, the old files the batch
// replaced, kept under their own names in a numbered folder of their own, and for each the archive's name,
// the old file as it was and the new file as the batch left it. A plain text file, one record to a line,
// every name escaped so that any byte a name may hold reads back as it was.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestra {

// The name of the manifest in the folder of kept archives.
inline constexpr const char* keptManifestName = "kestra-kept.txt";

// What tells one state of a file from another: its identity, size and times to the nanosecond.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    timespec accessed{};
    timespec modified{};
    timespec changed{};

    static FileStamp of(const struct stat& st);
    // The same file (device and inode).
    bool sameFile(const struct stat& st) const;
    // The same file, with the size and the modification time it had.
    bool sameContent(const struct stat& st) const;
    // The same file, unchanged in any way since (size, modification and change times).
    bool unchanged(const struct stat& st) const;
};

// One archive whose old file is kept.
struct KeptFile {
    // Its name in the archive folder, and the old file's in the kept folder.
    std::string name;
    // The old file as it was before the batch's first command on it.
    FileStamp old;
    // The batch has not yet said whether it replaced the archive (it stopped before, or is still running).
    bool pending = true;
    // The new file as the batch left it; none when nothing was there (the archive was removed meanwhile).
    std::optional<FileStamp> made;
};

// One archive folder of the batch.
struct KeptFolder {
    // The folder's number, the name of the folder of kept files that holds its old files.
    int number = 0;
    // The archive folder's absolute path, and the folder itself.
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::vector<KeptFile> files;
};

struct KeptManifest {
    std::vector<KeptFolder> folders;
    // True when no kept file is left in it.
    bool empty() const;
};

// The manifest as text.
std::string formatManifest(const KeptManifest& manifest);
// The manifest of a text; nullopt, with the line at fault in why, when it is not a well-formed one.
std::optional<KeptManifest> parseManifest(const std::string& text, std::string& why);

// Writes the manifest into the folder open as folderFd: into a new file, flushed, renamed over the old one,
// the folder flushed; with an empty manifest, removes it. False, with errno set, when that failed (the old
// manifest is then left as it was).
bool writeManifest(int folderFd, const KeptManifest& manifest);

} // namespace kestra
