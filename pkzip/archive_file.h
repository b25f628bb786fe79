#pragma once
// The archive a command works on: found by the name the command line gives
// it, opened, locked and read; then replaced, whole, by the planned one.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "dos/run_listing.h"
#include "pkzip/zip_format.h"
#include "pkzip/zip_writer.h"

namespace kestra::pkzip {

// The archive's name as the command line means it: NAME.ZIP when the last
// component has no extension.
std::string withDefaultExtension(std::string_view archive);

// Where an archive argument leads: its folder, and the host name that the
// 8.3 mapping gives its last component (the given name when nothing maps).
struct ResolvedName {
    std::string folder;
    std::string hostName;
    bool found = false;
    // The file the run's listing showed under the name, when it did: the
    // archive opened must be this very file.
    std::optional<ListedFile> listed;
};

// Resolves an archive argument (default extension already applied) in its folder.
ResolvedName resolveArchiveName(std::string_view archive);

// The DOS clock's time that the environment hands down, for the new
// archive's date; throws Error (exit code 2) when the handed-down offset
// does not fit, before anything is written.
std::time_t handedDownClock();

// One archive, from its name on the command line to its replacement.
class ArchiveFile {
public:
    // Finds the archive the argument names (the default extension applied,
    // a listing's short name or alias mapped); opens nothing yet.
    explicit ArchiveFile(std::string_view argument);
    ~ArchiveFile();
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    // The archive as messages name it: the folder as given, then the name on disk, made printable.
    const std::string& displayName() const { return display_; }

    // Opens, locks and reads the archive; with mayCreate a missing one is an
    // empty archive to be. For a dry run (readOnly) nothing in the folder is
    // changed, leftover temporary files included, and the archive is read
    // without moving its access time where the system allows. Throws Error.
    void open(bool mayCreate, bool readOnly = false);

    // Whether the archive existed when opened.
    bool exists() const { return exists_; }

    // The archive's directory as read; empty for one still to be created.
    const zip::Archive& archive() const { return archive_; }

    // Writes the planned archive, checks it, and puts it in the old one's
    // place with the old one's mode and owner and the DOS clock's date (the
    // old one's own when a handed-down clock reads its listed minute);
    // returns what was written. The plan and the old archive's directory are
    // let go once the new archive is written, before the check reads it
    // back, so that the two directories are never held at once: archive()
    // is empty from then on. Throws Error, and then the old archive is as it
    // was on disk.
    zip::WrittenArchive replace(zip::Plan plan);

private:
    void lockOrGiveUp();

    std::string folder_;
    std::string hostName_;
    std::string dosName_;
    std::optional<ListedFile> listed_;
    std::string display_;
    int folderFd_ = -1;
    int fd_ = -1;
    bool exists_ = false;
    struct stat stat_ {};
    zip::Archive archive_;
};

} // namespace kestra::pkzip
