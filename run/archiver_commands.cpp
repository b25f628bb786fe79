#include "run/phases.h"
#include "run/text.h"

#include <optional>

namespace kestra {
namespace {

// The archiver's exit statuses, and the interpreter's for an input file it
// could not open.
constexpr int nothingMatched = 1;
constexpr int unusableInput = 2;
constexpr int unusableArchive = 3;
constexpr int notWritten = 4;
constexpr int diskFull = 5;
constexpr int symbolicLink = 6;
constexpr int changedSinceListed = 8;
constexpr int notFound = 53;
constexpr int interruptedStatus = 128 + 2;
// Ended by the hang-up or the termination that stopped the batch, passed on to it.
constexpr int hungUpStatus = 128 + 1;
constexpr int terminatedStatus = 128 + 15;

const Text addFileUnreadable = "the file to add could not be read";
const Text commentFileUnreadable = "the comment file could not be read";

// Why an operation failed, by the status its command ended with.
Text failureReason(const RunState& state, Operation operation, int status) {
    switch (status) {
    case unusableInput:
        if (operation == Operation::add) return addFileUnreadable;
        if (operation == Operation::comment) return commentFileUnreadable;
        return "the archiver refused the command";
    case unusableArchive:
        // The listing shows a folder as such, where the archiver only
        // finds no regular file.
        return field(state.lineText, ListingLine::size).find("<DIR>") != Text::npos ? "a folder"
                                                                                    : "damaged or ambiguous";
    case notWritten: return "may not be written";
    case diskFull: return "the disk is full";
    case symbolicLink: return "a symbolic link";
    case changedSinceListed: return "changed since it was listed";
    case notFound: return operation == Operation::comment ? commentFileUnreadable : "pkzip was not found";
    case interruptedStatus:
    case hungUpStatus:
    case terminatedStatus: return "interrupted";
    default: return "failed with status " + std::to_string(status);
    }
}

std::vector<Operation> chosenOperations(const RunState& state) {
    std::vector<Operation> operations;
    if (isYes(state.eraseChoice)) operations.push_back(Operation::erase);
    if (isYes(state.addChoice)) operations.push_back(Operation::add);
    if (isYes(state.commentChoice)) operations.push_back(Operation::comment);
    return operations;
}

void noteOperation(PlatformServices& platform, RunState& state, Operation operation, int status) {
    if (status == 0) {
        state.archiveChanged = true;
        if (!state.dryRun) platform.noteFolderChanged();
        state.archiveDone.push_back(operationDonePhrase(state, operation));
    } else if (status == nothingMatched && operation == Operation::erase) {
        state.archiveDone.push_back("no member matched " + state.eraseMember);
    } else {
        Text reason = failureReason(state, operation, status);
        // Every archive fails alike for a file that can't be read: the end names the file once.
        if (reason == addFileUnreadable) state.addFileUnread = true;
        if (reason == commentFileUnreadable) state.commentFileUnread = true;
        state.archiveDone.push_back(reason);
        if (state.archiveFailure.empty()) state.archiveFailure = reason;
    }
    // A log reads best with what happened first, the archiver's own lines under it.
    if (state.unattended) {
        platform.printListedName(state.folderName + shownName(state.lineText));
        platform.printRunOn(": " + state.archiveDone.back());
        platform.printLine("");
    }
}

void countArchive(RunState& state, const std::vector<Operation>& operations, const std::vector<int>& statuses) {
    if (!state.archiveFailure.empty()) {
        // What the other operations did is part of the reason: the archive was changed all the same.
        Text reason = state.archiveFailure;
        for (std::size_t i = 0; i < statuses.size(); ++i)
            if (statuses[i] == 0) reason += "; " + operationDonePhrase(state, operations[i]);
        state.failures.push_back({state.folderName + shownName(state.lineText), reason});
    } else if (state.archiveChanged) {
        ++state.archivesChanged;
    } else {
        ++state.archivesUnchanged;
    }
}

void startArchive(RunState& state) {
    state.archiveDone.clear();
    state.archiveChanged = false;
    state.archiveFailure.clear();
}

} // namespace

Text operationDonePhrase(const RunState& state, Operation operation) {
    switch (operation) {
    case Operation::erase: return state.dryRun ? "would erase " + state.eraseMember : state.eraseMember + " erased";
    case Operation::add: return state.dryRun ? "would add " + state.addPath : state.addPath + " added";
    case Operation::comment: return state.dryRun ? "would replace the comment" : "comment replaced";
    case Operation::none: break;
    }
    return "";
}

Text commandLineOf(const RunState& state, Operation operation, const Text& archiveName) {
    // The dry run's flag leads, so that the operation's own words are the edit's.
    const Text pkzip = state.dryRun ? "pkzip -n " : "pkzip ";
    switch (operation) {
    case Operation::erase: return pkzip + "-d " + archiveName + " " + state.eraseMember;
    case Operation::add: return pkzip + "-a " + archiveName + " " + state.addPath;
    case Operation::comment:
        return pkzip + "-z " + archiveName + (state.commentOnInput ? "" : " <" + state.commentPath);
    case Operation::none: break;
    }
    return "";
}

std::vector<ArchiverCommand> archiverCommands(const RunState& state) {
    // The name column as listed, trailing blanks and all: the archiver
    // takes a name without extension as that name with .ZIP.
    const Text archiveName = field(state.lineText, ListingLine::name);
    std::vector<ArchiverCommand> commands;
    for (Operation operation : chosenOperations(state))
        commands.push_back({operation, commandLineOf(state, operation, archiveName)});
    return commands;
}

void runArchiverCommands(PlatformServices& platform, RunState& state, const std::vector<ArchiverCommand>& commands,
                         std::optional<std::size_t> planned) {
    startArchive(state);
    // A command that fails says why on the screen, which the next archive
    // clears; the run keeps the archive and the first reason for the end.
    std::vector<Operation> operations;
    std::vector<int> statuses;
    for (std::size_t c = 0; c < commands.size(); ++c) {
        const ArchiverCommand& command = commands[c];
        if (command.operation == Operation::comment)
            state.commentCommand = command.line;
        else
            state.commandText = command.line;
        if (!state.unattended) {
            switch (command.operation) {
            case Operation::erase:
                platform.print("Erasing ", false);
                platform.print(state.eraseMember, true);
                break;
            case Operation::add:
                platform.print("adding ", false);
                platform.print(state.addPath, true);
                break;
            case Operation::comment: platform.printLine("Updating Comment"); break;
            case Operation::none: break;
            }
        }
        state.runningOperation = command.operation;
        const int status = planned ? platform.runPlannedCommand({*planned, c}, command.line)
                                   : platform.runCommandLine(command.line, CommandFailure::returned);
        state.runningOperation = Operation::none;
        operations.push_back(command.operation);
        statuses.push_back(status);
        noteOperation(platform, state, command.operation, status);
    }
    countArchive(state, operations, statuses);
}

void countRanAhead(PlatformServices& platform, RunState& state, const std::vector<ArchiverCommand>& commands,
                   const std::vector<int>& statuses) {
    std::vector<Operation> operations;
    for (const ArchiverCommand& command : commands) operations.push_back(command.operation);
    startArchive(state);
    for (std::size_t i = 0; i < statuses.size() && i < operations.size(); ++i)
        noteOperation(platform, state, operations[i], statuses[i]);
    // The operations that never started were kept from it by the interrupt.
    if (statuses.size() < operations.size() && state.archiveFailure.empty()) state.archiveFailure = "interrupted";
    countArchive(state, operations, statuses);
}

} // namespace kestra
