#include "run/phases.h"
#include "run/text.h"

#include <limits>

namespace kestra {

void discoverArchives(PlatformServices& platform, RunState& state) {
    platform.clearScreen();
    platform.printLine("Please wait while the directory is read and .ZIP files are identified");
    // A listing that failed is no empty folder: the run ends with its report.
    platform.runCommandLine("dir > " + captureFileName, CommandFailure::endsRun);
    platform.openFile(captureFileName, 1, FileMode::reading);
    platform.openFile(listFileName, 2, FileMode::writing);
    while (!platform.atEnd(1)) {
        state.lineText = platform.readChannelLine(1);
        if (field(state.lineText, ListingLine::extension) == "ZIP") {
            platform.writeChannelLine(2, state.lineText);
            // The count only tells whether there is any archive; it stops at
            // its largest value so a huge folder cannot wrap it to "none".
            if (state.archiveCount < std::numeric_limits<std::int16_t>::max()) ++state.archiveCount;
        }
    }
    platform.closeChannel(1);
    platform.closeChannel(2);
    platform.deleteFile(captureFileName);
    if (state.archiveCount <= 0) {
        platform.printLine("Sorry, no .ZIP'ed files were located in this directory");
        platform.deleteFile(listFileName);
    }
}

} // namespace kestra
