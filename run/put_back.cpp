#include "run/phases.h"
#include "run/run_driver.h"

#include <string>

#include "dos/printable.h"
#include "platform/failure_report.h"

namespace kestra {
namespace {

// Why the put-back leaves an archive as the check found it, as a phrase (host text); empty for one to put
// back.
Text leftBecause(const RunState& state, const KeptArchiveCheck& check) {
    switch (check.found) {
    case KeptArchiveFound::batchFile:
    case KeptArchiveFound::oldFile: return "";
    case KeptArchiveFound::folderUnopened: return "its folder can't be opened: " + check.why;
    case KeptArchiveFound::folderReplaced: return "its folder is another folder since the batch";
    case KeptArchiveFound::folderHeld: return "another run is working in its folder";
    case KeptArchiveFound::keptFolderGone: return "its old file is gone from " + quotedHost(state.keptFolder);
    case KeptArchiveFound::oldFileGone:
        return "its old file in " + quotedHost(state.keptFolder) + " is gone or changed since the batch";
    case KeptArchiveFound::notNoted: return "the batch stopped before it noted its new archive";
    case KeptArchiveFound::removedDuringBatch: return "it was removed during the batch";
    case KeptArchiveFound::unexamined: return "can't be examined: " + check.why;
    case KeptArchiveFound::removedSince: return "removed since the batch";
    case KeptArchiveFound::replacedSince: return "replaced since the batch";
    case KeptArchiveFound::changedSince: return "changed since the batch";
    }
    return "";
}

// One line of host text.
void sayLine(PlatformServices& platform, const std::string& line) {
    platform.printHostText(line);
    platform.printLine("");
}

} // namespace

void readKeptArchives(PlatformServices& platform, RunState& state) { state.keptArchives = platform.keptArchives(); }

void putBackArchive(PlatformServices& platform, RunState& state, std::size_t index) {
    const KeptArchive& archive = state.keptArchives[index];
    const KeptArchiveCheck check = platform.checkKeptArchive(index);
    if (check.found == KeptArchiveFound::oldFile) {
        // The batch stopped before it had replaced this archive: there is nothing to put back, and a dry run
        // keeps its old file as it is.
        ++state.archivesUnchanged;
        if (!state.dryRun) platform.letGoKeptArchive(index);
        return;
    }
    Text why = leftBecause(state, check);
    if (why.empty() && state.dryRun) {
        sayLine(platform, archive.name + ": would be put back");
        ++state.archivesChanged;
        return;
    }
    if (why.empty()) why = platform.putBackKeptArchive(index);
    if (why.empty()) {
        sayLine(platform, archive.name + ": put back");
        ++state.archivesChanged;
        return;
    }
    sayLine(platform, archive.name + ": left as it is, " + why);
    state.failures.push_back({archive.name, why + "; its old file stays in " + quotedHost(archive.keptIn)});
}

void settlePutBack(PlatformServices& platform, RunState& state) {
    if (const std::string why = platform.settlePutBack(); !why.empty()) {
        // Nothing put back is undone by it: a put-back again finds those gone from the folder of kept files.
        platform.tellUser("kestra: " + why);
        state.keptManifestUnwritten = true;
    }
}

void stopPutBack(PlatformServices& platform, RunState& state, const Text& cause) {
    settlePutBack(platform, state);
    platform.printLine("Stopped by " + cause + " at archive " + std::to_string(state.archiveNumber) + " of " +
                       std::to_string(state.keptArchives.size()) + ": nothing more was put back.");
}

void reportPutBack(PlatformServices& platform, const RunState& state) {
    platform.printLine(countsLine(state, "put back"));
    for (const ArchiveFailure& failure : state.failures) sayLine(platform, failure.name + ": " + failure.reason);
}

void runPutBackDriver(PlatformServices& platform, RunState& state) {
    readKeptArchives(platform, state);
    for (std::size_t index = 0; index < state.keptArchives.size(); ++index) {
        state.archiveNumber = static_cast<std::int32_t>(index + 1);
        putBackArchive(platform, state, index);
    }
    settlePutBack(platform, state);
    reportPutBack(platform, state);
}

int runPutBack(PlatformServices& platform, const Text& keptFolder, bool dryRun) {
    RunState state;
    state.dryRun = dryRun;
    state.keptFolder = keptFolder;
    try {
        runPutBackDriver(platform, state);
        platform.endRun();
        return state.failures.empty() && !state.keptManifestUnwritten ? 0 : 1;
    } catch (const Interrupted& interrupt) {
        // Between two archives: what was put back stays put back, and the rest stays kept.
        try {
            stopPutBack(platform, state, interrupt.cause());
            reportPutBack(platform, state);
            platform.endRun();
        } catch (const Failure& failure) {
            return reportFailure(platform, failure);
        }
        return interrupt.exitStatus();
    } catch (const Failure& failure) {
        return reportFailure(platform, failure);
    }
}

} // namespace kestra
