// The batch's archives side by side: the run asks for one command after the other, as it always does, and
// the host has the commands of the next archives running already, each archive's own in order and with its
// own clock. What each printed is held until the run asks for it, so that the screen is the one a batch of
// one archive at a time shows.

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dos/cp437.h"
#include "dos/error_numbers.h"
#include "dos/posix_io.h"
#include "host/command.h"
#include "host/folder_disk.h"
#include "host/host_platform.h"
#include "host/terminal.h"

namespace kestra {
namespace {

// How long a wait for the commands may go without a look at the interrupt; a signal cuts it short anyway.
constexpr int interruptLookMilliseconds = 50;
constexpr int interruptedStatus = 128 + SIGINT;
// The most archives started ahead of the one the run works on: up to six descriptors each.
constexpr int maxAheadArchives = 96;

int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

} // namespace

int defaultJobs() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int processors = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    struct stat folder {};
    const int jobs = ::stat(".", &folder) == 0
                         ? defaultJobsForDisk("/sys", major(folder.st_dev), minor(folder.st_dev), processors)
                         : processors;
    return std::clamp(jobs, 1, maxSideCommands);
}

int HostPlatform::aheadInput() { return -1; }

bool HostPlatform::aheadHearsInterruptFromTool() const { return inputIsTerminal_; }

bool HostPlatform::aheadErrorsApart() const {
    // One file for both (a terminal, or 2>&1), the two streams keep their order in one capture.
    struct stat output {
    }, errors{};
    if (::fstat(options_.outputFd, &output) != 0 || ::fstat(STDERR_FILENO, &errors) != 0) return true;
    return output.st_dev != errors.st_dev || output.st_ino != errors.st_ino;
}

void HostPlatform::refuseLaterOffers() { aheadOffersRefused_ = true; }

void HostPlatform::doOfferAhead(const Text& date, const Text& time, const std::vector<Text>& commandLines) {
    // The batch has begun: a SIGTERM or SIGHUP from here on stops it as Ctrl-C does.
    stopOnEndingSignals();
    // The plan holds the batch's archives from its first on, each in its place, or none after a gap.
    if (aheadOffersRefused_) return;
    if (folderJobs_ == 0) folderJobs_ = options_.jobs > 0 ? options_.jobs : defaultJobs();
    // An interpreter of the user's own may share state between its runs that the tool cannot see.
    if (folderJobs_ <= 1 || comspecFrom(environment())) return;
    if (plan_.empty()) {
        // The same for every command of the plan: looked up once, not at each start.
        aheadProgram_ = bundledInterpreter(options_.argv0.c_str());
        aheadErrorsApart_ = aheadErrorsApart();
    }
    AheadArchive archive;
    archive.date = date;
    archive.time = time;
    for (const Text& line : commandLines) archive.commands.push_back({.line = line});
    plan_.push_back(std::move(archive));
}

void HostPlatform::startAheadCommand(std::size_t index) {
    AheadArchive& archive = plan_[index];
    AheadCommand& command = archive.commands[archive.started];
    int input = -1;
    try {
        const std::string& program = aheadProgram_;
        command.output = ::memfd_create("kestra-command-output", MFD_CLOEXEC);
        if (command.output < 0) throw Failure(errorNumberFromErrno(errno, false));
        if (aheadErrorsApart_) {
            command.errors = ::memfd_create("kestra-command-errors", MFD_CLOEXEC);
            if (command.errors < 0) throw Failure(errorNumberFromErrno(errno, false));
        }
        input = aheadInput();
        command.pid = startSideCommand(program, cp437ToUtf8(command.line, false), archive.environment,
                                       input >= 0 ? input : options_.inputFd, command.output,
                                       command.errors >= 0 ? command.errors : command.output, command.startReport);
    } catch (const Failure&) {
        // Said at the archive it belongs to: nothing more starts ahead, and when the run comes to this
        // command it runs as asked and fails there, after the screens of the archives before it.
        for (int* fd : {&input, &command.output, &command.errors})
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        aheadRefused_ = true;
        return;
    }
    if (input >= 0) ::close(input);
    command.started = true;
    ++archive.started;
    // The environment of an archive is wanted until its last command has started: a long batch keeps none.
    if (archive.started == archive.commands.size()) std::vector<std::string>().swap(archive.environment);
    ++aheadRunning_;
    command.pidFd = openPidFd(command.pid);
}

