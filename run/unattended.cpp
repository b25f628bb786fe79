#include "run/phases.h"
#include "run/run_driver.h"

#include <string>

namespace kestra {
namespace {

// The answer codes of a Y and an N key.
constexpr ChoiceCode yes = 2;
constexpr ChoiceCode no = 4;

// The name column of every archive line: 8 characters, blank-padded.
const Text anyListedName(8, ' ');

} // namespace

void takeAnswers(RunState& state, const Answers& answers) {
    state.unattended = true;
    state.dryRun = answers.dryRun;
    state.eraseChoice = answers.eraseMember ? yes : no;
    state.eraseMember = answers.eraseMember.value_or("");
    state.addChoice = answers.addPath ? yes : no;
    state.addPath = answers.addPath.value_or("");
    state.commentChoice = answers.commentPath ? yes : no;
    state.commentPath = answers.commentPath.value_or("");
    state.commentOnInput = answers.commentOnInput;
}

Text answersRefusal(const Answers& answers) {
    RunState state;
    takeAnswers(state, answers);
    struct Asked {
        ChoiceCode choice;
        Operation operation;
        const char* option;
    };
    const Asked asked[] = {{state.eraseChoice, Operation::erase, "--erase"},
                           {state.addChoice, Operation::add, "--add"},
                           {state.commentChoice, Operation::comment, "--comment"}};
    for (const Asked& a : asked) {
        if (!isYes(a.choice)) continue;
        const Text line = commandLineOf(state, a.operation, anyListedName);
        if (line.size() > maxCommandLineLength)
            return "the command line of " + Text(a.option) + " would be " + std::to_string(line.size()) +
                   " characters, over the interpreter's " + std::to_string(maxCommandLineLength) + " ('" + line + "')";
    }
    return "";
}

void runFolder(PlatformServices& platform, RunState& state, const Text& folder, bool nameFolder) {
    const Text shownFolder = folder.ends_with('/') ? folder : folder + "/";
    state.folderName = !nameFolder || folder == "." ? Text() : shownFolder;
    state.archiveCount = 0;
    state.archiveNumber = 0;
    auto tell = [&](const Text& what) {
        platform.printListedName(shownFolder);
        platform.printRunOn(": " + what);
        platform.printLine("");
    };
    auto failFolder = [&](const Text& reason) {
        tell(reason);
        state.failures.push_back({shownFolder, reason});
    };
    // The times are put back unless some archive in the folder is changed.
    if (const Text refusal = platform.enterFolder(folder, true); !refusal.empty()) return failFolder(refusal);
    if (const int status = listArchives(platform, state, CommandFailure::returnedUninterruptible); status != 0)
        return failFolder("can't list this folder: the listing ended with status " + std::to_string(status));
    if (state.archiveCount > 0)
        runBatch(platform, state);
    else
        tell("no .ZIP archives");
    // From here to the next folder's first archive no batch is open.
    state.archiveNumber = 0;
}

void runUnattendedDriver(PlatformServices& platform, RunState& state, const Answers& answers) {
    takeAnswers(state, answers);
    for (const Text& folder : answers.folders) runFolder(platform, state, folder, answers.nameFolders);
    reportOutcome(platform, state);
}

} // namespace kestra
