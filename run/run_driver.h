#pragma once
// The run from the opening text to the closing banner.

#include <optional>
#include <vector>

#include "platform/platform_services.h"
#include "run/run_state.h"

namespace kestra {

// The closing banner: seven lines of 59 CP437 characters.
extern const Text closingBanner[7];

// The run itself; returns normally or throws Failure, BreakRequested or Interrupted.
void runDriver(PlatformServices& platform, RunState& state);

// The whole program: the run, and the one place where a failure, a break or
// an interrupt of the batch ends in its report. Returns the exit code: 0, 1
// when some archive is in failures, 130 after an interrupt, or the report's.
int runKestra(PlatformServices& platform);

// What the options of an unattended run give in place of the typed answers, as command lines take them.
struct Answers {
    // The member name or pattern to erase; none when nothing is to be erased.
    std::optional<Text> eraseMember;
    // The path of the file to add; none when nothing is to be added.
    std::optional<Text> addPath;
    // The path of the comment file; none when the comment stays, empty with commentOnInput.
    std::optional<Text> commentPath;
    // The comment is on the commands' standard input.
    bool commentOnInput = false;
    // Every command is the archiver's dry run.
    bool dryRun = false;
    // The folders, each a run of its own, as the host names them from where the run started.
    std::vector<Text> folders;
    // Lines name each archive after its folder (folders[i] + "/"), the folder "." by the name alone.
    bool nameFolders = false;
};

// Why these answers can't be run, as one phrase: a command line over the interpreter's limit, every listed
// archive name taking the 8 columns of the listing's name; empty when they can.
Text answersRefusal(const Answers& answers);

// The unattended run: every folder in turn, then one report for all. Returns normally or throws Failure
// or Interrupted.
void runUnattendedDriver(PlatformServices& platform, RunState& state, const Answers& answers);

// The whole unattended program, as runKestra is the interactive one: 0, 1 when some archive is in
// failures, 130 after an interrupt, or the failure report's number.
int runUnattended(PlatformServices& platform, const Answers& answers);

// The put-back of a batch kept with --keep-old, from the folder of kept archives the host opened: its
// archives read, each put back or left in turn, the manifest settled, the counts. Returns normally or throws
// Failure or Interrupted.
void runPutBackDriver(PlatformServices& platform, RunState& state);

// The whole put-back (kestra --put-back KEPT, keptFolder as given; with dryRun it says what it would do): 0,
// 1 when some archive was left or the manifest could not be written, the interrupt's status after a stop
// between archives, or the failure report's number.
int runPutBack(PlatformServices& platform, const Text& keptFolder, bool dryRun);

} // namespace kestra
