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
    state.folderName = !nameFolder ? Text() : folder == "." ? Text() : folder + "/";
    state.archiveCount = 0;
    state.archiveNumber = 0;
    if (!platform.enterFolder(folder, state.dryRun)) {
        const Text holder = platform.folderHolder();
        state.failures.push_back({folder + "/", "another run is working in this folder" +
                                                    (holder.empty() ? Text() : ", held by " + holder) +
                                                    "; left as it was"});
        return;
    }
    listArchives(platform, state);
    if (state.archiveCount > 0) runBatch(platform, state);
    // From here to the next folder's first archive no batch is open.
    state.archiveNumber = 0;
}

void runUnattendedDriver(PlatformServices& platform, RunState& state, const Answers& answers) {
    takeAnswers(state, answers);
    for (const Text& folder : answers.folders) runFolder(platform, state, folder, answers.nameFolders);
    reportOutcome(platform, state);
}

} // namespace kestra
