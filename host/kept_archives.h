#pragma once
// The old files of a batch, kept in a folder of the user's (--keep-old FOLDER) so that the batch can be
// taken back. Before an archive folder's first command every archive listed in it is linked, by a hard link,
// into a numbered folder of FOLDER, and the manifest notes it as not yet replaced; once the folder's
// commands have ended, each archive that the batch replaced has its new file noted, and each it did not
// replace has its link let go. The manifest so never claims an old file whose archive the batch did not
// replace: an entry still pending after a crash says the batch did not finish, and the put-back leaves it.

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dos/run_listing.h"
#include "host/kept_manifest.h"

namespace kestra {

class KeptArchives {
public:
    // The folder named path as the kept files of a batch over the folders given (open descriptors, the
    // caller's) may be used: an existing folder of this user's, no symbolic link, without a manifest, or a
    // folder to be made in one that exists; on the file system of every folder given, and neither one of
    // them nor inside one. Made (mode 0700) unless checkOnly. Null, with the refusal as one phrase, when it
    // can't be used; then nothing is touched.
    static std::unique_ptr<KeptArchives> open(const std::string& path, const std::vector<int>& batchFolders,
                                              bool checkOnly, std::string& refusal);
    ~KeptArchives();
    KeptArchives(const KeptArchives&) = delete;
    KeptArchives& operator=(const KeptArchives&) = delete;

    // In the current folder, before any command of its batch: links each of the listed files that is still
    // the file listed into a new numbered folder, notes them pending and writes the manifest. The folder's
    // number, for settle; none when nothing is kept (a check only). Throws Failure when a file can't be
    // linked, or the manifest written, for a reason other than the file's permissions (an archive the user
    // may not change, which the archiver refuses as well, is not kept). Several folders may be kept at once,
    // each settled on its own.
    std::optional<int> keep(const std::vector<ListedFile>& files);
    // Once the commands of the folder kept as number kept have ended: notes the new file of each archive
    // replaced, lets go of the link of each not replaced, and writes the manifest. Nothing when that folder
    // is settled already. Throws Failure when the manifest can't be written.
    void settle(int kept);
    // As settle, never failing: for the end of a run that failed.
    void settleQuietly(int kept) noexcept;
    // Every folder kept and not settled yet, settled quietly: once every command of the run has ended.
    void settleAllQuietly() noexcept;

private:
    KeptArchives(int fd, std::string path);
    void write();

    // The folder of kept files, and its path as given.
    int fd_;
    std::string path_;
    KeptManifest manifest_;
    // The folders kept and not settled yet, by number: each one's archive folder and numbered folder, open.
    struct Pending {
        int archiveFolderFd = -1;
        int keptFolderFd = -1;
    };
    std::map<int, Pending> pending_;
};

} // namespace kestra
