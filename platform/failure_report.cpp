#include "platform/failure_report.h"

#include <string_view>

#include "dos/cp437.h"
#include "dos/printable.h"
#include "platform/platform_services.h"

namespace kestra {
namespace {

struct NumberedMessage {
    int errorNumber;
    const char* message;
};

constexpr NumberedMessage messages[] = {
    {illegalFunctionCall, "Illegal function call"},
    {outOfMemory, "Out of memory"},
    {fileNotFound, "File not found"},
    {deviceIoError, "Device I/O error"},
    {diskFull, "Disk full"},
    {inputPastEndOfFile, "Input past end of file"},
    {tooManyFiles, "Too many files"},
    {permissionDenied, "Permission denied"},
    {diskNotReady, "Disk not ready"},
    {diskMediaError, "Disk-media error"},
    {pathFileAccessError, "Path/File access error"},
    {pathNotFound, "Path not found"},
};

} // namespace

std::string errorMessage(int errorNumber) {
    for (const auto& entry : messages)
        if (entry.errorNumber == errorNumber) return entry.message;
    return "Unprintable error";
}

bool hasErrorMessage(int errorNumber) {
    for (const auto& entry : messages)
        if (entry.errorNumber == errorNumber) return true;
    return false;
}

std::string failedCommandDetail(const Text& commandLine, int exitStatus) {
    return "the command '" + printableHost(cp437ToUtf8(commandLine)) + "' ended with status " +
           std::to_string(exitStatus);
}

int commandErrorNumber(int exitStatus) {
    if (exitStatus == 0) return 0;
    // A POSIX interpreter's word for a program it could not start, as
    // when the interpreter itself cannot start.
    if (exitStatus == 126 || exitStatus == 127) return illegalFunctionCall;
    if (hasErrorMessage(exitStatus)) return exitStatus;
    // Any other status, or an end by a signal, names no error of its own.
    return deviceIoError;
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
            while (!platform.pollKey().empty()) {}
            while (platform.pollKey().empty()) {}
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
    // The report says what DOS would; this line says it as the host does.
    if (!failure.detail().empty()) platform.tellUser(std::string("kestra: ") + failure.detail());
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
