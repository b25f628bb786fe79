#include "host/host_platform.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "dos/cp437.h"
#include "dos/posix_io.h"
#include "dos/printable.h"
#include "dos/run_listing.h"
#include "host/command.h"
#include "host/terminal.h"

extern char** environ;

namespace kestra {
namespace {

// How long a terminal may take to report its cursor.
constexpr int cursorReportWaitMilliseconds = 500;
// The report's pause before it throws typed keys away: long enough for
// keys typed before its prompt showed to arrive, short enough that a key
// pressed on seeing the prompt is not among them.
constexpr long typedAheadPauseMilliseconds = 30;

// The screen cannot fail on DOS; output a vanished terminal or a closed
// pipe cannot take is dropped.
void writeScreen(int fd, std::string_view bytes) { static_cast<void>(writeAll(fd, bytes)); }

// Finds a cursor position report (ESC [ row ; column R) in bytes and takes
// it out; keys typed around it stay.
std::optional<std::pair<int, int>> takeCursorReport(std::string& bytes) {
    for (std::size_t start = bytes.find('\x1b'); start != std::string::npos; start = bytes.find('\x1b', start + 1)) {
        std::size_t i = start + 1;
        if (i >= bytes.size() || bytes[i] != '[') continue;
        int values[2] = {0, 0};
        int index = 0;
        bool digits = false;
        for (++i; i < bytes.size(); ++i) {
            char c = bytes[i];
            if (c >= '0' && c <= '9') {
                if (values[index] < 10000) values[index] = values[index] * 10 + (c - '0');
                digits = true;
            } else if (c == ';' && index == 0 && digits) {
                index = 1;
                digits = false;
            } else {
                break;
            }
        }
        if (i < bytes.size() && bytes[i] == 'R' && index == 1 && digits) {
            bytes.erase(start, i + 1 - start);
            return std::make_pair(values[0], values[1]);
        }
    }
    return std::nullopt;
}

// A signal that ends the tool: the running command first, then the flush
// of the folder that the commands left to the tool.
void finishCommandsOnSignal(int signalNumber) noexcept {
    endRunningCommand(signalNumber);
    flushFolderIfCommandRan();
}

// Whether standard output and standard error are different files; where they are one (a terminal, or 2>&1),
// the two streams keep their order in one capture.
bool outputAndErrorsApart(int outputFd) {
    struct stat output {
    }, errors{};
    if (::fstat(outputFd, &output) != 0 || ::fstat(STDERR_FILENO, &errors) != 0) return true;
    return output.st_dev != errors.st_dev || output.st_ino != errors.st_ino;
}

} // namespace

HostPlatform::HostPlatform(HostOptions options) : HostPlatform(std::move(options), std::nullopt) {}

HostPlatform::HostPlatform(HostOptions options, std::optional<PlanSettings> planSettings)
    : options_(std::move(options)),
      inputIsTerminal_(options_.rawKeyboard && terminal::enterRawMode(options_.inputFd)),
      quitByte_(terminal::quitByte()),
      interruptByte_(terminal::interruptByte()),
      suspendByte_(terminal::suspendByte()),
      screen_(isatty(options_.outputFd) == 1),
      clock_(options_.now) {
    if (options_.installSignalHandlers) terminal::installSignalHandlers(&finishCommandsOnSignal);
    if (planSettings) {
        planSettings_ = std::move(*planSettings);
    } else {
        // Commands run ahead hear the user's interrupt from the tool where the terminal is the tool's, in raw mode.
        planSettings_.interruptFromTool = inputIsTerminal_;
        planSettings_.errorsApart = outputAndErrorsApart(options_.outputFd);
    }
}

HostPlatform::~HostPlatform() {
    files_.closeAll();
    flushFolderIfCommandRan();
    leaveAllFolders();
    if (startFolderFd_ >= 0) ::close(startFolderFd_);
    flushScreen();
    terminal::restore();
}

char** HostPlatform::environment() const { return options_.environment != nullptr ? options_.environment : environ; }

void HostPlatform::flushScreen() {
    std::string bytes = screen_.takeOutput();
    if (bytes.empty()) return;
    // The restore must know about the set-up before the set-up is on the
    // terminal, or a signal in between would leave it behind.
    if (screen_.setUp() && screen_.ansi() && !screenSetUpNoted_) {
        terminal::noteScreenSetUp(options_.outputFd);
        screenSetUpNoted_ = true;
    }
    writeScreen(options_.outputFd, bytes);
}

bool HostPlatform::consoleIsInteractive() { return isatty(options_.inputFd) == 1 && isatty(options_.outputFd) == 1; }

void HostPlatform::closeAllFiles() {
    files_.closeAll();
    for (HeldFolder& held : heldFolders_)
        if (held.files) held.files->closeAll();
    // The reports' way out: the edits done so far are put on the disk too.
    flushFolderIfCommandRan();
}

void HostPlatform::pauseBriefly() {
    flushScreen();
    timespec pause{0, typedAheadPauseMilliseconds * 1'000'000};
    while (nanosleep(&pause, &pause) < 0 && errno == EINTR) {}
}

void HostPlatform::restoreConsole() {
    flushScreen();
    terminal::restore();
}

void HostPlatform::stopOnEndingSignals() {
    if (options_.installSignalHandlers) terminal::deferEndingSignals(&passOnEndingSignal);
}

Interrupted HostPlatform::stopRequest(int commandStatus) const {
    switch (terminal::endingSignal()) {
    case SIGTERM: return Interrupted(commandStatus, "SIGTERM", 128 + SIGTERM);
    case SIGHUP: return Interrupted(commandStatus, "SIGHUP", 128 + SIGHUP);
    default: return Interrupted(commandStatus);
    }
}

void HostPlatform::doClearScreen() {
    screen_.clear();
    flushScreen();
}

void HostPlatform::doPrint(const Text& text, bool endLine) {
    screen_.print(text, endLine);
    flushScreen();
}

void HostPlatform::doPrintRunOn(const Text& text) {
    screen_.printRunOn(text);
    flushScreen();
}

HostFiles& HostPlatform::files() {
    HeldFolder* held = currentFolder_ ? heldFolder(*currentFolder_) : nullptr;
    return held != nullptr && held->files ? *held->files : files_;
}

void HostPlatform::doOpenFile(const Text& name, int channel, FileMode mode) { files().open(name, channel, mode); }

bool HostPlatform::doAtEnd(int channel) { return files().atEnd(channel); }

Text HostPlatform::doReadChannelLine(int channel) { return files().readLine(channel); }

void HostPlatform::doWriteChannelLine(int channel, const Text& text) { files().writeLine(channel, text); }

void HostPlatform::doCloseChannel(int channel) { files().close(channel); }

void HostPlatform::doDeleteFile(const Text& name) { files().remove(name); }
std::optional<std::pair<int, int>> HostPlatform::queryTerminalCursor() {
    // A terminal that did not answer once will not answer later either;
    // it is not made to cost every command a wait.
    if (!terminalReportsCursor_) return std::nullopt;
    writeScreen(options_.outputFd, "\x1b[6n");
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (auto report = takeCursorReport(pending_)) return report;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        if (elapsed >= cursorReportWaitMilliseconds ||
            readTerminal(static_cast<int>(cursorReportWaitMilliseconds - elapsed)) == ReadResult::ended) {
            terminalReportsCursor_ = false;
            return std::nullopt;
        }
    }
}