void HostPlatform::startAhead() {
    // Each archive done ahead holds what it printed, in open files, until the run comes to it: the lead
    // is long enough that one slow archive seldom holds up the others, short enough for the descriptors.
    const std::size_t lead = static_cast<std::size_t>(std::min(folderJobs_ * 4, maxAheadArchives));
    while (!aheadRefused_ && !aheadInterrupted_ && aheadNext_ < plan_.size() && aheadNext_ < aheadCursor_ + lead &&
           aheadRunning_ < folderJobs_) {
        AheadArchive& archive = plan_[aheadNext_];
        // Checked as the run checks them when it comes to this archive: one it will refuse, and every one
        // after it, is never touched.
        const auto date = parseDosDate(archive.date);
        const auto time = parseDosTime(archive.time);
        const auto offset = date && time ? clock_.offsetFor(*date, *time) : std::nullopt;
        const bool linesFit = std::all_of(archive.commands.begin(), archive.commands.end(),
                                          [](const AheadCommand& c) { return c.line.size() <= maxCommandLineLength; });
        if (!offset || !linesFit) {
            aheadRefused_ = true;
            return;
        }
        archive.environment = childEnvironment(environment(), *offset, runListingDescriptor());
        const std::size_t index = aheadNext_++;
        if (!archive.commands.empty()) startAheadCommand(index);
    }
}

void HostPlatform::noteAheadStart(AheadCommand& command) {
    if (!sideCommandStartFailure(aheadProgram_, command.startReport)) return;
    // Nothing of it ran. Nothing more starts either: the run comes to it and it fails there.
    command.startFailed = true;
    aheadRefused_ = true;
}

void HostPlatform::noteAheadInterrupt(bool tellCommands) {
    if (aheadInterrupted_) return;
    aheadInterrupted_ = true;
    if (!tellCommands || !aheadHearsInterruptFromTool()) return;
    for (std::size_t a = aheadCursor_; a < aheadNext_; ++a)
        for (AheadCommand& command : plan_[a].commands)
            if (command.started && !command.ended) ::kill(command.pid, SIGINT);
}

