#include "run/phases.h"
#include "run/run_driver.h"

#include <algorithm>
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

void prepareFolders(PlatformServices& platform, RunState& state, const Answers& answers, std::size_t end) {
    end = std::min(end, answers.folders.size());
    while (state.foldersPrepared < end) {
        if (!state.preparedFolders.empty()) {
            // The host runs the plan in the order offered, which is the folders' order: a folder offered in
            // part is the last one prepared until its batch has offered the rest.
            const PreparedFolder& last = state.preparedFolders.back();
            if (last.plan.size() < last.archiveLines.size()) return;
            if (state.archivesOffered - state.preparedFolders.front().planBase >= planWindow) return;
        }
        PreparedFolder prepared;
        prepared.folder = answers.folders[state.foldersPrepared++];
        const Text shownFolder = prepared.folder.ends_with('/') ? prepared.folder : prepared.folder + "/";
        prepared.folderName = !answers.nameFolders || prepared.folder == "." ? Text() : shownFolder;
        // The times are put back unless some archive in the folder is changed.
        prepared.refusal = platform.enterFolder(prepared.folder, true);
        prepared.entered = state.foldersEntered++;
        prepared.planBase = state.archivesOffered;
        if (prepared.refusal.empty()) {
            state.archiveCount = 0;
            if (const int status = listArchives(platform, state, CommandFailure::returnedUninterruptible);
                status != 0) {
                prepared.refusal = "can't list this folder: the listing ended with status " + std::to_string(status);
            } else if (state.archiveCount > 0) {
                keepOldFiles(platform, state);
                state.plan.clear();
                state.planFirst = 0;
                offerPlanUpTo(platform, state, planWindow);
                prepared.plan = std::move(state.plan);
            }
            prepared.archiveLines = std::move(state.archiveLines);
            prepared.archiveCount = state.archiveCount;
        }
        state.preparedFolders.push_back(std::move(prepared));
    }
}

void runPreparedFolder(PlatformServices& platform, RunState& state) {
    PreparedFolder prepared = std::move(state.preparedFolders.front());
    state.preparedFolders.pop_front();
    const Text shownFolder = prepared.folder.ends_with('/') ? prepared.folder : prepared.folder + "/";
    state.folderName = prepared.folderName;
    state.archiveNumber = 0;
    platform.resumeFolder(prepared.entered);
    state.archiveLines = std::move(prepared.archiveLines);
    state.archiveCount = prepared.archiveCount;
    state.plan = std::move(prepared.plan);
    state.planFirst = 0;
    state.planBase = prepared.planBase;
    auto tell = [&](const Text& what) {
        platform.printListedName(shownFolder);
        platform.printRunOn(": " + what);
        platform.printLine("");
    };
    if (!prepared.refusal.empty()) {
        tell(prepared.refusal);
        state.failures.push_back({shownFolder, prepared.refusal});
    } else if (state.archiveCount > 0) {
        runBatch(platform, state);
    } else {
        tell("no .ZIP archives");
    }
    // From here to the next folder's first archive no batch is open.
    state.archiveNumber = 0;
}

void runUnattendedDriver(PlatformServices& platform, RunState& state, const Answers& answers) {
    takeAnswers(state, answers);
    for (std::size_t f = 0; f < answers.folders.size(); ++f) {
        // The next folders are listed and their archives offered while this one's run, as many as the
        // platform holds at once.
        prepareFolders(platform, state, answers, f + std::max<std::size_t>(1, platform.foldersHeldAtMost()));
        runPreparedFolder(platform, state);
    }
    reportOutcome(platform, state);
}

} // namespace kestra
