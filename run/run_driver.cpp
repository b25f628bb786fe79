#include "run/run_driver.h"

#include "platform/failure_report.h"
#include "run/phases.h"

namespace kestra {
namespace {

const Text openingText[] = {
    "This program allows you to modify groups of Zip'ed files to your",
    "personal specifications at one time.",
    "",
    "You may delete a file that occurs repeatedly in",
    "multiple .ZIP files (README or BRUNxx.EXE file as examples).",
    "",
    "You may add a file to multiple .ZIP files.",
    "",
    "You may add, erase, or modify the comment in multiple .ZIP files.",
    "",
    "All .ZIP files in the current directory will be modified.",
    "",
    "Pkzip must be available in the current directory or in your PATH",
    "for the program to work.",
    "",
    "Press any key to continue.",
};

// A line of the banner's box: a vertical line, the text centred in 57
// characters by the given left margin, a vertical line.
Text boxLine(int leftBlanks, const Text& text) {
    Text line = "\xB3" + Text(static_cast<std::size_t>(leftBlanks), ' ') + text;
    line.resize(58, ' ');
    return line + "\xB3";
}

// The user's interrupt, or the system's request to end, during the batch: the batch stops where it is, the
// clock and the folder are put back as a normal end leaves them, and what
// was done is said before the terminal is given back.
int stopRun(PlatformServices& platform, RunState& state, const Interrupted& interrupt) {
    try {
        // An unattended run may stop between two folders' batches, where no archive is open.
        if (state.archiveNumber > 0)
            stopBatch(platform, state, interrupt.commandStatus(), interrupt.cause());
        else
            stopBetweenFolders(platform, state, interrupt.cause());
        reportOutcome(platform, state);
        platform.endRun();
    } catch (const Failure& failure) {
        return reportFailure(platform, failure);
    }
    return interrupt.exitStatus();
}

} // namespace

const Text closingBanner[7] = {
    "\xDA" + Text(57, '\xC4') + "\xBF",
    boxLine(20, "This Program was"),
    boxLine(15, "Written For & Supported by:"),
    boxLine(1, "The Marrowick BBS - A Tolvarin BBS - In Ostwyn, Pelmara"),
    boxLine(2, "US Robotics Courier HST 300/1200/2400/9600/19200 Baud"),
    boxLine(2, "24 Hours a Day - 500 Meg online - Backup Power Supply"),
    "\xC0" + Text(57, '\xC4') + "\xD9",
};

void runDriver(PlatformServices& platform, RunState& state) {
    const DosVersion version = platform.dosVersion();
    if (version.major < 2) return;
    if (version.major == 2 && version.minor < 10) {
        platform.printLine("");
        platform.printLine("Requires DOS 2.10 or later");
        return;
    }

    platform.clearScreen();
    for (const Text& line : openingText) platform.printLine(line);
    // The host's poll pauses briefly when no key waits, so this loop does
    // not keep a processor busy.
    while (platform.pollKey().empty()) {}

    discoverArchives(platform, state);
    if (state.archiveCount > 0) {
        platform.clearScreen();
        askOperationChoices(platform, state);
        keepOldFiles(platform, state);
        runBatch(platform, state);
        platform.clearScreen();
    }
    for (const Text& line : closingBanner) platform.printLine(line);
    if (state.archiveCount > 0) reportOutcome(platform, state);
}

int runKestra(PlatformServices& platform) {
    RunState state;
    try {
        runDriver(platform, state);
        platform.endRun();
        // A script can tell a batch in which some archive was left as it
        // was from one that did everything asked.
        return state.failures.empty() ? 0 : 1;
    } catch (const BreakRequested&) {
        return reportBreak(platform);
    } catch (const Interrupted& interrupt) {
        return stopRun(platform, state, interrupt);
    } catch (const Failure& failure) {
        return reportFailure(platform, failure);
    }
}

int runUnattended(PlatformServices& platform, const Answers& answers) {
    RunState state;
    try {
        runUnattendedDriver(platform, state, answers);
        platform.endRun();
        return state.failures.empty() ? 0 : 1;
    } catch (const Interrupted& interrupt) {
        return stopRun(platform, state, interrupt);
    } catch (const Failure& failure) {
        return reportFailure(platform, failure);
    }
}

} // namespace kestra
