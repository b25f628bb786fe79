#pragma once
// The one record of a run: every text and number the phases share. It is
// created with every text empty and every number zero and lives for the
// whole run.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "dos/text.h"
#include "platform/platform_services.h"

namespace kestra {

// The answer code of a yes/no question: the 1-based position of the key
// text in " YyNn" (an empty key text counts as 1, a key not there as 0);
// 2 or 3 is yes and 4 or 5 is no once a question has been answered.
using ChoiceCode = std::int16_t;

// One line of the captured directory listing, read by fixed 1-based
// character positions.
struct ListingLine {
    struct Field {
        int first;
        int last;
    };
    // The file name, left-aligned and blank-padded to 8 characters.
    static constexpr Field name{1, 8};
    // The extension; "ZIP" marks an archive.
    static constexpr Field extension{10, 12};
    // The size, right-aligned, or "<DIR>" for a folder.
    static constexpr Field size{13, 22};
    // The date as month-day-year, month right-aligned in two places.
    static constexpr Field date{24, 31};
    // The time as hour:minute and "a" or "p", hour right-aligned in two places.
    static constexpr Field time{34, 39};
};

// An archiver operation of the batch.
enum class Operation { none, erase, add, comment };

// A command of an archive of the batch: the operation and its command line.
struct ArchiverCommand {
    Operation operation = Operation::none;
    Text line;
};

// An archive of the batch as planned before its commands run, from its line of the list file.
struct PlannedArchive {
    // The line as the list file holds it.
    Text listedLine;
    // The line as the batch reads it (one without a listed time taken as listed at midnight).
    Text lineText;
    // The date and the time handed to the clock.
    Text dateText;
    Text timeText;
    // Its commands, in the order they run.
    std::vector<ArchiverCommand> commands;
};

// A folder of an unattended run entered and listed ahead of its turn, its archives planned and offered then,
// so that their commands may run while the folders before it are worked on.
struct PreparedFolder {
    // The folder as the run was given it, and as lines name it (as folderName does).
    Text folder;
    Text folderName;
    // Its enterFolder call, from 0.
    std::size_t entered = 0;
    // Why it is left as it was (its entry refused, or its listing failed); empty when it was listed.
    Text refusal;
    // Its listing's archive lines and their count, as listArchives gave them.
    std::vector<Text> archiveLines;
    std::int16_t archiveCount = 0;
    // Its archives planned and offered, from its first.
    std::deque<PlannedArchive> plan;
    // The place (from 0) of its first archive among every archive the run offered.
    std::size_t planBase = 0;
};

// An archive of the batch that some operation failed in, and why; or one the put-back left as it is.
struct ArchiveFailure {
    // The archive as listed (NAME.EXT), after the folder's name in a run of many folders; or such a folder itself.
    // In a put-back, the archive as the host names it (host text), and the reason too.
    Text name;
    // The first failure, as a short phrase ("damaged or ambiguous"), then what the other operations did
    // ("; README erased").
    Text reason;
};

struct RunState {
    // The listing line being looked at (discovery, the batch).
    Text lineText;
    // The last key text read while a question waits.
    Text keyText;
    // The number of archive lines found by discovery.
    std::int16_t archiveCount = 0;
    // The archive lines discovery wrote to the list file, in order (every one, past archiveCount's largest value).
    std::vector<Text> archiveLines;
    // The batch's archives planned and offered to the host, in listing order, from the one being worked on
    // to a window ahead of it: the front is archive planFirst + 1.
    std::deque<PlannedArchive> plan;
    // The index (from 0) of the archive at the front of plan.
    std::size_t planFirst = 0;
    // The place (from 0) of the batch's first archive among every archive the run offered: the host's
    // position of the batch's archive i is planBase + i.
    std::size_t planBase = 0;
    // The archives offered to the host so far, in every folder of the run.
    std::size_t archivesOffered = 0;
    // Unattended: the folders after the one being worked on entered, listed and offered already, in order.
    std::deque<PreparedFolder> preparedFolders;
    // Unattended: the folders entered so far (each enterFolder call), and the folders of the run given
    // prepared so far (the index of the next to prepare).
    std::size_t foldersEntered = 0;
    std::size_t foldersPrepared = 0;
    // The number of the batch's archive being worked on, from 1.
    std::int32_t archiveNumber = 0;
    // The ChoiceCode of the erase question.
    ChoiceCode eraseChoice = 0;
    // The ChoiceCode of the add question.
    ChoiceCode addChoice = 0;
    // The ChoiceCode of the comment question.
    ChoiceCode commentChoice = 0;
    // The member name to erase from every archive, as typed.
    Text eraseMember;
    // The path of the file to add to every archive, as typed, or as the run's folder reaches what it names
    // from the folder the tool was started in.
    Text addPath;
    // The path of the comment file, taken as addPath is.
    Text commentPath;
    // The system date read before the batch ("MM-DD-YYYY").
    Text savedDate;
    // The system time read before the batch ("HH:MM:SS").
    Text savedTime;
    // The date derived from the current line, as handed to the clock.
    Text dateText;
    // The time derived from the current line, as handed to the clock.
    Text timeText;
    // The last character of the listed time, "a" or "p".
    Text meridiem;
    // The afternoon hour plus 12.
    float hourValue = 0;
    // The command line of the erase or the add operation.
    Text commandText;
    // The command line of the comment operation.
    Text commentCommand;
    // The operation whose command runs now; none between commands.
    Operation runningOperation = Operation::none;
    // What each operation run on the current archive did, as phrases ("README* erased"), in order.
    std::vector<Text> archiveDone;
    // Some operation on the current archive changed it.
    bool archiveChanged = false;
    // The first failure of an operation on the current archive, as a short phrase; empty while none failed.
    Text archiveFailure;
    // The archives every operation succeeded in and at least one changed.
    std::int32_t archivesChanged = 0;
    // The archives no operation failed in or changed (no member matched the erase).
    std::int32_t archivesUnchanged = 0;
    // The archives some operation failed in, in the batch's order.
    std::vector<ArchiveFailure> failures;
    // Some archive's add could not read the file to add (the end then names addPath once).
    bool addFileUnread = false;
    // Some archive's comment operation could not read the comment file (the end then names commentPath once).
    bool commentFileUnread = false;
    // Unattended: no question is asked, and each operation is told after its command in a line led by the
    // archive's name, in place of the announcement before it.
    bool unattended = false;
    // The commands are the archiver's dry runs: they say what they would do and change nothing.
    bool dryRun = false;
    // The comment comes on the commands' standard input: its command line has no redirection.
    bool commentOnInput = false;
    // The folder being worked on as lines name it (host text, ending in "/"); empty for a run of one folder.
    Text folderName;
    // The put-back (kestra --put-back KEPT), in which archiveNumber is the archive being put back,
    // archivesChanged counts those put back, archivesUnchanged those the batch never replaced, failures those
    // left as they are: the folder of kept archives as given (host text).
    Text keptFolder;
    // The archives the put-back's manifest names, in its order.
    std::vector<KeptArchive> keptArchives;
    // The put-back could not write the manifest anew (it said so on standard error).
    bool keptManifestUnwritten = false;
};

} // namespace kestra
