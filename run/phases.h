#pragma once
// The phases of the run, each a small routine on the RunState that reaches
// the world only through the platform.

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/platform_services.h"
#include "run/run_driver.h"
#include "run/run_state.h"

namespace kestra {

// The file the command interpreter lists the folder into.
inline const Text captureFileName = "jxqrtemp.fil";
// The file that holds the selected listing lines between discovery and the batch.
inline const Text listFileName = "zipzxqr.fil";

// Lists the folder, writes the archive lines (extension ZIP, a name of 8.3 characters) to the list file, counts them
// in archiveCount; with none, deletes the list file. Says nothing. Returns 0, or the status of a listing command
// that failed (as onListingFailure lets it return), nothing read then.
int listArchives(PlatformServices& platform, RunState& state, CommandFailure onListingFailure);
// Lists the folder, writes the archive lines (extension ZIP, a name of 8.3 characters) to the list file, counts them
// in archiveCount; with none, says so and deletes the list file.
void discoverArchives(PlatformServices& platform, RunState& state);

// The code of a key text in " YyNn".
ChoiceCode choiceCodeOf(const Text& keyText);
// True for the codes of Y and y.
bool isYes(ChoiceCode code);
// Asks the three questions and reads the member name, the file to add and the comment file path for each yes.
void askOperationChoices(PlatformServices& platform, RunState& state);

// Takes the options' answers in place of the questions' (unattended, and a yes for each operation given).
void takeAnswers(RunState& state, const Answers& answers);
// The command line of an operation on the archive whose listed name column is archiveName.
Text commandLineOf(const RunState& state, Operation operation, const Text& archiveName);

// How many archives the plan holds ahead of the one being worked on: more than the host starts ahead.
inline constexpr std::size_t planWindow = 256;

// Enters, lists and plans, silently, the folders of the run after those prepared already, in order, up to
// the one of index end (from 0) or the last, as long as each before is wholly offered and the archives
// offered ahead of the first prepared stay within planWindow: each folder's entry, its listing and its
// offers are kept in preparedFolders for its turn.
void prepareFolders(PlatformServices& platform, RunState& state, const Answers& answers, std::size_t end);
// The turn of the first prepared folder, unattended: makes it the current folder again and runs the batch
// over its archives. A folder that is left as it was (another run holds it, it can't be entered, listed or
// written, or it is not the folder the run was given) or whose listing failed is named with its reason, as
// failed; a folder without archives is named as such.
void runPreparedFolder(PlatformServices& platform, RunState& state);
// After the run was stopped: leaves the prepared folders in order, each one's archives that the host ran
// ahead (statuses per archive from the first prepared folder's first, as endedAhead gives them) counted as
// the batch counts them, its folder flushed for them and its list file deleted.
void leavePreparedFolders(PlatformServices& platform, RunState& state, const std::vector<std::vector<int>>& statuses);
// How many of those archives lie in the prepared folders' plans.
std::size_t ranAheadInPreparedFolders(const RunState& state, const std::vector<std::vector<int>>& statuses);

// Before the batch's first command, the plan's included: has the host keep the old file of every archive
// listed, where the run keeps them; nothing in a dry run.
void keepOldFiles(PlatformServices& platform, const RunState& state);
// Derives dateText, timeText, meridiem and hourValue from lineText, extending lineText for a line without a listed time.
void deriveClockTexts(RunState& state);
// The archive of a line of the list file as the batch runs it: its clock texts (deriveClockTexts) and its
// commands (archiverCommands).
PlannedArchive planArchive(const RunState& state, const Text& listedLine);
// Plans and offers to the platform, in order, the archives of archiveLines not yet offered, up to the one of
// index end (from 0) or the last.
void offerPlanUpTo(PlatformServices& platform, RunState& state, std::size_t end);
// Saves the clock; offers the batch's first archives; for each listed archive offers the next, shows the
// progress, sets the clock to its date and time, runs its commands (the plan's, when the line read is the
// one planned) and flushes the folder; deletes the list file, sets the clock back.
void runBatch(PlatformServices& platform, RunState& state);

// The chosen operations on the archive of lineText and their command lines, in the order they run.
std::vector<ArchiverCommand> archiverCommands(const RunState& state);
// Announces and runs the commands of the archive of lineText, as the commands at their positions of the
// planned archive of that index (from 0) when there is one, noting in archiveDone what each did; then
// counts the archive as changed, unchanged or failed (with the reason).
void runArchiverCommands(PlatformServices& platform, RunState& state, const std::vector<ArchiverCommand>& commands,
                         std::optional<std::size_t> planned);

// Counts the archive of lineText as runArchiverCommands would, from the statuses of the first of its
// commands, those the host ran ahead of the batch before the user's interrupt stopped it; the operations
// without a status were kept from starting.
void countRanAhead(PlatformServices& platform, RunState& state, const std::vector<ArchiverCommand>& commands,
                   const std::vector<int>& statuses);

// What an operation did to the current archive when its command ended with status 0, as a phrase.
Text operationDonePhrase(const RunState& state, Operation operation);

// After the batch was interrupted while the command of runningOperation ran (ending with commandStatus,
// -1 when none ran): counts the later archives the host had run ahead, flushing the folder for them;
// closes and deletes the list file, sets the clock back, and says what stopped it (cause, "Ctrl-C"), at
// which archive, what was done to it and how many archives after it were under way.
void stopBatch(PlatformServices& platform, RunState& state, int commandStatus, const Text& cause);
// After an unattended run was interrupted between the batches of two folders: says so, and by what.
void stopBetweenFolders(PlatformServices& platform, RunState& state, const Text& cause);

// The counts line: how many archives had done to them what done says ("changed"; "would be changed" in a dry
// run), had nothing to do and failed, with a colon before the failed ones.
Text countsLine(const RunState& state, const Text& done);

// Reads the archives of the folder of kept archives into keptArchives.
void readKeptArchives(PlatformServices& platform, RunState& state);
// Puts back the kept archive of that index (from 0) where it is still the batch's file, and says so; lets go
// of the old file of one the batch never replaced; says why it leaves any other, and notes it in failures.
void putBackArchive(PlatformServices& platform, RunState& state, std::size_t index);
// Has the manifest written with what is left; a manifest that can't be written is said on standard error.
void settlePutBack(PlatformServices& platform, RunState& state);
// After the user's interrupt (or the system's request to end, cause) stopped the put-back before the archive
// of archiveNumber: settles what was done and says where it stopped.
void stopPutBack(PlatformServices& platform, RunState& state, const Text& cause);
// The counts line of the put-back, then each archive left, with its reason.
void reportPutBack(PlatformServices& platform, const RunState& state);

// After the banner: how many archives were changed, had nothing to do and failed; then the failed ones by
// the names the listing showed, each with its reason, as many as the screen holds.
void reportOutcome(PlatformServices& platform, const RunState& state);

} // namespace kestra
