#pragma once
// The batch's archives side by side: the run asks for one command after the other, by its place in the plan,
// as it always does, and the runner has the commands of the next archives running already, each archive's
// own in order and with its own clock. What each printed is held until the run asks for it, so that the
// screen is the one a batch of one archive at a time shows.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "dos/command_line.h"
#include "host/archiver_server.h"
#include "host/clock.h"
#include "platform/platform_services.h"

namespace kestra {

// The archives a batch runs side by side when the folder chooses (--jobs 0): the number of processors this
// process may run on, at most 4 where the folder's disk is a drive that really rotates (defaultJobsForDisk).
int defaultJobs();

// How the commands of a plan are started and heard, as the platform that runs them chooses.
struct PlanSettings {
    // How many commands run at once.
    int jobs = 1;
    // The interpreter every command starts.
    std::string program;
    // The environment the commands' own is made from.
    char** environment = nullptr;
    // The run's listing, handed to every command.
    int listingFd = -1;
    // The commands' standard input, where they read no file of their own; watched for the interrupt key
    // with interruptFromTool.
    int keyboardFd = 0;
    // With commentFd >= 0, each command reads a descriptor of its own of that file, from its start.
    int commentFd = -1;
    // The user's interrupt reaches the commands from the tool (the terminal is the tool's, in raw mode):
    // the runner watches the keyboard and passes it on.
    bool interruptFromTool = false;
    // The commands' standard error is held apart from their output.
    bool errorsApart = false;
    // The interpreter is the bundled one: an archive's commands that are all archiver runs on it are started
    // as one archiver run that does them all, each operation with its own output and status.
    bool oneArchiverRun = false;
};

class PlanRunner {
public:
    // What a command run ahead ended with.
    struct Ran {
        int status = 0;
        // Its standard output (and its standard error, where the two are one file).
        std::string output;
        // Its standard error, where that is held apart.
        std::string errors;
        // It ended after the user's interrupt and by it, or it is the last command of its archive and the
        // interrupt has been heard: the run stops here.
        bool interrupted = false;
    };
    enum class Answer {
        // The command ran ahead: ran holds what it ended with.
        ran,
        // It never started ahead: the caller runs it.
        runInLine,
        // The user's interrupt kept it from starting; every command under way has ended.
        stopped,
    };
    struct Taken {
        Answer answer = Answer::runInLine;
        Ran ran;
    };

    // interruptTyped: true when the run is to stop at its next step (the interrupt key is then taken);
    // clock: the DOS clock each archive's offset is taken from.
    PlanRunner(PlanSettings settings, const HostClock& clock, std::function<bool()> interruptTyped);
    // Waits for every command under way, and flushes each folder a command ended in since its last flush.
    ~PlanRunner();
    PlanRunner(const PlanRunner&) = delete;
    PlanRunner& operator=(const PlanRunner&) = delete;

    // Adds the archive to the plan, its commands to run in the folder of folderFd (entered by the descriptor,
    // open until folderLeft; -1 for the current folder at each start) and to be handed the listing of
    // listingFd (-1 for the settings' own); once one could not join it (its own input can't be opened),
    // neither does any after it, so that the plan leaves no gap.
    void offer(const ArchivePlan& archive, int folderFd = -1, int listingFd = -1);
    // The run has moved past the folder of folderFd, whose archives were all asked for: it is flushed when a
    // command ended in it since its last flush, and its descriptor is not used again.
    void folderLeft(int folderFd) noexcept;
    // For the command at position: waits for it (started ahead, or now), each folder a command has ended in
    // since its last flush flushed first. Once the run is at an archive, those before it are let go.
    Taken take(PlanPosition position);
    // Before a command the plan does not hold: nothing more starts, and every command under way ends first.
    void finishUnderWay();
    // The user's interrupt was heard by the tool itself: nothing more starts.
    void noteInterrupt();
    // Once the interrupt has stopped the batch: waits for every command under way; per archive from
    // firstArchive on, the statuses of its first commands that ended, up to the first archive with none.
    std::vector<std::vector<int>> endedFrom(std::size_t firstArchive);

private:
    // How long a wait for the commands may go without a look at the interrupt; a signal cuts it short anyway.
    static constexpr int interruptLookMilliseconds = 50;
    struct Command {
        Text line;
        pid_t pid = -1;
        int pidFd = -1;
        int output = -1;
        int errors = -1;
        // What it printed, once read: an archiver run's as soon as that run ended, its files then going to the
        // next runs.
        std::optional<std::string> outputRead{};
        std::string errorsRead{};
        bool started = false;
        bool ended = false;
        bool endedAfterInterrupt = false;
        // The folder's flushes the runner had begun when it saw the command end.
        std::size_t flushesBeforeEnd = 0;
        int status = 0;
    };
    struct Archive {
        Text date;
        Text time;
        std::vector<Command> commands;
        // The commands as the interpreter reads them, where one archiver run does them all; empty when they
        // run one by one.
        std::vector<CommandLine> oneRun;
        // The archiver that run starts.
        std::string archiver;
        // That run's statuses, one a line, held in its first command.
        int statuses = -1;
        // The commands started.
        std::size_t started = 0;
        // The folder its commands run in, by descriptor; -1 for the current one.
        int folderFd = -1;
        // The listing its commands are handed; -1 for the settings' own.
        int listingFd = -1;
        std::vector<std::string> environment;
    };