void HostPlatform::tellUser(const std::string& line) { static_cast<void>(writeAll(STDERR_FILENO, line + "\n")); }

Text HostPlatform::doReadDate() { return clock_.readDate(); }

Text HostPlatform::doReadTime() { return clock_.readTime(); }

void HostPlatform::doSetDate(const DosDate& date) { clock_.setDate(date); }

void HostPlatform::doSetTime(const DosTime& time) { clock_.setTime(time); }

DosVersion HostPlatform::doDosVersion() { return {6, 22}; }

std::optional<std::string> HostPlatform::listedHostName(const Text& dosName) const {
    if (listingFd_ < 0) return std::nullopt;
    std::optional<ListedFile> listed = RunListing::atDescriptor(listingFd_, runListingVariable).find(dosName);
    if (!listed) return std::nullopt;
    return listed->hostName;
}

void HostPlatform::doPrintListedName(const Text& dosName) {
    if (std::optional<std::string> host = listedHostName(dosName))
        screen_.printHostText(printableHost(*host));
    else
        screen_.print(dosName, false);
    flushScreen();
}

void HostPlatform::doPrintHostText(const std::string& text) {
    screen_.printHostText(printableHost(text));
    flushScreen();
}

void HostPlatform::doShowProgress(int number, int total, const Text& dosName) {
    // Only a terminal has a title; a file or a pipe gets none of this.
    if (!screen_.ansi()) return;
    flushScreen();
    std::string title = "kestra " + std::to_string(number) + " of " + std::to_string(total) + ": ";
    if (std::optional<std::string> host = listedHostName(dosName)) {
        // Made printable, so that no byte of a name can act on the terminal.
        title += printableHost(*host);
    } else {
        // As glyphs, for the same reason.
        for (char c : cp437ToUtf8(dosName, true))
            if (c != '\0') title += c;
    }
    terminal::showTitle(options_.outputFd, title);
}

void HostPlatform::doEndRun() {
    for (int channel = 1; channel <= HostFiles::channelCount; ++channel) files().close(channel);
    flushFolderIfCommandRan();
    leaveAllFolders();
    restoreConsole();
}

std::unique_ptr<PlatformServices> makeHostPlatform(const char* argv0, std::string startFolder, int jobs,
                                                   std::shared_ptr<KeptArchives> keptArchives) {
    HostOptions options;
    options.jobs = jobs;
    options.keptArchives = std::move(keptArchives);
    options.argv0 = argv0 != nullptr ? argv0 : "";
    options.startFolder = std::move(startFolder);
    options.installSignalHandlers = true;
    return std::make_unique<HostPlatform>(std::move(options));
}

} // namespace kestra
