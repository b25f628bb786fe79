#pragma once
// The DOS services on a POSIX host, with the choices a test can make: the
// terminal's descriptors, the source of the host's time, the environment.

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "host/clock.h"
#include "host/files.h"
#include "host/folder_walk.h"
#include "host/screen.h"
#include "host/key_decoder.h"
#include "host/kept_archives.h"
#include "host/plan_runner.h"
#include "host/put_back.h"
#include "platform/platform_services.h"

namespace kestra {

struct HostOptions {
    // The keyboard.
    int inputFd = 0;
    // The screen.
    int outputFd = 1;
    // The host's time; nullptr for the real one.
    HostClock::NowFunction now = nullptr;
    // The environment commands inherit and COMSPEC is looked up in;
    // nullptr for the process's own at the time of each command.
    char** environment = nullptr;
    // The program's argv[0], a fallback for finding the bundled interpreter.
    std::string argv0;
    // The folder the tool was started in, when the run works in another; empty when they are one.
    std::string startFolder;
    // Signals that end the process restore the terminal first.
    bool installSignalHandlers = false;
    // How long a key poll with nothing waiting may wait for a key.
    int keyWaitMilliseconds = 10;
    // The keyboard is read key by key, a terminal in raw mode; false for a
    // run that reads no key, whose terminal is left as it is.
    bool rawKeyboard = true;
    // How many archives of a batch run side by side at most: 1 runs each command when the run asks for it;
    // 0 takes the default of the folder (defaultJobs).
    int jobs = 1;
    // The folders of an unattended run, entered by descriptor as the walk found them; nullptr to enter
    // each folder as named from where the run started.
    std::shared_ptr<const FolderWalk> folders;
    // Where the old archives of the batch are kept (--keep-old); nullptr to keep none.
    std::shared_ptr<KeptArchives> keptArchives;
    // The folder of kept archives a put-back works from (--put-back); nullptr for a batch.
    std::shared_ptr<PutBackFolder> putBack;
};

class HostPlatform : public PlatformServices {
public:
    explicit HostPlatform(HostOptions options);
    ~HostPlatform() override;
    HostPlatform(const HostPlatform&) = delete;
    HostPlatform& operator=(const HostPlatform&) = delete;

    bool consoleIsInteractive() override;
    void closeAllFiles() override;
    void pauseBriefly() override;
    void restoreConsole() override;
    void tellUser(const std::string& line) override;

    // The screen as the run has drawn it.
    const ScreenModel& screen() const { return screen_.model(); }
    // The DOS clock's offset from the host's time, in seconds.
    std::int64_t clockOffset() const { return clock_.offset(); }

protected:
    void doClearScreen() override;
    void doPrint(const Text& text, bool endLine) override;
    // After a stop and continue: the screen shown again.
    void showAgainIfResumed();
    void doPrintRunOn(const Text& text) override;
    Text doPollKey() override;
    Text doInputLine(const Text& prompt) override;
    void doOpenFile(const Text& name, int channel, FileMode mode) override;
    bool doAtEnd(int channel) override;
    Text doReadChannelLine(int channel) override;
    void doWriteChannelLine(int channel, const Text& text) override;
    void doCloseChannel(int channel) override;
    void doDeleteFile(const Text& name) override;
    int doRunCommandLine(const Text& commandLine, bool interruptible) override;
    void doPrintListedName(const Text& dosName) override;
    Text doPathFromStartFolder(const Text& typed) override;
    Text doReadDate() override;
    Text doReadTime() override;
    void doSetDate(const DosDate& date) override;
    void doSetTime(const DosTime& time) override;
    void doFlushFolder() override;
    void doKeepOldArchives(const std::vector<Text>& dosNames) override;
    void doSettleKeptArchives() override;
    std::vector<KeptArchive> doKeptArchives() override;
    KeptArchiveCheck doCheckKeptArchive(std::size_t archive) override;
    std::string doPutBackKeptArchive(std::size_t archive) override;
    void doLetGoKeptArchive(std::size_t archive) override;
    std::string doSettlePutBack() override;
    void doPrintHostText(const std::string& text) override;
    DosVersion doDosVersion() override;
    void doShowProgress(int number, int total, const Text& name) override;
    Text doEnterFolder(const Text& folder, bool keepTimes) override;
    void doResumeFolder(std::size_t entered) override;
    std::size_t doFoldersHeldAtMost() override;
    void doNoteFolderChanged() override;
    void doEndRun() override;

    void doOfferPlan(const ArchivePlan& archive) override;
    int doRunPlannedCommand(PlanPosition position, const Text& commandLine) override;
    std::vector<std::vector<int>> doEndedAhead(std::size_t firstArchive) override;

    // With planSettings, the commands of a batch's plan read, write and hear as it says (its comment file,
    // its interrupt, its standard error); the rest of the settings are the platform's own.
    HostPlatform(HostOptions options, std::optional<PlanSettings> planSettings);
    // Shows what a command of the plan that ran ahead printed, as if it printed it now; its status, or
    // Interrupted where it ended by the interrupt.
    virtual int showRanAhead(const PlanRunner::Ran& ran);
    // Runs the command now, the keyboard and screen its own (doRunCommandLine).
    virtual int runInLine(const Text& commandLine, bool interruptible);
    // The interpreter the run's commands start: COMSPEC's, or the bundled one.
    std::string interpreter() const;