    Archive& archive(std::size_t index) { return archives_[index - firstHeld_]; }
    std::size_t planEnd() const { return firstHeld_ + archives_.size(); }
    // Starts the planned archives it may, in listing order.
    void startMore();
    void startCommand(std::size_t index);
    // Starts the archive's one archiver run: it stands for every one of its commands.
    void startOneRun(std::size_t index);
    // The archiver named, as the interpreter finds it from the current folder; empty when it is
    // not found. Looked up at the first archive that names it, then taken from archiverFound_ where the
    // search does not depend on the folder it is made from.
    std::string archiverProgram(const std::string& name);
    // Waits until some command under way ends (starting the next of its archive) or the user interrupts;
    // with waitMilliseconds 0, only notes those that have ended.
    void awaitSome(int waitMilliseconds = interruptLookMilliseconds);
    // Marks a command of the archive ended with its wait status; its folder's flush is owed.
    void noteEnded(const Archive& planned, Command& command, int waitStatus);
    // Flushes every folder a command has ended in since its last flush.
    void flushEndedFolders() noexcept;
    // Every command of the archive's one archiver run, which has ended, takes its own status and what it
    // printed from it.
    void noteOneRunEnded(Archive& planned);
    // An ended archiver run's file, kept in spareFiles_ for a later run (or closed); fd is -1 afterwards.
    void spare(int& fd) noexcept;
    // Nothing more starts; with tellCommands, the commands under way hear the interrupt too.
    void stopStarts(bool tellCommands);
    // Waits for every command under way.
    void reapAll() noexcept;
    // Closes what the archives before the run's hold and lets them go.
    void letGoBefore(std::size_t index) noexcept;
    // The command's own standard input: a descriptor of the comment file, or -1 for the keyboard.
    int ownInput() const;

    PlanSettings settings_;
    const HostClock& clock_;
    std::function<bool()> interruptTyped_;
    // The plan's archives from firstHeld_ on, in listing order.
    std::deque<Archive> archives_;
    std::size_t firstHeld_ = 0;
    // The first archive not yet started, and the one the run works on.
    std::size_t nextToStart_ = 0;
    std::size_t runAt_ = 0;
    // The commands under way now.
    int running_ = 0;
    // An archive was refused its start (clock or command line), a command could not start, or the run asked for a
    // command the plan does not hold: nothing more starts.
    bool startsStopped_ = false;
    // An offer could not be taken: the plan ends before it.
    bool offersRefused_ = false;
    // The user's interrupt was heard: nothing more starts.
    bool interrupted_ = false;
    // The folders (their descriptors, -1 for the current one) a command has ended in since they were last
    // flushed.
    std::vector<int> foldersToFlush_;
    // The flushes of ended commands' folders begun by the runner so far.
    std::size_t flushes_ = 0;
    // The archiver's name as the plan's command lines give it and where it was found, where that search does
    // not depend on the folder it is made from (every place searched is absolute): every archive of the plan
    // names the same one. One not found is searched for again at the next archive.
    std::optional<std::pair<std::string, std::string>> archiverFound_;
    // In-memory files that archiver runs which ended wrote in, for the next archiver runs to write in from
    // their start.
    std::vector<int> spareFiles_;
    // The archiver's fork server, started at the first archiver run, which it then forks; empty before that,
    // and when it could not start (the runs are then started as programs).
    std::optional<ArchiverServer> archiverServer_;
};

} // namespace kestra
