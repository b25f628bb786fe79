// The run's commands: run in line with the keyboard and the screen their own, or taken from the batch's
// plan as its runner ran them ahead.

#include "host/host_platform.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "dos/cp437.h"
#include "dos/error_numbers.h"
#include "dos/posix_io.h"
#include "dos/printable.h"
#include "host/command.h"
#include "host/command_terminal.h"
#include "host/terminal.h"

namespace kestra {

std::string HostPlatform::interpreter() const {
    return comspecFrom(environment()).value_or(bundledInterpreter(options_.argv0.c_str()));
}

void HostPlatform::doOfferPlan(const ArchivePlan& archive) {
    // The batch has begun: a SIGTERM or SIGHUP from here on stops it as Ctrl-C does.
    stopOnEndingSignals();
    if (folderJobs_ == 0) {
        folderJobs_ = options_.jobs > 0 ? options_.jobs : defaultJobs();
        // An interpreter of the user's own may share state between its runs that the tool cannot see.
        if (!comspecFrom(environment())) {
            PlanSettings settings = planSettings_;
            settings.jobs = folderJobs_;
            settings.oneArchiverRun = true;
            // The same for every command of the plan: looked up once, not at each start.
            settings.program = bundledInterpreter(options_.argv0.c_str());
            settings.environment = environment();
            settings.listingFd = runListingDescriptor();
            settings.keyboardFd = options_.inputFd;
            planRunner_ =
                std::make_unique<PlanRunner>(std::move(settings), clock_, [this] { return interruptTyped(); });
        }
    }
    if (!planRunner_) return;
    // The commands run in the folder of the offer whatever the current folder is when each starts.
    const HeldFolder* held = currentFolder_ ? heldFolder(*currentFolder_) : nullptr;
    int folder = held != nullptr ? held->fd : -1;
    if (folder < 0) {
        if (planFolderFd_ < 0) planFolderFd_ = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (planFolderFd_ < 0) throw Failure(errorNumberFromErrno(errno, false));
        folder = planFolderFd_;
    }
    planRunner_->offer(archive, folder, runListingDescriptor());
}

void HostPlatform::endPlanRunner() noexcept {
    planRunner_.reset();
    if (planFolderFd_ >= 0) ::close(planFolderFd_);
    planFolderFd_ = -1;
}

int HostPlatform::doRunPlannedCommand(PlanPosition position, const Text& commandLine) {
    archiveFlushedAhead_ = false;
    if (planRunner_) {
        const PlanRunner::Taken taken = planRunner_->take(position);
        if (taken.answer == PlanRunner::Answer::stopped) throw stopRequest(Interrupted::noCommandRan);
        if (taken.answer == PlanRunner::Answer::ran) {
            // Its renames were flushed before its screen; after an interrupt, what ended is flushed when the
            // run has counted it.
            archiveFlushedAhead_ = !taken.ran.interrupted;
            return showRanAhead(taken.ran);
        }
    }
    return runInLine(commandLine, true);
}

int HostPlatform::doRunCommandLine(const Text& commandLine, bool interruptible) {
    if (interruptible) archiveFlushedAhead_ = false;
    // A command the plan does not hold never runs at once with one of it.
    if (interruptible && planRunner_) planRunner_->finishUnderWay();
    return runInLine(commandLine, interruptible);
}

std::vector<std::vector<int>> HostPlatform::doEndedAhead(std::size_t firstArchive) {
    // What ended here is flushed when the run has counted it, before it says so.
    archiveFlushedAhead_ = false;
    if (!planRunner_) return {};
    std::vector<std::vector<int>> ended = planRunner_->endedFrom(firstArchive);
    endPlanRunner();
    return ended;
}

int HostPlatform::showRanAhead(const PlanRunner::Ran& ran) {
    // What the command printed goes to the screen now, as if it printed it now.
    screen_.prepareForChild();
    flushScreen();
    if (inputIsTerminal_) {
        // The terminal treats the bytes as it treats a child's: in the child's mode, where Ctrl-C is a
        // signal to every command still running ahead, and one the tool notes.
        {
            CommandHasTerminal lent(true, true);
            static_cast<void>(writeAll(options_.outputFd, ran.output));
            if (!ran.errors.empty()) static_cast<void>(writeAll(STDERR_FILENO, ran.errors));
        }
        if (interruptNoted() && planRunner_) planRunner_->noteInterrupt();
    } else {
        static_cast<void>(writeAll(options_.outputFd, ran.output));
        if (!ran.errors.empty()) static_cast<void>(writeAll(STDERR_FILENO, ran.errors));
    }
    resyncAfterCommand();
    if (ran.interrupted) throw stopRequest(ran.status);
    return ran.status;
}

int HostPlatform::runInLine(const Text& commandLine, bool interruptible) {
    // Typed while the tool itself worked between two commands, Ctrl-C waits
    // in the terminal's input: it stops the batch before the next command.
    if (interruptible && interruptTyped()) throw stopRequest(Interrupted::noCommandRan);
    const std::string program = interpreter();
    const std::vector<std::string> childEnv = childEnvironment(environment(), clock_.offset(), runListingDescriptor());
    screen_.prepareForChild();
    flushScreen();
    int waitStatus = 0;
    try {
        // Ctrl-C at the terminal is for the child now: it ends the child, and when the command may be
        // interrupted, the tool notes it and stops once the child has ended.
        CommandHasTerminal lent(inputIsTerminal_, interruptible);
        waitStatus =
            runInterpreter(program, cp437ToUtf8(commandLine, false), childEnv, options_.inputFd, options_.outputFd);
    } catch (...) {
        resyncAfterCommand();
        throw;
    }
    resyncAfterCommand();
    const int status = exitStatusOf(waitStatus);
    if (interruptible && (interruptNoted() || terminal::endingSignal() != 0)) throw stopRequest(status);
    if (!interruptible && status != 0) failIfFolderNotWritable(status);
    return status;
}

void HostPlatform::resyncAfterCommand() {
    if (!screen_.ansi() || !screen_.setUp()) return;
    std::optional<std::pair<int, int>> cursor;
    if (inputIsTerminal_ && isatty(options_.outputFd) == 1) cursor = queryTerminalCursor();
    screen_.resync(cursor);
    flushScreen();
}

void HostPlatform::failIfFolderNotWritable(int status) {
    // A command the run cannot go on without most often fails for want of
    // a folder the files of the run may be made in: said as the host would.
    if (::faccessat(AT_FDCWD, ".", W_OK, AT_EACCESS) == 0) return;
    const int error = errno;
    std::string folder = ".";
    if (char* here = ::getcwd(nullptr, 0)) {
        folder = here;
        ::free(here);
    }
    throw Failure(commandErrorNumber(status),
                  "can't write in the folder " + printableHost(folder) + ": " + std::strerror(error));
}

// The commands leave the flush of the folder they rename in to the tool,
// which flushes it once for all the edits of an archive.
void HostPlatform::doFlushFolder() {
    // An archive done ahead had its renames flushed before its screen was shown; the commands still
    // running ahead are flushed in their turn.
    if (archiveFlushedAhead_) {
        archiveFlushedAhead_ = false;
        return;
    }
    flushFolderIfCommandRan();
}

} // namespace kestra