void HostPlatform::awaitAhead() {
    std::vector<pollfd> waits;
    std::vector<std::pair<std::size_t, std::size_t>> running;
    // Only the archives between the run's and the next to start can have a command running.
    for (std::size_t a = aheadCursor_; a < aheadNext_; ++a)
        for (std::size_t c = 0; c < plan_[a].commands.size(); ++c) {
            const AheadCommand& command = plan_[a].commands[c];
            if (!command.started || command.ended) continue;
            waits.push_back({command.pidFd, POLLIN, 0});
            running.emplace_back(a, c);
        }
    const bool watchKeys = aheadHearsInterruptFromTool() && !aheadInterrupted_;
    if (watchKeys) waits.push_back({options_.inputFd, POLLIN, 0});
    ::poll(waits.data(), waits.size(), interruptLookMilliseconds);
    if (!aheadInterrupted_ && interruptTyped()) noteAheadInterrupt();
    for (std::size_t i = 0; i < running.size(); ++i) {
        AheadCommand& command = plan_[running[i].first].commands[running[i].second];
        // Without a process descriptor (an old kernel), the end is looked for without waiting.
        if (command.pidFd >= 0 ? waits[i].revents == 0 : [&] {
                siginfo_t ended{};
                return ::waitid(P_PID, static_cast<id_t>(command.pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                       ended.si_pid == 0;
            }())
            continue;
        command.status = exitStatusOf(reapSideCommand(command.pid));
        command.ended = true;
        command.endedAfterInterrupt = aheadInterrupted_;
        noteAheadStart(command);
        if (command.pidFd >= 0) ::close(command.pidFd);
        command.pidFd = -1;
        --aheadRunning_;
        aheadEndedSinceFlush_ = true;
        AheadArchive& archive = plan_[running[i].first];
        // An archive's commands go in order: none starts after one whose interpreter could not start, nor in
        // an archive the run asked other commands of.
        if (!aheadInterrupted_ && !command.startFailed && !archive.askedOtherwise &&
            archive.started < archive.commands.size())
            startAheadCommand(running[i].first);
    }
}

std::optional<HostPlatform::AheadResult> HostPlatform::takeAhead(const Text& commandLine) {
    archiveFlushedAhead_ = false;
    if (plan_.empty()) return std::nullopt;
    while (aheadCursor_ < plan_.size() && plan_[aheadCursor_].taken == plan_[aheadCursor_].commands.size())
        ++aheadCursor_;
    if (aheadCursor_ == plan_.size()) {
        // Asked for more than the plan holds: every archive of it is done, the rest runs as asked.
        abandonAhead();
        return std::nullopt;
    }
    const std::size_t index = aheadCursor_;
    const std::size_t number = plan_[index].taken++;
    if (plan_[index].commands[number].line != commandLine) {
        // Not the command the plan holds here: the run's own runs as asked, once the plan's is over (the two
        // never work on one archive at once), and nothing more starts ahead. What ran ahead for the later
        // archives still answers the run when it comes to them: nothing is run a second time.
        plan_[index].askedOtherwise = true;
        aheadRefused_ = true;
        while (plan_[index].commands[number].started && !plan_[index].commands[number].ended) awaitAhead();
        if (aheadInterrupted_) {
            settleAhead();
            throw Interrupted(-1);
        }
        return std::nullopt;
    }
    // Typed while the tool itself worked, Ctrl-C stops the batch as soon as it is seen.
    if (!aheadInterrupted_ && interruptTyped()) noteAheadInterrupt();
    startAhead();
    for (;;) {
        const AheadCommand& command = plan_[index].commands[number];
        if (command.ended || (!command.started && aheadRunning_ == 0)) break;
        awaitAhead();
        startAhead();
    }
    AheadCommand& command = plan_[index].commands[number];
    if (!command.ended || command.startFailed) {
        if (aheadInterrupted_) {
            settleAhead();
            throw stopRequest(-1);
        }
        // Never started (its start failed, or one before it in the plan was refused), or its interpreter
        // could not start: it runs as the run asks, and fails there if it fails, as it would one at a time.
        // Every later archive keeps what it ran ahead; the commands of this one that follow run as asked too.
        return std::nullopt;
    }
    AheadResult result;
    result.status = command.status;
    result.output = readFromStart(command.output);
    result.errors = readFromStart(command.errors);
    // Ended by the interrupt, or by the ending signal passed on to it.
    const int ending = terminal::endingSignal();
    result.interrupted = command.endedAfterInterrupt &&
                         (command.status == interruptedStatus || (ending != 0 && command.status == 128 + ending));
    for (int* fd : {&command.output, &command.errors})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    // The renames of what ended are on the disk before the screen says they were done.
    if (aheadEndedSinceFlush_) {
        aheadEndedSinceFlush_ = false;
        flushFolderIfCommandRan();
    }
    archiveFlushedAhead_ = true;
    if (result.interrupted) settleAhead();
    return result;
}

void HostPlatform::settleAhead() noexcept {
    for (std::size_t a = aheadCursor_; a < aheadNext_; ++a)
        for (AheadCommand& command : plan_[a].commands) {
            if (!command.started || command.ended) continue;
            // Each heard the interrupt as the run's own command did: it ends soon, done or abandoned.
            command.status = exitStatusOf(reapSideCommand(command.pid));
            command.ended = true;
            noteAheadStart(command);
            aheadEndedSinceFlush_ = true;
            if (command.pidFd >= 0) ::close(command.pidFd);
            command.pidFd = -1;
        }
    aheadRunning_ = 0;
    aheadSettled_ = true;
    ranAheadNext_ = aheadCursor_ + 1;
    // What ended here is flushed when the run has counted it, before it says so.
    archiveFlushedAhead_ = false;
}

std::vector<int> HostPlatform::doTakeRanAhead(const std::vector<Text>& commandLines) {
    // Stopped at a command the run ran itself: the plan's later archives may have commands under way still.
    if (!aheadSettled_ && !plan_.empty()) {
        noteAheadInterrupt();
        settleAhead();
    }
    std::vector<int> statuses;
    if (aheadSettled_ && ranAheadNext_ < aheadNext_) {
        const AheadArchive& archive = plan_[ranAheadNext_++];
        for (std::size_t c = 0; c < archive.commands.size() && c < commandLines.size(); ++c) {
            const AheadCommand& command = archive.commands[c];
            if (!command.ended || command.startFailed || command.line != commandLines[c]) break;
            statuses.push_back(command.status);
        }
    }
    // Archives start in order: nothing of any later one ran either.
    if (statuses.empty()) abandonAhead();
    return statuses;
}

void HostPlatform::abandonAhead() noexcept {
    for (AheadArchive& archive : plan_)
        for (AheadCommand& command : archive.commands) {
            if (command.started && !command.ended) {
                static_cast<void>(reapSideCommand(command.pid));
                command.ended = true;
            }
            for (int* fd : {&command.pidFd, &command.output, &command.errors, &command.startReport})
                if (*fd >= 0) {
                    ::close(*fd);
                    *fd = -1;
                }
        }
    plan_.clear();
    aheadNext_ = 0;
    aheadCursor_ = 0;
    aheadRunning_ = 0;
    aheadRefused_ = false;
    aheadOffersRefused_ = false;
    aheadInterrupted_ = false;
    aheadSettled_ = false;
    ranAheadNext_ = 0;
    if (aheadEndedSinceFlush_) {
        aheadEndedSinceFlush_ = false;
        flushFolderIfCommandRan();
    }
}

} // namespace kestra
