#include "run/phases.h"
#include "run/text.h"

namespace kestra {

void runArchiverCommands(PlatformServices& platform, RunState& state) {
    // The name column as listed, trailing blanks and all: the archiver
    // takes a name without extension as that name with .ZIP.
    const Text archiveName = field(state.lineText, ListingLine::name);
    if (isYes(state.eraseChoice)) {
        state.commandText = "pkzip -d " + archiveName + " " + state.eraseMember;
        platform.print("Erasing ", false);
        platform.print(state.eraseMember, true);
        platform.runCommandLine(state.commandText);
    }
    if (isYes(state.addChoice)) {
        state.commandText = "pkzip -a " + archiveName + " " + state.addPath;
        platform.print("adding ", false);
        platform.print(state.addPath, true);
        platform.runCommandLine(state.commandText);
    }
    if (isYes(state.commentChoice)) {
        state.commentCommand = "pkzip -z " + archiveName + " " + "<" + state.commentPath;
        platform.printLine("Updating Comment");
        platform.runCommandLine(state.commentCommand);
    }
}

} // namespace kestra
