#include "run/phases.h"
#include "run/text.h"

namespace kestra {

void runArchiverCommands(PlatformServices& platform, RunState& state) {
    // The name column as listed, trailing blanks and all: the archiver
    // takes a name without extension as that name with .ZIP.
    const Text archiveName = field(state.lineText, ListingLine::name);
    // A command that fails says why on the screen, which the next archive
    // clears; the run keeps the archive for the end and goes on.
    bool succeeded = true;
    if (isYes(state.eraseChoice)) {
        state.commandText = "pkzip -d " + archiveName + " " + state.eraseMember;
        platform.print("Erasing ", false);
        platform.print(state.eraseMember, true);
        succeeded = platform.runCommandLine(state.commandText, CommandFailure::returned) && succeeded;
    }
    if (isYes(state.addChoice)) {
        state.commandText = "pkzip -a " + archiveName + " " + state.addPath;
        platform.print("adding ", false);
        platform.print(state.addPath, true);
        succeeded = platform.runCommandLine(state.commandText, CommandFailure::returned) && succeeded;
    }
    if (isYes(state.commentChoice)) {
        state.commentCommand = "pkzip -z " + archiveName + " " + "<" + state.commentPath;
        platform.printLine("Updating Comment");
        succeeded = platform.runCommandLine(state.commentCommand, CommandFailure::returned) && succeeded;
    }
    if (!succeeded) state.failedArchives.push_back(shownName(state.lineText));
}

} // namespace kestra
