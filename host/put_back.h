#pragma once
// The folder of kept archives a put-back works from (kestra --put-back KEPT): opened, taken for the put-back
// and its manifest read before anything is touched; then, archive by archive as the run asks, what each
// archive is now, its old file renamed back over it, and at the end the manifest written anew with what is
// left. The run decides what to put back; this does the work on the files.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/files.h"
#include "host/kept_manifest.h"
#include "platform/platform_services.h"

namespace kestra {

class PutBackFolder {
public:
    // The folder named path as a put-back may use it: a folder of this user's, no symbolic link, that no
    // other run holds, with a well-formed manifest of this user's; held (unless dryRun) until destroyed.
    // Null, with the refusal as one phrase ("--put-back 'KEPT': ..."), when it can't be used; then nothing
    // is touched.
    static std::unique_ptr<PutBackFolder> open(const std::string& path, bool dryRun, std::string& refusal);
    // Settles what was not settled yet, as settle does, the result unsaid.
    ~PutBackFolder();
    PutBackFolder(const PutBackFolder&) = delete;
    PutBackFolder& operator=(const PutBackFolder&) = delete;

    // The archives the manifest names, in its order.
    std::vector<KeptArchive> archives() const;
    // What the archive of that index (as archives() gives them) is now; its folder is entered first when it
    // is not the folder of the archive before (and the folder before left).
    KeptArchiveCheck check(std::size_t archive);
    // Puts back the old file of an archive that check found the batch's file: empty when done, else why it
    // is left, in the host's words; nullopt when stopRequested said yes while the archive's lock was awaited.
    std::optional<std::string> putBack(std::size_t archive, const std::function<bool()>& stopRequested);
    // Removes the old file of an archive that check found still its old file.
    void letGo(std::size_t archive);
    // Leaves the folder entered last; writes the manifest with the archives neither put back nor let go (or
    // removes it when none is left) and removes each emptied folder of kept files; nothing in a dry run.
    // Empty when the manifest was written; else why not. Once: a second call does nothing.
    std::string settle();

private:
    PutBackFolder(int fd, std::string path, bool dryRun, KeptManifest manifest);
    // Makes the folder of that index in the manifest the one the archives are checked in.
    void enter(std::size_t folder);
    void leave();
    const KeptFile& fileOf(std::size_t archive) const;

    // The folder of kept archives, held; its path as given.
    int fd_;
    std::string path_;
    bool dryRun_;
    KeptManifest manifest_;
    // Each archive as (folder, file) in the manifest, in the manifest's order; and whether it is done with
    // (put back or let go).
    std::vector<std::pair<std::size_t, std::size_t>> order_;
    std::vector<bool> done_;
    // The folder entered last, its archive folder and folder of kept files open (-1 where they could not be),
    // its lock, and what keeps every archive in it from being put back.
    std::optional<std::size_t> folder_;
    int archiveFd_ = -1;
    int keptFd_ = -1;
    std::optional<FolderLock> lock_;
    std::optional<KeptArchiveCheck> folderFault_;
    bool settled_ = false;
};

} // namespace kestra
