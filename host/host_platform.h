#pragma once
// The DOS services on a POSIX host, with the choices a test can make: the
// terminal's descriptors, the source of the host's time, the environment.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "host/clock.h"
#include "host/files.h"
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
    DosVersion doDosVersion() override;
    void doShowProgress(int number, int total, const Text& name) override;
    bool doEnterFolder(const Text& folder, bool keepTimes) override;
    void doEndRun() override;

    // True, and the key taken, when the interrupt key was typed and not yet read.
    virtual bool interruptTyped();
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
};

// The host's services for this process; argv0 locates the bundled
// command interpreter beside the running executable; startFolder is the
// folder the tool was started in, when the run works in another.
std::unique_ptr<PlatformServices> makeHostPlatform(const char* argv0, std::string startFolder = {});

} // namespace kestra
