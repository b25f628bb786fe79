#include "host/files.h"
#include "host/host_platform.h"
#include "run/run_driver.h"

int main(int, char** argv) {
    // One run per folder, for the whole run: a second one ends here, before
    // it has touched the terminal or the folder.
    kestra::FolderLock folderLock(".");
    if (folderLock.heldElsewhere()) return kestra::refuseSecondRun();
    auto platform = kestra::makeHostPlatform(argv[0]);
    return kestra::runKestra(*platform);
}
