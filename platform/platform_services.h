#pragma once
// The DOS services behind one interface. The run calls only the public
// operations below; each returns its result or throws Failure carrying the
// error number and the place of the call, so that nothing in the run ever
// tests for failure. Hosts implement the protected do* operations and throw
// Failure with the error number alone.

#include <string>
#include <vector>

#include "dos/clock_text.h"
#include "dos/text.h"
#include "platform/failure.h"

namespace kestra {

enum class FileMode { reading, writing };

// What a command that does not succeed means to the run.
enum class CommandFailure {
    // The run goes on: runCommandLine returns the command's exit status. The
    // user's interrupt (Ctrl-C) during such a command stops the batch.
    returned,
    // The run goes on: runCommandLine returns the command's exit status, as with returned; the user's
    // interrupt during it is the tool's alone, as with endsRun, and stops the run at its next step.
    returnedUninterruptible,
    // The run ends: runCommandLine throws Failure with the error number the command ended with.
    endsRun,
};

// The DOS error number a command's exit status stands for: 0 for 0, 5 for a
// program that could not be started (126, 127), the status itself where it
// is an error number with a message, else 57.
int commandErrorNumber(int exitStatus);

// The host's words for a command of the run that failed: its text and status.
std::string failedCommandDetail(const Text& commandLine, int exitStatus);

// The longest command line the interpreter takes.
inline constexpr std::size_t maxCommandLineLength = 124;

// One archive of the batch's plan: the clock texts its commands run with, and their command lines in order.
struct ArchivePlan {
    Text date;
    Text time;
    std::vector<Text> commandLines;
};

// A command of the batch's plan: its archive (from 0, in the order offered) and its place among that
// archive's command lines (from 0).
struct PlanPosition {
    std::size_t archive = 0;
    std::size_t command = 0;
};

// An archive whose old file a batch kept (--keep-old), as the put-back reads it from the kept folder's manifest.
struct KeptArchive {
    // The archive as lines name it (host text): after its folder when the batch worked in several.
    std::string name;
    // The folder of kept files that holds its old file (host text), where that file stays while not put back.
    std::string keptIn;
};

// What the put-back finds of a kept archive, its folder and its old file before it touches any of them.
enum class KeptArchiveFound {
    // Still the very file the batch made (same file, size, modification and change times): it can go back.
    batchFile,
    // Still its old file (the batch stopped before it replaced it): there is nothing to put back.
    oldFile,
    // Its folder can't be opened (why: the host's words).
    folderUnopened,
    // Its folder is another folder than the batch's.
    folderReplaced,
    // Another run holds its folder.
    folderHeld,
    // The folder of kept files that holds its old file is gone.
    keptFolderGone,
    // Its old file is gone from the folder of kept files, or no longer as it was kept.
    oldFileGone,
    // The batch stopped before it noted its new file, and the archive is no longer its old file.
    notNoted,
    // The batch noted it as removed while the batch ran.
    removedDuringBatch,
    // It can't be examined (why: the host's words).
    unexamined,
    // Removed, replaced by another file, or changed since the batch.
    removedSince,
    replacedSince,
    changedSince,
};

// What the put-back found of a kept archive, with the host's words where they tell more.
struct KeptArchiveCheck {
    KeptArchiveFound found = KeptArchiveFound::batchFile;
    // The host's words for a folder that can't be opened or an archive that can't be examined; else empty.
    std::string why;
};

struct DosVersion {
    int major = 0;
    int minor = 0;
};

class PlatformServices {
public:
    using Where = CallSite;

    virtual ~PlatformServices() = default;

