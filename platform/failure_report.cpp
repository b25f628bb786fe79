#include "platform/failure_report.h"

#include <string_view>

namespace kestra {

std::string errorMessage(int errorNumber) {
    switch (errorNumber) {
    case illegalFunctionCall: return "Illegal function call";
    case outOfMemory: return "Out of memory";
    case fileNotFound: return "File not found";
    case deviceIoError: return "Device I/O error";
    case diskFull: return "Disk full";
    case inputPastEndOfFile: return "Input past end of file";
    case tooManyFiles: return "Too many files";
    case permissionDenied: return "Permission denied";
    case diskNotReady: return "Disk not ready";
    case diskMediaError: return "Disk-media error";
    case pathFileAccessError: return "Path/File access error";
    case pathNotFound: return "Path not found";
    default: return "Unprintable error";
    }
}

namespace {

// Every report ends alike: on a console the user gets to read it before
// the prompt of the system comes back.
void finishReport(PlatformServices& platform) {
    platform.closeAllFiles();
    try {
        if (platform.consoleIsInteractive()) {
            platform.printLine("");
            platform.print("Hit any key to return to system", false);
            platform.pauseBriefly();
            while (!platform.pollKey().empty()) {
            }
            while (platform.pollKey().empty()) {
            }
            platform.printLine("");
        }
    } catch (const std::exception&) {
        // The report has been printed; a console that fails now must not
        // keep the terminal from being restored.
    }
    platform.restoreConsole();
}

} // namespace

int reportFailure(PlatformServices& platform, const Failure& failure) {
    std::string module = moduleName;
    module.resize(8, ' ');
    platform.printLine("");
    platform.printLine(errorMessage(failure.errorNumber()) + " in module " + module + " at address " +
                       formatPlace(failure.place()));
    finishReport(platform);
    // A script can tell a failed run from a finished one by the status.
    return failure.errorNumber();
}

int reportBreak(PlatformServices& platform) {
    // Right after the typed text, however near the end of its row it stands.
    platform.printRunOn("*Break*");
    finishReport(platform);
    return 130;
}

} // namespace kestra
