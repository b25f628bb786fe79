#pragma once
// The DOS services on a POSIX host, with the choices a test can make: the
// terminal's descriptors, the source of the host's time, the environment.

#include <array>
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
};

// The archives a batch runs side by side when the folder chooses (--jobs 0): the number of processors this
// process may run on, at most 4 where the folder's disk is a drive that really rotates (defaultJobsForDisk).
int defaultJobs();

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
    DosVersion doDosVersion() override;
    void doShowProgress(int number, int total, const Text& name) override;
    Text doEnterFolder(const Text& folder, bool keepTimes) override;
    void doNoteFolderChanged() override { folderChanged_ = true; }
    void doEndRun() override;

    void doOfferAhead(const Text& date, const Text& time, const std::vector<Text>& commandLines) override;
    std::vector<int> doTakeRanAhead(const std::vector<Text>& commandLines) override;

    // What a command run ahead of the run's asking ended with.
    struct AheadResult {
        int status = 0;
        // Its standard output (and its standard error, where the two are one file).
        std::string output;
        // Its standard error, where that is a file of its own.
        std::string errors;
        // It ended after the user's interrupt and by it: the run stops here.
        bool interrupted = false;
    };
    // For a command line the batch's plan holds next: waits for it (started ahead, or now), the folder
    // flushed when any command has ended since the last flush. Nullopt, for the caller to run it, when it
    // never started ahead or could not, or when the plan holds another line there (nothing more then starts
    // ahead); the plan is kept for the later archives, whose commands run once. Throws Interrupted(-1) when
    // the user's interrupt kept it from starting, every other command ended first.
    std::optional<AheadResult> takeAhead(const Text& commandLine);
    // No later offer joins the plan: an archive that could not be offered leaves no gap in it.
    void refuseLaterOffers();
    // Waits for every command started ahead and forgets the plan.
    void abandonAhead() noexcept;
    // Once the interrupt stops the batch at the run's archive: waits for every command started ahead and
    // keeps what each ended with, for the archives after it (doTakeRanAhead).
    void settleAhead() noexcept;
    // The standard input of a command run ahead: an open descriptor of its own (closed once it started),
    // or -1 for the keyboard.
    virtual int aheadInput();
    // Commands run ahead hear the user's interrupt from the tool (the terminal is the tool's, in raw mode).
    virtual bool aheadHearsInterruptFromTool() const;
    // The standard error of commands run ahead is held apart from their output.
    virtual bool aheadErrorsApart() const;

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
    HostClock& clock() { return clock_; }

private:
    enum class ReadResult { data, nothing, ended };

    // Leaves the folder entered last: its flush, its times put back when they are kept, its lock let go.
    void leaveFolder() noexcept;

    void flushScreen();
    ReadResult readTerminal(int timeoutMilliseconds);
    std::optional<DecodedKey> takeTerminalKey(int timeoutMilliseconds);
    std::optional<char> takeStreamByte(int timeoutMilliseconds);
    Text inputTerminalLine();
    Text inputStreamLine();
    std::optional<std::pair<int, int>> queryTerminalCursor();
    // The side-by-side batch: starts the planned archives it may, in listing order.
    void startAhead();
    // Waits until some command run ahead ends (starting the next of its archive) or the user interrupts.
    void awaitAhead();
    void startAheadCommand(std::size_t archive);
    // Nothing more starts; with tellCommands, the commands running ahead are interrupted too.
    void noteAheadInterrupt(bool tellCommands = true);

    struct AheadCommand {
        Text line;
        pid_t pid = -1;
        int pidFd = -1;
        int output = -1;
        int errors = -1;
        bool started = false;
        bool ended = false;
        bool endedAfterInterrupt = false;
        int status = 0;
        // Tells, once the command has ended, whether its interpreter could start (-1 once read).
        int startReport = -1;
        // Its interpreter could not start: nothing of it ran.
        bool startFailed = false;
    };
    // Reads, for a command that has ended, whether its interpreter started; if not, nothing more starts.
    void noteAheadStart(AheadCommand& command);
    struct AheadArchive {
        Text date;
        Text time;
        std::vector<AheadCommand> commands;
        // Commands started, and commands the run has taken.
        std::size_t started = 0;
        std::size_t taken = 0;
        std::vector<std::string> environment;
        // The run asked for a command the plan does not hold here: none more of this archive starts ahead.
        bool askedOtherwise = false;
    };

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
    // The lock of the folder entered last.
    std::unique_ptr<FolderLock> folderLock_;
    // The times of the folder entered last, put back when it is left (access, modification).
    std::optional<std::array<timespec, 2>> keptFolderTimes_;
    // An archive of the folder entered last was changed: its times stay as the change left them.
    bool folderChanged_ = false;
    // The batch's plan, one entry per archive in listing order; empty when commands run as asked.
    std::vector<AheadArchive> plan_;
    // The interpreter the plan's commands start, and whether their standard error is held apart.
    std::string aheadProgram_;
    bool aheadErrorsApart_ = false;
    // The first archive of the plan not yet started, and the one the run works on.
    std::size_t aheadNext_ = 0;
    std::size_t aheadCursor_ = 0;
    // The commands running ahead now.
    int aheadRunning_ = 0;
    // The jobs of the folder entered last (0 until the first offer asks).
    int folderJobs_ = 0;
    // An archive of the plan was refused its start (clock or command line): none after it starts.
    bool aheadRefused_ = false;
    // An offer could not be taken: the plan ends before it (until the plan is given up).
    bool aheadOffersRefused_ = false;
    // The user's interrupt was heard while commands ran ahead: nothing more starts.
    bool aheadInterrupted_ = false;
    // The interrupt stopped the batch and every command ahead has ended: the archives from ranAheadNext_ on
    // are handed to the run's count.
    bool aheadSettled_ = false;
    std::size_t ranAheadNext_ = 0;
    // A command run ahead has ended since the folder was last flushed.
    bool aheadEndedSinceFlush_ = false;
    // The archive the run just did came from the plan, its renames flushed before its screen.
    bool archiveFlushedAhead_ = false;
};

// The host's services for this process; argv0 locates the bundled
// command interpreter beside the running executable; startFolder is the
// folder the tool was started in, when the run works in another; jobs as in HostOptions.
std::unique_ptr<PlatformServices> makeHostPlatform(const char* argv0, std::string startFolder = {}, int jobs = 1);

} // namespace kestra
