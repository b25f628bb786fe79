#include "host/log_platform.h"

#include <cerrno>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "dos/cp437.h"
#include "dos/posix_io.h"
#include "dos/printable.h"
#include "host/command.h"
#include "host/command_terminal.h"
#include "host/terminal.h"

namespace kestra {
namespace {

// "1,204": a count as people read it.
std::string grouped(int number) {
    const std::string digits = std::to_string(number);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The commands of a plan each read their own descriptor of the comment; Ctrl-C at a terminal reaches every
// command itself, and a signal sent to the tool alone lets them end; their standard error goes into the log
// with their output, in the order they wrote it.
PlanSettings logPlanSettings(int commentFd) {
    PlanSettings settings;
    settings.commentFd = commentFd;
    settings.interruptFromTool = false;
    settings.errorsApart = false;
    return settings;
}

} // namespace

LogPlatform::LogPlatform(HostOptions options, int commentFd)
    : HostPlatform(std::move(options), logPlanSettings(commentFd)),
      commentFd_(commentFd),
      terminal_(::isatty(this->options().outputFd) == 1) {
    // Ctrl-C does not end the process: the run stops as a batch stops, with
    // what was done said. A Ctrl-C ignored from the start stays ignored.
    noteInterruptsFromNow();
    // So do SIGTERM and SIGHUP, then the process ends by the signal.
    stopOnEndingSignals();
}

LogPlatform::~LogPlatform() { clearProgress(); }

void LogPlatform::restoreConsole() {
    writeHeld();
    clearProgress();
    HostPlatform::restoreConsole();
}

void LogPlatform::write(const std::string& bytes) {
    clearProgress();
    // Output a closed pipe cannot take is dropped, as on the screen.
    static_cast<void>(writeAll(options().outputFd, bytes));
}

void LogPlatform::clearProgress() {
    if (!progressShown_) return;
    progressShown_ = false;
    static_cast<void>(writeAll(options().outputFd, "\r\x1b[K"));
}

void LogPlatform::endLine() {
    write("\n");
    // An archiver's lines stand under a line of their own archive: lines of the others go by first, as when
    // the batch stops and the archives under way are told before the one it stopped at.
    const bool namesHeld = lineNamesHeld_;
    lineNamesHeld_ = false;
    if (heldFor_.empty() || namesHeld) writeHeld();
}

void LogPlatform::writeHeld() {
    if (held_.empty()) return;
    std::string lines;
    std::size_t at = 0;
    while (at < held_.size()) {
        std::size_t end = held_.find('\n', at);
        std::string line = held_.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? held_.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines += "  " + line + "\n";
    }
    held_.clear();
    heldFor_.clear();
    write(lines);
}

void LogPlatform::doPrint(const Text& text, bool endLine) {
    write(cp437ToUtf8(text, false));
    if (endLine) this->endLine();
}

void LogPlatform::doPrintRunOn(const Text& text) { write(cp437ToUtf8(text, false)); }

Text LogPlatform::doInputLine(const Text&) {
    // No question is asked in an unattended run; none can be answered.
    throw Failure(inputPastEndOfFile);
}

int LogPlatform::showRanAhead(const PlanRunner::Ran& ran) {
    held_ += ran.output;
    heldFor_ = progressName_;
    if (ran.interrupted) throw stopRequest(ran.status);
    return ran.status;
}

int LogPlatform::runInLine(const Text& commandLine, bool interruptible) {
    if (interruptible && interruptTyped()) throw stopRequest(Interrupted::noCommandRan);
    const std::string program = interpreter();
    std::vector<std::string> childEnv = childEnvironment(environment(), clock().offset(), runListingDescriptor());
    const int output = ::memfd_create("kestra-command-output", MFD_CLOEXEC);
    if (output < 0) throw Failure(errorNumberFromErrno(errno, false));
    int input = options().inputFd;
    if (commentFd_ >= 0) {
        input = commentFd_;
        ::lseek(commentFd_, 0, SEEK_SET);
    }
    int waitStatus = 0;
    try {
        // The listing is no archiver's work: Ctrl-C during it is the tool's
        // alone, and the run stops at its next step.
        waitStatus =
            runInterpreter(program, cp437ToUtf8(commandLine, false), childEnv, input, output, output, !interruptible);
    } catch (...) {
        ::close(output);
        throw;
    }
    const std::string said = readFromStart(output);
    ::close(output);
    const int status = exitStatusOf(waitStatus);
    // An archiver's lines wait for the line that tells what it did, and a failed listing's for the line
    // that names its folder, at its turn: the folder may be listed ahead of it.
    if (interruptible) {
        held_ += said;
        heldFor_ = progressName_;
    } else if (status == 0 || !currentFolder()) {
        held_ += said;
        if (status == 0) writeHeld();
    } else {
        listingsSaid_[*currentFolder()] += said;
    }
    if (interruptible && interruptTyped()) throw stopRequest(status);
    return status;
}

void LogPlatform::doResumeFolder(std::size_t entered) {
    HostPlatform::doResumeFolder(entered);
    if (auto said = listingsSaid_.find(entered); said != listingsSaid_.end()) {
        held_ += said->second;
        heldFor_.clear();
        listingsSaid_.erase(said);
    }
}

bool LogPlatform::interruptTyped() { return interruptNoted() || terminal::endingSignal() != 0; }

std::string LogPlatform::shownName(const Text& dosName) {
    if (auto shown = shownNames_.find(dosName); shown != shownNames_.end()) return shown->second;
    const auto slash = dosName.rfind('/');
    const Text folder = slash == Text::npos ? Text() : dosName.substr(0, slash + 1);
    const Text name = slash == Text::npos ? dosName : dosName.substr(slash + 1);
    std::optional<std::string> host = name.empty() ? std::nullopt : listedHostName(name);
    std::string shown = printableHost(folder) + (host ? printableHost(*host) : cp437ToUtf8(name, true));
    shownNames_.emplace(dosName, shown);
    return shown;
}

void LogPlatform::doPrintListedName(const Text& dosName) {
    if (!heldFor_.empty() && dosName == heldFor_) lineNamesHeld_ = true;
    write(shownName(dosName));
}

void LogPlatform::doPrintHostText(const std::string& text) { write(printableHost(text)); }

void LogPlatform::doShowProgress(int number, int total, const Text& dosName) {
    progressName_ = dosName;
    // A file or a pipe gets no progress: its lines say it all.
    if (!terminal_) return;
    std::string line = grouped(number) + " of " + grouped(total) + "  " + shownName(dosName);
    // One row, or the carriage return would not go back to its start.
    winsize size{};
    if (::ioctl(options().outputFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
        std::size_t columns = 0, at = 0;
        while (at < line.size() && columns < static_cast<std::size_t>(size.ws_col - 1)) {
            ++at;
            while (at < line.size() && (static_cast<unsigned char>(line[at]) & 0xC0) == 0x80) ++at;
            ++columns;
        }
        line.resize(at);
    }
    write(line);
    progressShown_ = true;
}

} // namespace kestra
