#include "run/phases.h"
#include "run/text.h"

#include <algorithm>
#include <string>

#include "platform/failure.h"

namespace kestra {
namespace {

// The banner takes rows 1 to 7 and the count row 8. The failed archives,
// one to a row, fill rows 9 to 23 at most, so that the cursor ends on row
// 24 and nothing scrolls the banner away.
constexpr std::size_t nameRows = 15;
constexpr std::size_t rowWidth = 80;

// The rows a line of that many characters takes, from column 1.
std::size_t rowsOf(std::size_t characters) { return (characters + rowWidth - 1) / rowWidth; }

// The stop line's words for the archives of the folders after the stopped one that were under way, and are
// counted as every other; empty for none.
Text laterPhrase(std::size_t count) {
    if (count == 0) return "";
    return std::to_string(count) + (count == 1 ? " archive of the next folders, under way, is counted below; "
                                               : " archives of the next folders, under way, are counted below; ");
}

} // namespace

void deriveClockTexts(RunState& state) {
    Text& line = state.lineText;
    // A line without a listed time is taken as listed at midnight.
    if (numericValue(field(line, ListingLine::time)) < 1) line = left(line, 33) + "  12:00a";
    state.dateText = field(line, ListingLine::date);
    state.timeText = field(line, ListingLine::time);
    state.meridiem = right(state.timeText, 1);
    if (state.meridiem == "p") {
        state.hourValue = static_cast<float>(numericValue(state.timeText)) + 12;
        state.timeText = right(decimalText(state.hourValue) + mid(line, 36, 3), 5);
    }
    if (left(state.timeText, 2) == "24") {
        state.timeText = "12" + mid(line, 36, 3);
    } else if (left(state.timeText, 2) == "12") {
        state.timeText = "00" + mid(line, 36, 3);
    } else if (state.meridiem == "a") {
        state.timeText = left(state.timeText, 1) != "1" ? '0' + mid(line, 35, 4) : mid(line, 34, 5);
    }
    if (left(state.dateText, 1) == " ") state.dateText = '0' + right(state.dateText, 7);
}

PlannedArchive planArchive(const RunState& state, const Text& listedLine) {
    // The answers and the line alone: a copy of the whole state for each archive would grow with the batch.
    RunState planned;
    planned.eraseChoice = state.eraseChoice;
    planned.addChoice = state.addChoice;
    planned.commentChoice = state.commentChoice;
    planned.eraseMember = state.eraseMember;
    planned.addPath = state.addPath;
    planned.commentPath = state.commentPath;
    planned.dryRun = state.dryRun;
    planned.commentOnInput = state.commentOnInput;
    planned.lineText = listedLine;
    deriveClockTexts(planned);
    return {listedLine, planned.lineText, planned.dateText, planned.timeText, archiverCommands(planned)};
}

void offerPlanUpTo(PlatformServices& platform, RunState& state, std::size_t end) {
    end = std::min(end, state.archiveLines.size());
    for (std::size_t next = state.planFirst + state.plan.size(); next < end; ++next) {
        state.plan.push_back(planArchive(state, state.archiveLines[next]));
        ArchivePlan offer{state.plan.back().dateText, state.plan.back().timeText, {}};
        for (const ArchiverCommand& command : state.plan.back().commands) offer.commandLines.push_back(command.line);
        platform.offerPlan(offer);
        ++state.archivesOffered;
    }
}

void keepOldFiles(PlatformServices& platform, const RunState& state) {
    // A dry run replaces none.
    if (state.dryRun) return;
    std::vector<Text> archives;
    for (const Text& line : state.archiveLines) archives.push_back(shownName(line));
    platform.keepOldArchives(archives);
}

void runBatch(PlatformServices& platform, RunState& state) {
    state.savedDate = platform.readDate();
    state.savedTime = platform.readTime();
    // The plan may have been offered as the folder was prepared: what is offered already stays.
    offerPlanUpTo(platform, state, planWindow);
    platform.openFile(listFileName, 1, FileMode::reading);
    while (!platform.atEnd(1)) {
        platform.clearScreen();
        const Text listedLine = platform.readChannelLine(1);
        const std::size_t index = static_cast<std::size_t>(state.archiveNumber);
        ++state.archiveNumber;
        // The plan holds this archive and a window after it; what was done before it is let go.
        offerPlanUpTo(platform, state, index + planWindow);
        while (!state.plan.empty() && state.planFirst < index) {
            state.plan.pop_front();
            ++state.planFirst;
        }
        const bool planned =
            !state.plan.empty() && state.planFirst == index && state.plan.front().listedLine == listedLine;
        // A line the plan does not hold is run as read, its commands asked for by their lines.
        const PlannedArchive archive = planned ? state.plan.front() : planArchive(state, listedLine);
        state.lineText = archive.lineText;
        platform.showProgress(state.archiveNumber, state.archiveCount, state.folderName + shownName(state.lineText));
        state.dateText = archive.dateText;
        state.timeText = archive.timeText;
        platform.setTime(state.timeText);
        platform.setDate(state.dateText);
        runArchiverCommands(platform, state, archive.commands,
                            planned ? std::optional(state.planBase + index) : std::nullopt);
        // Each archive's edits are on the disk before the next archive's begin.
        platform.flushFolder();
    }
    platform.closeChannel(1);
    platform.deleteFile(listFileName);
    platform.setDate(state.savedDate);
    platform.setTime(state.savedTime);
    // Last, so that a manifest that can't be written leaves the folder and the clock as a normal end does.
    if (!state.dryRun) platform.settleKeptArchives();
}

void stopBatch(PlatformServices& platform, RunState& state, int commandStatus, const Text& cause) {
    Text done;
    for (const Text& phrase : state.archiveDone) done += phrase + "; ";
    if (state.runningOperation != Operation::none && commandStatus >= 0) {
        // Finished before it heard the interrupt, the edit is done.
        if (commandStatus == 0 && !state.dryRun) platform.noteFolderChanged();
        done += commandStatus == 0 ? operationDonePhrase(state, state.runningOperation) + "; "
                                   : Text("its last operation abandoned, that change not made; ");
    }
    const Text stoppedName = state.folderName + shownName(state.lineText);
    // Archives after this one may have been under way already, side by side with it: each is done or
    // abandoned by now, and is counted as the batch counts every other.
    std::int32_t underWay = 0;
    const std::size_t next = static_cast<std::size_t>(state.archiveNumber);
    // What the host ran ahead past this folder's plan, in the folders prepared after it.
    std::vector<std::vector<int>> later;
    if (next >= state.planFirst) {
        // The host ran ahead only what was offered: each archive it answers for is one of the plan.
        const std::vector<std::vector<int>> ahead = platform.endedAhead(state.planBase + next);
        std::size_t taken = 0;
        for (; taken < ahead.size(); ++taken) {
            const std::size_t at = next + taken - state.planFirst;
            if (ahead[taken].empty() || at >= state.plan.size()) break;
            state.lineText = state.plan[at].lineText;
            countRanAhead(platform, state, state.plan[at].commands, ahead[taken]);
            ++underWay;
        }
        // Past a folder's whole plan come the prepared folders' archives.
        if (next + taken - state.planFirst >= state.plan.size() &&
            state.planFirst + state.plan.size() == state.archiveLines.size())
            later.assign(ahead.begin() + static_cast<std::ptrdiff_t>(taken), ahead.end());
    }
    if (underWay > 0) platform.flushFolder();
    if (underWay == 1)
        done += "archive " + std::to_string(state.archiveNumber + 1) + ", under way, is counted below; ";
    else if (underWay > 1)
        done += "archives " + std::to_string(state.archiveNumber + 1) + " to " +
                std::to_string(state.archiveNumber + underWay) + ", under way, are counted below; ";
    done += laterPhrase(ranAheadInPreparedFolders(state, later));
    platform.closeChannel(1);
    platform.deleteFile(listFileName);
    platform.setDate(state.savedDate);
    platform.setTime(state.savedTime);
    // Every command has ended: what the batch replaced up to here is what can be put back.
    if (!state.dryRun) platform.settleKeptArchives();
    platform.printLine("");
    platform.print("Stopped by " + cause + " at archive " + std::to_string(state.archiveNumber) + " of " +
                       std::to_string(state.archiveCount) + ", ",
                   false);
    platform.printListedName(stoppedName);
    platform.printRunOn(": " + done + "nothing more was run.");
    platform.printLine("");
    leavePreparedFolders(platform, state, later);
}

void stopBetweenFolders(PlatformServices& platform, RunState& state, const Text& cause) {
    std::vector<std::vector<int>> later;
    if (!state.preparedFolders.empty()) later = platform.endedAhead(state.preparedFolders.front().planBase);
    platform.printLine("");
    platform.printLine("Stopped by " + cause + " between two folders: " +
                       laterPhrase(ranAheadInPreparedFolders(state, later)) + "nothing more was run.");
    leavePreparedFolders(platform, state, later);
}

std::size_t ranAheadInPreparedFolders(const RunState& state, const std::vector<std::vector<int>>& statuses) {
    std::size_t next = 0;
    for (const PreparedFolder& prepared : state.preparedFolders)
        for (std::size_t k = 0; k < prepared.plan.size() && next < statuses.size() && !statuses[next].empty(); ++k)
            ++next;
    return next;
}

void leavePreparedFolders(PlatformServices& platform, RunState& state, const std::vector<std::vector<int>>& statuses) {
    std::size_t next = 0;
    for (const PreparedFolder& prepared : state.preparedFolders) {
        // A folder left as it was, or listed without archives, holds no list file: it is left as the run ends.
        if (!prepared.refusal.empty() || prepared.archiveLines.empty()) continue;
        platform.resumeFolder(prepared.entered);
        state.folderName = prepared.folderName;
        bool counted = false;
        for (std::size_t k = 0; k < prepared.plan.size() && next < statuses.size() && !statuses[next].empty();
             ++k, ++next) {
            state.lineText = prepared.plan[k].lineText;
            countRanAhead(platform, state, prepared.plan[k].commands, statuses[next]);
            counted = true;
        }
        if (counted) platform.flushFolder();
        platform.deleteFile(listFileName);
        // Every command has ended: what the folder's archives run ahead replaced is what can be put back.
        if (!state.dryRun) platform.settleKeptArchives();
    }
    state.preparedFolders.clear();
}

Text countsLine(const RunState& state, const Text& done) {
    const std::size_t failed = state.failures.size();
    return std::to_string(state.archivesChanged) + (state.archivesChanged == 1 ? " archive " : " archives ") +
           (state.dryRun ? "would be " : "") + done + ", " + std::to_string(state.archivesUnchanged) +
           " with nothing to do, " + std::to_string(failed) + " failed" + (failed > 0 ? ":" : "");
}

void reportOutcome(PlatformServices& platform, const RunState& state) {
    const std::size_t failed = state.failures.size();
    platform.printLine(countsLine(state, "changed"));
    // A file to add or comment file that could not be read is named once, after the archives it failed in.
    std::vector<Text> notes;
    if (state.addFileUnread) notes.push_back("The file to add could not be read: " + state.addPath);
    if (state.commentFileUnread && !state.commentOnInput)
        notes.push_back("The comment file could not be read: " + state.commentPath);
    // On the screen a long reason takes more than a row, and when not all fit, the last row says how many
    // are left unnamed. An unattended run writes lines for a log, which names every one.
    std::size_t rowsLeft = nameRows;
    for (const Text& note : notes) rowsLeft -= rowsOf(note.size());
    std::size_t named = 0;
    for (const ArchiveFailure& failure : state.failures) {
        if (!state.unattended) {
            const std::size_t rows = rowsOf(failure.name.size() + 2 + failure.reason.size());
            if (rows + (named + 1 < failed ? 1 : 0) > rowsLeft) break;
            rowsLeft -= rows;
        }
        platform.printListedName(failure.name);
        platform.printRunOn(": " + failure.reason);
        platform.printLine("");
        ++named;
    }
    if (named < failed) platform.printLine("and " + std::to_string(failed - named) + " more");
    for (const Text& note : notes) platform.printLine(note);
}

} // namespace kestra