    // True when the run is to stop at its next step: a SIGTERM or SIGHUP came (once stopOnEndingSignals has
    // been called), or the interrupt key was typed and not yet read (the key is then taken).
    virtual bool interruptTyped();
    // From now on the first SIGTERM or SIGHUP stops the run as the user's interrupt does, passed on to the
    // archiver commands running, and the process ends by it once the run has ended (terminal.h); a second
    // one ends the process at once. Only where the options install the signal handlers.
    void stopOnEndingSignals();
    // What the run is stopped by, thrown where it stops: the user's interrupt, or the ending signal that
    // came, with the exit status that goes with it.
    Interrupted stopRequest(int commandStatus) const;
    // The run's listing, made on the first call (before the first command runs).
    int runListingDescriptor();
    // The name the run's listing showed for an entry listed as dosName; nullopt when none.
    std::optional<std::string> listedHostName(const Text& dosName) const;
    char** environment() const;
    const HostOptions& options() const { return options_; }
    // The enterFolder call (from 0) of the current folder; none before the first.
    std::optional<std::size_t> currentFolder() const { return currentFolder_; }
    HostClock& clock() { return clock_; }

private:
    enum class ReadResult { data, nothing, ended };

    // Ends the runner of the batch's plan, each command under way awaited, and lets its folder go.
    void endPlanRunner() noexcept;
    // A folder entered and not yet left: what it holds while the run works in it or in a folder before it.
    struct HeldFolder {
        // The folder, open for reading: the plan's commands start in it, and it is flushed and its times put
        // back by it; -1 for a folder whose entry was refused.
        int fd = -1;
        std::unique_ptr<FolderLock> lock;
        // Its times as found, put back when it is left (access, modification); none when not kept.
        std::optional<std::array<timespec, 2>> keptTimes;
        // An archive in it was changed: its times stay as the change left them.
        bool changed = false;
        // Its run's listing, while another folder is the current one (-1 else, or before its first command).
        int listingFd = -1;
        // Its files and channels, named in it by fd: each folder's work files are its own.
        std::unique_ptr<HostFiles> files;
        // Its old archives kept for the batch (--keep-old), by their number, until its batch settles them.
        std::optional<int> kept;
    };
    // The files of the current folder: its held folder's, or those of the current folder when none is held.
    HostFiles& files();
    // The held folder of that enterFolder call; nullptr for one left already.
    HeldFolder* heldFolder(std::size_t entered);
    // The current folder's listing goes back to its held folder, as the run moves to another.
    void parkCurrentFolder() noexcept;
    // Leaves the held folder: its commands' flush, its times put back when they are kept, its lock let go,
    // its descriptors closed.
    void leaveHeldFolder(HeldFolder& held) noexcept;
    // Leaves every folder entered (the plan's runner ended first, its commands awaited).
    void leaveAllFolders() noexcept;
    // The number of the current folder's old archives kept and not settled yet: its held folder's, or the
    // run's own where no folder is held.
    std::optional<int>& keptHere();

    void flushScreen();
    ReadResult readTerminal(int timeoutMilliseconds);
    std::optional<DecodedKey> takeTerminalKey(int timeoutMilliseconds);
    std::optional<char> takeStreamByte(int timeoutMilliseconds);
    Text inputTerminalLine();
    Text inputStreamLine();
    std::optional<std::pair<int, int>> queryTerminalCursor();
    // The child's output has moved the terminal's cursor: the model goes on where the terminal says it is.
    void resyncAfterCommand();
    // For a command the run cannot go on without that failed: where the folder may not be written, the
    // failure says so as the host would.
    void failIfFolderNotWritable(int status);

    HostOptions options_;
    bool inputIsTerminal_;
    unsigned char quitByte_;
    unsigned char interruptByte_;
    std::optional<unsigned char> suspendByte_;
    HostScreen screen_;
    bool screenSetUpNoted_ = false;
    // Cleared once the terminal has let a cursor position query go unanswered.
    bool terminalReportsCursor_ = true;
    HostClock clock_;
    HostFiles files_;
    // The run's listing, handed to every command; made before the first
    // command runs, closed with the platform (-1 until then).
    int listingFd_ = -1;
    // Bytes read from the terminal and not yet taken as keys.
    std::string pending_;
    // The folder the run started in, once a folder was entered (-1 until then).
    int startFolderFd_ = -1;
    // The folders entered and not yet left, the front that of enterFolder call heldFrom_ (from 0).
    std::deque<HeldFolder> heldFolders_;
    std::size_t heldFrom_ = 0;
    // The enterFolder call of the current folder; none before the first.
    std::optional<std::size_t> currentFolder_;
    // The old archives kept in the current folder when no folder is held (a run of the questions).
    std::optional<int> keptUnheld_;
    // How the commands of a plan start, but for what the folder and the run give.
    PlanSettings planSettings_;
    // The runner of the run's plan, every folder's, once the first offer made it; none when commands run as
    // asked.
    std::unique_ptr<PlanRunner> planRunner_;
    // The folder the plan's commands run in, by descriptor, for a run that entered no folder, while
    // planRunner_ holds a plan; -1 otherwise.
    int planFolderFd_ = -1;
    // The jobs of the run, from the first folder offered in (0 until the first offer asks).
    int folderJobs_ = 0;
    // The archive the run just did came from the plan, its renames flushed before its screen.
    bool archiveFlushedAhead_ = false;
};

// The host's services for this process; argv0 locates the bundled
// command interpreter beside the running executable; startFolder is the
// folder the tool was started in, when the run works in another; jobs as in HostOptions.
std::unique_ptr<PlatformServices> makeHostPlatform(const char* argv0, std::string startFolder = {}, int jobs = 1,
                                                   std::shared_ptr<KeptArchives> keptArchives = nullptr);

} // namespace kestra