    // All 25 rows blank, light grey on black; cursor at row 1, column 1.
    void clearScreen(Where where = Where::current()) {
        guard(where, [&] { doClearScreen(); });
    }
    // Text at the cursor (a text too long for the rest of a started row begins on the next row); then, with endLine, column 1 of the next row.
    void print(const Text& text, bool endLine, Where where = Where::current()) {
        guard(where, [&] { doPrint(text, endLine); });
    }
    // print(text, true).
    void printLine(const Text& text, Where where = Where::current()) {
        guard(where, [&] { doPrint(text, true); });
    }
    // Text right after what stands at the cursor, never begun on a new row for its length (a full row still goes on to the next).
    void printRunOn(const Text& text, Where where = Where::current()) {
        guard(where, [&] { doPrintRunOn(text); });
    }
    // Returns at once: "" when no key waits, else one character, or character 0 and the scan code; no echo.
    Text pollKey(Where where = Where::current()) {
        return guard(where, [&] { return doPollKey(); });
    }
    // Prints the prompt, reads up to 255 edited characters until Enter, leaves the cursor at column 1 of the next row; a break throws BreakRequested.
    Text inputLine(const Text& prompt, Where where = Where::current()) {
        return guard(where, [&] { return doInputLine(prompt); });
    }
    // Opens a file of the current folder as channel 1 or 2; reading needs it to exist, writing creates or empties it.
    void openFile(const Text& name, int channel, FileMode mode, Where where = Where::current()) {
        guard(where, [&] { doOpenFile(name, channel, mode); });
    }
    // True when no byte is left on the channel or the next one is 1Ah.
    bool atEnd(int channel, Where where = Where::current()) {
        return guard(where, [&] { return doAtEnd(channel); });
    }
    // Bytes up to a CR (not kept; one LF after it skipped); 1Ah ends the line and the file; a last line without CR comes back whole.
    Text readChannelLine(int channel, Where where = Where::current()) {
        return guard(where, [&] { return doReadChannelLine(channel); });
    }
    // The text's bytes, then CR LF.
    void writeChannelLine(int channel, const Text& text, Where where = Where::current()) {
        guard(where, [&] { doWriteChannelLine(channel, text); });
    }
    // Writes out and closes the channel; a channel not open is passed over.
    void closeChannel(int channel, Where where = Where::current()) {
        guard(where, [&] { doCloseChannel(channel); });
    }
    // Removes the file of the current folder (a link itself, never its target).
    void deleteFile(const Text& name, Where where = Where::current()) {
        guard(where, [&] { doDeleteFile(name); });
    }
    // Runs the text (at most 124 characters) through the command interpreter with "/C" and waits for it;
    // its exit status (0 when it succeeded, 128 plus the signal's number when a signal ended it), or
    // with CommandFailure::endsRun Failure when it did not succeed. The user's interrupt (or the system's
    // request to end) during it, or since the last command, throws Interrupted once it has ended.
    int runCommandLine(const Text& commandLine, CommandFailure onFailure, Where where = Where::current()) {
        return guard(where, [&] {
            // A rule of the service itself, before any host is asked.
            if (commandLine.size() > maxCommandLineLength) throw Failure(illegalFunctionCall);
            const int status = doRunCommandLine(commandLine, onFailure == CommandFailure::returned);
            if (status != 0 && onFailure == CommandFailure::endsRun)
                throw Failure(commandErrorNumber(status), failedCommandDetail(commandLine, status));
            return status;
        });
    }
    // A typed path as the commands, which run in the run's folder, reach the file it names from the folder
    // the tool was started in; as typed when the two are one folder, or when it names no relative path.
    Text pathFromStartFolder(const Text& typed, Where where = Where::current()) {
        return guard(where, [&] { return doPathFromStartFolder(typed); });
    }
    // The DOS clock's date as "MM-DD-YYYY".
    Text readDate(Where where = Where::current()) {
        return guard(where, [&] { return doReadDate(); });
    }
    // The DOS clock's time as "HH:MM:SS", to the nearest second.
    Text readTime(Where where = Where::current()) {
        return guard(where, [&] { return doReadTime(); });
    }
    // Sets the DOS clock's date from a month-day-year text; a text the clock refuses fails with 5.
    void setDate(const Text& date, Where where = Where::current()) {
        guard(where, [&] {
            // The clock's own rule, before any host is asked.
            auto parsed = parseDosDate(date);
            if (!parsed) throw Failure(illegalFunctionCall);
            doSetDate(*parsed);
        });
    }
    // Sets the DOS clock's time from an hour:minute[:second] text; a text the clock refuses fails with 5.
    void setTime(const Text& time, Where where = Where::current()) {
        guard(where, [&] {
            auto parsed = parseDosTime(time);
            if (!parsed) throw Failure(illegalFunctionCall);
            doSetTime(*parsed);
        });
    }
    // Makes the renames of the commands run since the last flush durable: the folder is flushed to the disk
    // once, whatever number of commands ran (nothing when none did).
    void flushFolder(Where where = Where::current()) {
        guard(where, [&] { doFlushFolder(); });
    }
    // The plan of the batch's next archive, offered before the run asks for its commands: the host may start them, in order and with the clock at its date and time, as long as each status and output is the run's when it asks; or ignore the offer.
    void offerPlan(const ArchivePlan& archive, Where where = Where::current()) {
        guard(where, [&] { doOfferPlan(archive); });
    }
    // Runs the command at position of the plan offered, whose line is commandLine, as runCommandLine(commandLine, CommandFailure::returned) does; what ran ahead at that position answers for it.
    int runPlannedCommand(PlanPosition position, const Text& commandLine, Where where = Where::current()) {
        return guard(where, [&] {
            if (commandLine.size() > maxCommandLineLength) throw Failure(illegalFunctionCall);
            return doRunPlannedCommand(position, commandLine);
        });
    }
    // Once the user's interrupt has stopped the batch: per archive of the plan from firstArchive on, in order, the exit statuses of its first commands that the host had run ahead; it ends before the first archive of which nothing ran.
    std::vector<std::vector<int>> endedAhead(std::size_t firstArchive, Where where = Where::current()) {
        return guard(where, [&] { return doEndedAhead(firstArchive); });
    }
    // Before the batch's first command, where the run keeps the old archives: the file of each archive
    // listed as one of dosNames (NAME.EXT) is kept as it is, to be put back; nothing where none are kept.
    void keepOldArchives(const std::vector<Text>& dosNames, Where where = Where::current()) {
        guard(where, [&] { doKeepOldArchives(dosNames); });
    }
    // Once every command of the batch has ended (or the batch was stopped): of the archives kept, those the
    // batch replaced are noted with their new files, and the others' old files let go.
    void settleKeptArchives(Where where = Where::current()) {
        guard(where, [&] { doSettleKeptArchives(); });
    }
    // The archives of the folder of kept archives the put-back was given, in its manifest's order (the host
    // opened the folder, took it for the put-back and read its manifest before the run began).
    std::vector<KeptArchive> keptArchives(Where where = Where::current()) {
        return guard(where, [&] { return doKeptArchives(); });
    }
    // What the kept archive of that index (from 0) is now. The user's interrupt (or the system's request to
    // end) since the last archive throws Interrupted (no command ran) first.
    KeptArchiveCheck checkKeptArchive(std::size_t archive, Where where = Where::current()) {
        return guard(where, [&] { return doCheckKeptArchive(archive); });
    }
    // Puts back the old file of a kept archive checked as the batch's file: takes the lock an archiver takes
    // on the archive, waiting as the archiver waits, checks it again, renames the old file, flushed and with
    // its old times, over it and flushes the folder. Empty when it is back; else why it was left as it is,
    // in the host's words. The user's interrupt while the lock is awaited throws Interrupted (no command ran).
    std::string putBackKeptArchive(std::size_t archive, Where where = Where::current()) {
        return guard(where, [&] { return doPutBackKeptArchive(archive); });
    }
    // Lets go of the old file of a kept archive checked as still its old file: it is gone from the folder of
    // kept files, and from its manifest.
    void letGoKeptArchive(std::size_t archive, Where where = Where::current()) {
        guard(where, [&] { doLetGoKeptArchive(archive); });
    }
    // Once the put-back has ended (or was stopped): the manifest written anew with the archives not put back,
    // or removed when none is left, and each emptied folder of kept files with it; nothing in a dry run. Empty
    // when it was written; else why not, in the host's words (the manifest is then left as it was).
    std::string settlePutBack(Where where = Where::current()) {
        return guard(where, [&] { return doSettlePutBack(); });
    }
    // Host text (a name as the host spells it, or a phrase that holds one), made printable, at the cursor like
    // print(text, false).
    void printHostText(const std::string& text, Where where = Where::current()) {
        guard(where, [&] { doPrintHostText(text); });
    }
    // The version of the system the run is on.
    DosVersion dosVersion(Where where = Where::current()) {
        return guard(where, [&] { return doDosVersion(); });
    }
    // The name the folder's listing showed for an entry listed as dosName (NAME.EXT), as the host spells
    // it, printed at the cursor like print(text, false); dosName itself when the listing showed none.
    void printListedName(const Text& dosName, Where where = Where::current()) {
        guard(where, [&] { doPrintListedName(dosName); });
    }
    // How far the batch is: archive number of total, and the archive's name as the folder's listing
    // showed it (dosName, as for printListedName); shown outside the screen or not at all.
    void showProgress(int number, int total, const Text& dosName, Where where = Where::current()) {
        guard(where, [&] { doShowProgress(number, total, dosName); });
    }
    // Makes folder (host text, from where the run started) the current folder of a run of its own: its own
    // lock, listing and clock; with keepTimes its times are put back as found when the run leaves it (as
    // resumeFolder moves past it, or at the end), unless noteFolderChanged came while it was current. The
    // folders entered before it stay held as they were, with the commands offered in them. Empty when
    // entered; else why the folder is left as it was, as a phrase (another run holds it, it can't be
    // entered, listed or written, it is no longer the folder the run was given), nothing in it touched. The
    // user's interrupt since the last command throws Interrupted (no command ran) first.
    Text enterFolder(const Text& folder, bool keepTimes, Where where = Where::current()) {
        return guard(where, [&] { return doEnterFolder(folder, keepTimes); });
    }
    // Makes the folder of the entered-th enterFolder call (from 0) the current folder again, with its lock,
    // listing and a clock of its own, as that call left it (none for a folder it refused); every folder
    // entered before it is left: flushed, its times put back as enterFolder says, its lock let go.
    void resumeFolder(std::size_t entered, Where where = Where::current()) {
        guard(where, [&] { doResumeFolder(entered); });
    }
    // How many folders the run may hold entered at once, the current one included (at least 1: each folder
    // is then left before the next is entered); never failing.
    std::size_t foldersHeldAtMost(Where where = Where::current()) {
        return guard(where, [&] { return doFoldersHeldAtMost(); });
    }
    // An archive of the folder entered last was changed: the folder keeps the times the change gave it.
    void noteFolderChanged(Where where = Where::current()) {
        guard(where, [&] { doNoteFolderChanged(); });
    }
    // The normal end: files closed, terminal restored, screen unchanged.
    void endRun(Where where = Where::current()) {
        guard(where, [&] { doEndRun(); });
    }

