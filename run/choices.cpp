#include "run/phases.h"
#include "run/text.h"

namespace kestra {
namespace {

const Text choiceSet = " YyNn";

// Waits silently until Y, y, N or n: an empty poll and a blank count as 1,
// every other key as 0, and neither ends the wait nor shows on the screen.
void waitForAnswer(PlatformServices& platform, RunState& state, ChoiceCode& code) {
    while (choiceCodeOf(state.keyText) < 2) {
        state.keyText = platform.pollKey();
        code = choiceCodeOf(state.keyText);
    }
    state.keyText.clear();
}

} // namespace

ChoiceCode choiceCodeOf(const Text& keyText) { return static_cast<ChoiceCode>(positionOf(choiceSet, keyText)); }

bool isYes(ChoiceCode code) { return code == 2 || code == 3; }

void askOperationChoices(PlatformServices& platform, RunState& state) {
    platform.printLine("Do you wish to Erase a file from within the .Zip'ed files <Y> or <N>?");
    waitForAnswer(platform, state, state.eraseChoice);
    if (isYes(state.eraseChoice)) state.eraseMember = platform.inputLine("Name of file to Erase from Zip files? ");

    platform.printLine("Do you wish to Add a file to the .ZIP'ed files <Y> or <N>?");
    waitForAnswer(platform, state, state.addChoice);
    if (isYes(state.addChoice)) {
        platform.printLine("Name of File to Add to Zip files (Show PATH if needed)");
        state.addPath = platform.pathFromStartFolder(platform.inputLine("(C:\\BIN\\ADDFILE.TXT for example)?"));
    }

    platform.printLine("Do you wish to Change the Comment within the .Zip'ed files <Y> or <N>?");
    waitForAnswer(platform, state, state.commentChoice);
    if (isYes(state.commentChoice))
        state.commentPath = platform.pathFromStartFolder(
            platform.inputLine("Complete Path for locating KESTRA.CMT (ex: C:\\BIN\\KESTRA.CMT) "));
}

} // namespace kestra
