#pragma once
// A run's listing of a folder, open in this process so that the programs it
// starts inherit it, as the tool's commands do.

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "dos/run_listing.h"

namespace kestra::testing {

class HandedListing {
public:
    explicit HandedListing(const std::string& folder) {
        int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        fd_ = createRunListing(folderFd);
        ::close(folderFd);
    }
    ~HandedListing() { ::close(fd_); }
    HandedListing(const HandedListing&) = delete;
    HandedListing& operator=(const HandedListing&) = delete;

    int fd() const { return fd_; }
    // The environment entry that names it to the programs started.
    std::string variable() const { return std::string(runListingVariable) + "=" + std::to_string(fd_); }

private:
    int fd_;
};

} // namespace kestra::testing