    // For the reports: true when neither standard input nor standard output is redirected.
    virtual bool consoleIsInteractive() = 0;
    // For the reports: closes every open channel, never failing.
    virtual void closeAllFiles() = 0;
    // For the reports: a short pause before typed keys are thrown away.
    virtual void pauseBriefly() = 0;
    // For the reports: the terminal back as it was found; safe to call more than once.
    virtual void restoreConsole() = 0;
    // For the reports: one line (host text) on standard error, once the console is given back.
    virtual void tellUser(const std::string& line) = 0;

protected:
    virtual void doClearScreen() = 0;
    virtual void doPrint(const Text& text, bool endLine) = 0;
    virtual void doPrintRunOn(const Text& text) = 0;
    virtual Text doPollKey() = 0;
    virtual Text doInputLine(const Text& prompt) = 0;
    virtual void doOpenFile(const Text& name, int channel, FileMode mode) = 0;
    virtual bool doAtEnd(int channel) = 0;
    virtual Text doReadChannelLine(int channel) = 0;
    virtual void doWriteChannelLine(int channel, const Text& text) = 0;
    virtual void doCloseChannel(int channel) = 0;
    virtual void doDeleteFile(const Text& name) = 0;
    // The command's exit status: 0 when it succeeded, 128 plus the signal's number when a signal ended it.
    // With interruptible, the user's interrupt during it, or typed since the last command, throws
    // Interrupted (without running it, in the second case).
    virtual int doRunCommandLine(const Text& commandLine, bool interruptible) = 0;
    virtual void doPrintListedName(const Text& dosName) = 0;
    virtual Text doPathFromStartFolder(const Text& typed) = 0;
    virtual Text doReadDate() = 0;
    virtual Text doReadTime() = 0;
    virtual void doSetDate(const DosDate& date) = 0;
    virtual void doSetTime(const DosTime& time) = 0;
    virtual void doFlushFolder() = 0;
    virtual void doOfferPlan(const ArchivePlan& archive) = 0;
    // As doRunCommandLine(commandLine, true), answered from what ran ahead at position where anything did.
    virtual int doRunPlannedCommand(PlanPosition position, const Text& commandLine) = 0;
    virtual std::vector<std::vector<int>> doEndedAhead(std::size_t firstArchive) = 0;
    virtual void doKeepOldArchives(const std::vector<Text>& dosNames) = 0;
    virtual void doSettleKeptArchives() = 0;
    virtual std::vector<KeptArchive> doKeptArchives() = 0;
    virtual KeptArchiveCheck doCheckKeptArchive(std::size_t archive) = 0;
    virtual std::string doPutBackKeptArchive(std::size_t archive) = 0;
    virtual void doLetGoKeptArchive(std::size_t archive) = 0;
    virtual std::string doSettlePutBack() = 0;
    virtual void doPrintHostText(const std::string& text) = 0;
    virtual DosVersion doDosVersion() = 0;
    virtual void doShowProgress(int number, int total, const Text& dosName) = 0;
    virtual Text doEnterFolder(const Text& folder, bool keepTimes) = 0;
    virtual void doResumeFolder(std::size_t entered) = 0;
    virtual std::size_t doFoldersHeldAtMost() = 0;
    virtual void doNoteFolderChanged() = 0;
    virtual void doEndRun() = 0;

private:
    // Gives a failure without a place the place of the run's call.
    template <typename Operation>
    static auto guard(const Where& where, Operation&& operation) -> decltype(operation()) {
        try {
            return operation();
        } catch (const Failure& failure) {
            if (failure.placed()) throw;
            throw Failure(failure.errorNumber(), placeOf(where), failure.detail());
        }
    }
};

} // namespace kestra
