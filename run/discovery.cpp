#include "run/phases.h"
#include "run/text.h"

#include <limits>

#include "dos/short_names.h"

namespace kestra {
namespace {

// True when the name column holds what a listing can show there: one name
// of 8.3 characters, with blanks around it. The column goes into the
// archiver's command line as it stands, so a column that some other hand
// wrote into the capture file (a redirection, a path, a second word) is
// never taken for an archive.
bool isListedName(const Text& nameColumn) {
    const auto first = nameColumn.find_first_not_of(' ');
    if (first == Text::npos) return false;
    const auto last = nameColumn.find_last_not_of(' ');
    for (auto at = first; at <= last; ++at)
        if (!isShortNameCharacter(static_cast<unsigned char>(nameColumn[at]))) return false;
    return true;
}

} // namespace

int listArchives(PlatformServices& platform, RunState& state, CommandFailure onListingFailure) {
    // A listing that failed is no empty folder: nothing of it is read.
    state.archiveLines.clear();
    const int status = platform.runCommandLine("dir > " + captureFileName, onListingFailure);
    if (status != 0) return status;
    platform.openFile(captureFileName, 1, FileMode::reading);
    platform.openFile(listFileName, 2, FileMode::writing);
    while (!platform.atEnd(1)) {
        state.lineText = platform.readChannelLine(1);
        if (field(state.lineText, ListingLine::extension) == "ZIP" &&
            isListedName(field(state.lineText, ListingLine::name))) {
            platform.writeChannelLine(2, state.lineText);
            state.archiveLines.push_back(state.lineText);
            // The count only tells whether there is any archive; it stops at
            // its largest value so a huge folder cannot wrap it to "none".
            if (state.archiveCount < std::numeric_limits<std::int16_t>::max()) ++state.archiveCount;
        }
    }
    platform.closeChannel(1);
    platform.closeChannel(2);
    platform.deleteFile(captureFileName);
    if (state.archiveCount <= 0) platform.deleteFile(listFileName);
    return 0;
}

void discoverArchives(PlatformServices& platform, RunState& state) {
    platform.clearScreen();
    platform.printLine("Please wait while the directory is read and .ZIP files are identified");
    // At the questions a listing that failed ends the run with its report.
    listArchives(platform, state, CommandFailure::endsRun);
    if (state.archiveCount <= 0) platform.printLine("Sorry, no .ZIP'ed files were located in this directory");
}

} // namespace kestra
