#include "host/plan_runner.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <new>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dos/ascii.h"
#include "dos/command_line.h"
#include "dos/cp437.h"
#include "dos/error_numbers.h"
#include "dos/posix_io.h"
#include "dos/program_search.h"
#include "host/command.h"
#include "host/folder_disk.h"
#include "host/terminal.h"

namespace kestra {
namespace {

constexpr int interruptedStatus = 128 + SIGINT;
// The most archives started ahead of the one the run works on: up to six descriptors each.
constexpr int maxAheadArchives = 96;
// The most archiver runs the fork server keeps forked ahead, waiting for their archives.
constexpr int maxSpareRuns = 16;

int openPidFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void closeIfOpen(int& fd) noexcept {
    if (fd < 0) return;
    ::close(fd);
    fd = -1;
}

// The operation an archiver command line does, by its letter; empty for one that is none of the three.
std::string_view operationLetter(const std::string& word) {
    for (std::string_view letter : {"-d", "-a", "-z"})
        if (word == letter) return letter;
    return {};
}

// The command lines as the interpreter reads them, where each is an archiver run of one operation on the same
// archive, dry or not alike, with no redirection but the comment's input; empty otherwise.
std::vector<CommandLine> oneRunCommands(const std::vector<Text>& lines) {
    std::vector<CommandLine> commands;
    for (const Text& line : lines) {
        ParsedCommandLine parsed = parseCommandLine(cp437ToUtf8(line, false));
        const std::vector<std::string>& words = parsed.command.words;
        const std::size_t at = words.size() > 1 && words[1] == "-n" ? 2 : 1;
        if (!parsed.ok() || parsed.command.outputPath || words.size() < at + 2 ||
            !equalsIgnoringAsciiCase(words[0], "pkzip") || operationLetter(words[at]).empty() ||
            (parsed.command.inputPath && words[at] != "-z"))
            return {};
        if (!commands.empty()) {
            const std::vector<std::string>& first = commands.front().words;
            const std::size_t firstAt = first[1] == "-n" ? 2 : 1;
            if (at != firstAt || words[0] != first[0] || words[at + 1] != first[firstAt + 1]) return {};
        }
        commands.push_back(std::move(parsed.command));
    }
    return commands;
}

// An archiver run's file: what the run wrote from its start up to where it stopped writing. A file kept from an
// earlier run may hold more of that run's bytes after it.
std::string writtenPart(int fd) {
    std::string bytes;
    const off_t end = fd < 0 ? -1 : ::lseek(fd, 0, SEEK_CUR);
    if (end <= 0) return bytes;
    bytes.resize(static_cast<std::size_t>(end));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// A spare file larger than this is emptied before it is kept, so that one long report is not held all run.
constexpr off_t spareKeptBytes = 64 * 1024;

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

PlanRunner::PlanRunner(PlanSettings settings, const HostClock& clock, std::function<bool()> interruptTyped)
    : settings_(std::move(settings)),
      clock_(clock),
      interruptTyped_(std::move(interruptTyped)) {}

PlanRunner::~PlanRunner() {
    reapAll();
    letGoBefore(planEnd());
    for (int& fd : spareFiles_) closeIfOpen(fd);
    flushEndedFolders();
}

void PlanRunner::flushEndedFolders() noexcept {
    for (const int folder : foldersToFlush_) {
        if (folder >= 0)
            flushFolderAt(folder);
        else
            flushFolderIfCommandRan();
    }
    foldersToFlush_.clear();
}

int PlanRunner::ownInput() const {
    if (settings_.commentFd < 0) return -1;
    const int own = ::open(("/proc/self/fd/" + std::to_string(settings_.commentFd)).c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0) throw Failure(errorNumberFromErrno(errno, false));
    return own;
}

void PlanRunner::folderLeft(int folderFd) noexcept {
    const auto owed = std::find(foldersToFlush_.begin(), foldersToFlush_.end(), folderFd);
    if (owed == foldersToFlush_.end()) return;
    foldersToFlush_.erase(owed);
    flushFolderAt(folderFd);
}

void PlanRunner::offer(const ArchivePlan& planned, int folderFd, int listingFd) {
    if (offersRefused_) return;
    // Commands side by side each read the comment from its start, through a descriptor of their own: an
    // archive for which none can be opened, and every later one, runs as the run asks.
    if (settings_.commentFd >= 0) {
        try {
            ::close(ownInput());
        } catch (const Failure&) {
            offersRefused_ = true;
            return;
        }
    }
    Archive added;
    added.date = planned.date;
    added.time = planned.time;
    added.folderFd = folderFd;
    added.listingFd = listingFd >= 0 ? listingFd : settings_.listingFd;
    for (const Text& line : planned.commandLines) added.commands.push_back({.line = line});
    if (settings_.oneArchiverRun && !planned.commandLines.empty()) {
        added.oneRun = oneRunCommands(planned.commandLines);
        // Looked for here, in the archive's folder, as the interpreter would look for it there.
        if (!added.oneRun.empty()) added.archiver = archiverProgram(added.oneRun.front().words.front());
        if (added.archiver.empty()) added.oneRun.clear();
    }
    archives_.push_back(std::move(added));
}

std::string PlanRunner::archiverProgram(const std::string& name) {
    if (archiverFound_ && archiverFound_->first == name) return archiverFound_->second;
    // Where the interpreter would find it: its own folder, then PATH.
    const std::string& interpreter = settings_.program;
    const std::size_t slash = interpreter.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : interpreter.substr(0, slash + 1);
    SearchPlaces places{splitPathVariable(environmentValue(settings_.environment, "PATH")),
                        [folder] { return folder; }};
    // A relative place is searched from the folder the archive is in, and the folders of a tree differ.
    const auto absolute = [](const std::string& place) { return place.starts_with('/'); };
    const bool anyFolder = name.find('/') == std::string::npos && (folder.empty() || absolute(folder)) &&
                           std::all_of(places.pathFolders.begin(), places.pathFolders.end(), absolute);
    std::optional<FoundProgram> found = findProgram(name, places);
    if (!found) return {};
    ::close(found->fd);
    if (anyFolder) archiverFound_.emplace(name, found->path);
    return found->path;
}

void PlanRunner::startOneRun(std::size_t index) {
    Archive& planned = archive(index);
    std::vector<int> opened;
    int input = -1;
    auto openMemory = [&](const char* name) {
        int fd = -1;
        if (!spareFiles_.empty()) {
            fd = spareFiles_.back();
            spareFiles_.pop_back();
        } else {
            fd = ::memfd_create(name, MFD_CLOEXEC);
            if (fd < 0) throw Failure(errorNumberFromErrno(errno, false));
        }
        opened.push_back(fd);
        return fd;
    };
    try {
        planned.statuses = openMemory("kestra-archiver-statuses");
        for (Command& command : planned.commands) {
            command.output = openMemory("kestra-command-output");
            if (settings_.errorsApart) command.errors = openMemory("kestra-command-errors");
        }
        input = ownInput();
        // Each operation's descriptors keep their numbers in the run.
        std::vector<int> inherited{planned.statuses};
        const std::vector<std::string>& first = planned.oneRun.front().words;
        std::vector<std::string> arguments{first[0]};
        const std::size_t at = first[1] == "-n" ? 2 : 1;
        if (at == 2) arguments.emplace_back("-n");
        for (const char* word : {"--ops", first[at + 1].c_str(), "--status"}) arguments.emplace_back(word);
        arguments.push_back(std::to_string(planned.statuses));
        for (std::size_t c = 0; c < planned.commands.size(); ++c) {
            const Command& command = planned.commands[c];
            const CommandLine& line = planned.oneRun[c];
            const int out = command.output;
            const int err = command.errors >= 0 ? command.errors : out;
            inherited.push_back(out);
            if (err != out) inherited.push_back(err);
            for (const std::string& word :
                 {std::string("--out"), std::to_string(out), std::string("--err"), std::to_string(err)})
                arguments.push_back(word);
            if (line.inputPath) {
                arguments.emplace_back("--from");
                arguments.push_back(*line.inputPath);
            }
            arguments.push_back(line.words[at]);
            arguments.push_back(std::to_string(line.words.size() - at - 2));
            arguments.insert(arguments.end(), line.words.begin() + static_cast<std::ptrdiff_t>(at + 2),
                             line.words.end());
        }
        Command& head = planned.commands.front();
        const int runInput = input >= 0 ? input : settings_.keyboardFd;
        const int runErrors = head.errors >= 0 ? head.errors : head.output;
        // Forked from a server started once for the batch, the run costs no program start of its own.
        if (!archiverServer_)
            archiverServer_.emplace(planned.archiver, planned.environment, std::min(settings_.jobs, maxSpareRuns));
        head.pid = archiverServer_->program() != planned.archiver ? -1 : startSideCommandBy([&] {
            // A started program inherits the run's listing; a forked run is sent it with the others.
            std::vector<int> sent = inherited;
            if (planned.listingFd >= 0) sent.push_back(planned.listingFd);
            return archiverServer_->start(arguments, planned.environment, runInput, head.output, runErrors, sent,
                                          planned.folderFd);
        });
        if (head.pid < 0)
            head.pid = startSideProgram(planned.archiver, arguments, planned.environment, runInput, head.output,
                                        runErrors, inherited, planned.folderFd);
    } catch (const Failure&) {
        // As for a command that could not start: the archive's commands run in line, one by one.
        for (int& fd : opened) closeIfOpen(fd);
        for (Command& command : planned.commands) command.output = command.errors = -1;
        planned.statuses = -1;
        planned.oneRun.clear();
        closeIfOpen(input);
        startsStopped_ = true;
        return;
    }
    closeIfOpen(input);
    Command& head = planned.commands.front();
    head.started = true;
    planned.started = planned.commands.size();
    std::vector<std::string>().swap(planned.environment);
    ++running_;
    head.pidFd = openPidFd(head.pid);
}

void PlanRunner::startCommand(std::size_t index) {
    Archive& planned = archive(index);
    if (!planned.oneRun.empty()) {
        startOneRun(index);
        return;
    }
    Command& command = planned.commands[planned.started];
    int input = -1;
    try {
        command.output = ::memfd_create("kestra-command-output", MFD_CLOEXEC);
        if (command.output < 0) throw Failure(errorNumberFromErrno(errno, false));
        if (settings_.errorsApart) {
            command.errors = ::memfd_create("kestra-command-errors", MFD_CLOEXEC);
            if (command.errors < 0) throw Failure(errorNumberFromErrno(errno, false));
        }
        input = ownInput();
        command.pid = startSideCommand(settings_.program, cp437ToUtf8(command.line, false), planned.environment,
                                       input >= 0 ? input : settings_.keyboardFd, command.output,
                                       command.errors >= 0 ? command.errors : command.output, planned.folderFd);
    } catch (const Failure&) {
        // Said at the archive it belongs to: nothing more starts ahead, and when the run comes to this
        // command it runs in line and fails there, after the screens of the archives before it.
        for (int* fd : {&input, &command.output, &command.errors}) closeIfOpen(*fd);
        startsStopped_ = true;
        return;
    }
    closeIfOpen(input);
    command.started = true;
    ++planned.started;
    // The environment of an archive is wanted until its last command has started: a long batch keeps none.
    if (planned.started == planned.commands.size()) std::vector<std::string>().swap(planned.environment);
    ++running_;
    command.pidFd = openPidFd(command.pid);
}

void PlanRunner::startMore() {
    // Each archive done ahead holds what it printed, in open files, until the run comes to it: the lead
    // is long enough that one slow archive seldom holds up the others, short enough for the descriptors.
    // One at a time, nothing runs ahead: the run's own archive alone is started, as one archiver run.
    const std::size_t lead =
        settings_.jobs == 1 ? 1 : static_cast<std::size_t>(std::min(settings_.jobs * 4, maxAheadArchives));
    while (!startsStopped_ && !interrupted_ && nextToStart_ >= firstHeld_ && nextToStart_ < planEnd() &&
           nextToStart_ < runAt_ + lead && running_ < settings_.jobs) {
        Archive& planned = archive(nextToStart_);
        // Checked as the run checks them when it comes to this archive: one it will refuse, and every one
        // after it, is never touched.
        const auto date = parseDosDate(planned.date);
        const auto time = parseDosTime(planned.time);
        const auto offset = date && time ? clock_.offsetFor(*date, *time) : std::nullopt;
        const bool linesFit = std::all_of(planned.commands.begin(), planned.commands.end(),
                                          [](const Command& c) { return c.line.size() <= maxCommandLineLength; });
        if (!offset || !linesFit) {
            startsStopped_ = true;
            return;
        }
        planned.environment = childEnvironment(settings_.environment, *offset, planned.listingFd);
        const std::size_t index = nextToStart_++;
        if (!planned.commands.empty()) startCommand(index);
    }
}

void PlanRunner::noteEnded(const Archive& planned, Command& command, int waitStatus) {
    command.status = exitStatusOf(waitStatus);
    command.ended = true;
    command.endedAfterInterrupt = interrupted_;
    closeIfOpen(command.pidFd);
    if (std::find(foldersToFlush_.begin(), foldersToFlush_.end(), planned.folderFd) == foldersToFlush_.end())
        foldersToFlush_.push_back(planned.folderFd);
    command.flushesBeforeEnd = flushes_;
}

void PlanRunner::noteOneRunEnded(Archive& planned) {
    // Each operation ends with the status the run wrote for it; a run that wrote none (ended by a signal)
    // ends every one with its own.
    const Command& head = planned.commands.front();
    std::vector<int> statuses;
    const std::string written = writtenPart(planned.statuses);
    spare(planned.statuses);
    std::size_t from = 0;
    for (std::size_t end; (end = written.find('\n', from)) != std::string::npos; from = end + 1)
        statuses.push_back(std::atoi(written.substr(from, end - from).c_str()));
    if (statuses.size() != planned.commands.size()) statuses.assign(planned.commands.size(), head.status);
    for (std::size_t c = 0; c < planned.commands.size(); ++c) {
        Command& command = planned.commands[c];
        command.status = statuses[c];
        command.ended = true;
        command.endedAfterInterrupt = head.endedAfterInterrupt;
        command.flushesBeforeEnd = head.flushesBeforeEnd;
        // Read now, and the files kept for the next starts: an archive done ahead holds no descriptor while
        // it waits for the run.
        command.outputRead = writtenPart(command.output);
        command.errorsRead = writtenPart(command.errors);
        spare(command.output);
        spare(command.errors);
    }
}

void PlanRunner::spare(int& fd) noexcept {
    if (fd < 0) return;
    // A file the next archiver run writes in from its start costs less than a new one and its close, and
    // less again where it is not emptied: what that run wrote is read up to where it stopped. Only the
    // archiver's: it has ended, and it leaves no process behind that could still write.
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size >= 0 && (size <= spareKeptBytes || ::ftruncate(fd, 0) == 0) && ::lseek(fd, 0, SEEK_SET) == 0) {
        try {
            spareFiles_.push_back(fd);
            fd = -1;
            return;
        } catch (const std::bad_alloc&) {}
    }
    closeIfOpen(fd);
}

void PlanRunner::stopStarts(bool tellCommands) {
    if (interrupted_) return;
    interrupted_ = true;
    if (!tellCommands || !settings_.interruptFromTool) return;
    for (std::size_t a = firstHeld_; a < nextToStart_; ++a)
        for (Command& command : archive(a).commands)
            if (command.started && !command.ended) ::kill(command.pid, SIGINT);
}

void PlanRunner::noteInterrupt() { stopStarts(false); }

void PlanRunner::awaitSome(int waitMilliseconds) {
    std::vector<pollfd> waits;
    std::vector<std::pair<std::size_t, std::size_t>> running;
    // Only the archives held up to the next to start can have a command under way.
    for (std::size_t a = firstHeld_; a < nextToStart_; ++a)
        for (std::size_t c = 0; c < archive(a).commands.size(); ++c) {
            const Command& command = archive(a).commands[c];
            if (!command.started || command.ended) continue;
            waits.push_back({command.pidFd, POLLIN, 0});
            running.emplace_back(a, c);
        }
    const bool watchKeys = settings_.interruptFromTool && !interrupted_;
    if (watchKeys) waits.push_back({settings_.keyboardFd, POLLIN, 0});
    ::poll(waits.data(), waits.size(), waitMilliseconds);
    if (!interrupted_ && interruptTyped_()) stopStarts(true);
    for (std::size_t i = 0; i < running.size(); ++i) {
        Archive& planned = archive(running[i].first);
        Command& command = planned.commands[running[i].second];
        // Without a process descriptor (an old kernel), the end is looked for without waiting.
        if (command.pidFd >= 0 ? waits[i].revents == 0 : [&] {
                siginfo_t ended{};
                return ::waitid(P_PID, static_cast<id_t>(command.pid), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                       ended.si_pid == 0;
            }())
            continue;
        noteEnded(planned, command, reapSideCommand(command.pid));
        --running_;
        if (!planned.oneRun.empty()) noteOneRunEnded(planned);
        // An archive's commands go in order, each once the one before it has ended.
        if (!interrupted_ && planned.started < planned.commands.size()) startCommand(running[i].first);
    }
}

PlanRunner::Taken PlanRunner::take(PlanPosition position) {
    if (position.archive < firstHeld_ || position.archive >= planEnd() ||
        position.command >= archive(position.archive).commands.size()) {
        // Not a command of the plan: the run's own runs in line, once nothing is under way.
        finishUnderWay();
        return {};
    }
    if (position.archive > runAt_) {
        runAt_ = position.archive;
        letGoBefore(runAt_);
    }
    // Typed while the tool itself worked, Ctrl-C stops the batch as soon as it is seen.
    if (!interrupted_ && interruptTyped_()) stopStarts(true);
    // Those that ended while the run showed earlier archives give their places to the next ones now, not
    // once the run comes to an archive still under way: the folder's flush below then waits with every
    // place at work.
    if (running_ > 0) awaitSome(0);
    startMore();
    for (;;) {
        const Command& command = archive(position.archive).commands[position.command];
        if (command.ended || (!command.started && running_ == 0)) break;
        awaitSome();
        startMore();
    }
    Command& command = archive(position.archive).commands[position.command];
    if (!command.ended) {
        if (interrupted_) {
            reapAll();
            return {Answer::stopped, {}};
        }
        // Never started (its start failed, or one before it in the plan was refused): it runs in line, and
        // fails there if it fails, as it would one at a time. Every later archive keeps what it ran ahead;
        // the commands of this one that follow run in line too.
        return {};
    }
    Taken taken{Answer::ran, {}};
    Ran& ran = taken.ran;
    ran.status = command.status;
    ran.output = command.outputRead ? std::move(*command.outputRead) : readFromStart(command.output);
    ran.errors = command.outputRead ? std::move(command.errorsRead) : readFromStart(command.errors);
    // Ended by the interrupt, or by the ending signal passed on to it.
    const int ending = terminal::endingSignal();
    ran.interrupted = command.endedAfterInterrupt &&
                      (command.status == interruptedStatus || (ending != 0 && command.status == 128 + ending));
    // Once the interrupt was heard, the archive the run has come to is the last it does, whether its commands
    // heard it or ended as they would have (a signal to the tool alone): its end stops the run, as a command
    // run in line that ends after the interrupt does.
    if (interrupted_ && position.command + 1 == archive(position.archive).commands.size()) ran.interrupted = true;
    closeIfOpen(command.output);
    closeIfOpen(command.errors);
    // The renames of what ended are on the disk before the screen says they were done: this command's, once a
    // flush has begun since it was seen to end (that flush took the folders of every command ended before it).
    if (command.flushesBeforeEnd == flushes_) {
        ++flushes_;
        flushEndedFolders();
    }
    if (ran.interrupted) reapAll();
    return taken;
}

void PlanRunner::finishUnderWay() {
    startsStopped_ = true;
    while (running_ > 0) awaitSome();
}

void PlanRunner::reapAll() noexcept {
    for (std::size_t a = firstHeld_; a < nextToStart_; ++a)
        for (Command& command : archive(a).commands) {
            if (!command.started || command.ended) continue;
            // Each heard the interrupt as the run's own command did: it ends soon, done or abandoned.
            noteEnded(archive(a), command, reapSideCommand(command.pid));
            if (!archive(a).oneRun.empty()) noteOneRunEnded(archive(a));
        }
    running_ = 0;
}

std::vector<std::vector<int>> PlanRunner::endedFrom(std::size_t firstArchive) {
    // Stopped at a command the run ran itself: later archives may have commands under way still.
    stopStarts(true);
    reapAll();
    std::vector<std::vector<int>> ended;
    for (std::size_t a = std::max(firstArchive, firstHeld_); a < nextToStart_; ++a) {
        std::vector<int> statuses;
        for (const Command& command : archive(a).commands) {
            if (!command.ended) break;
            statuses.push_back(command.status);
        }
        // Archives start in order: nothing of any later one ran either.
        if (statuses.empty()) break;
        ended.push_back(std::move(statuses));
    }
    return ended;
}

void PlanRunner::letGoBefore(std::size_t index) noexcept {
    while (firstHeld_ < index && !archives_.empty()) {
        for (Command& command : archives_.front().commands) {
            if (command.started && !command.ended) return;
            for (int* fd : {&command.pidFd, &command.output, &command.errors}) closeIfOpen(*fd);
        }
        closeIfOpen(archives_.front().statuses);
        archives_.pop_front();
        ++firstHeld_;
    }
}

} // namespace kestra
