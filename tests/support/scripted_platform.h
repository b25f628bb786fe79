#pragma once
// A platform for tests that only plays back what a test scripted and
// records what the run did: keys and typed lines from queues, the screen
// model to read, every clock setting and command line, and the host's own
// file channels on a temporary folder of its own.

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/files.h"
#include "platform/platform_services.h"
#include "host/screen_model.h"
#include "tests/support/test_support.h"

namespace kestra::testing {

class ScriptedPlatform : public PlatformServices {
public:
    // A typed answer; breaks means Ctrl-C after the text.
    struct TypedLine {
        Text text;
        bool breaks = false;
    };
    using Effect = std::function<void(ScriptedPlatform&)>;

    ScriptedPlatform() : folder_("kestra-scripted"), folder(folder_.path()) {
        folderPaths_.push_back(folder);
        folderFds_.push_back(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        folderFiles_.emplace_back(folderFds_.back());
    }
    ~ScriptedPlatform() override {
        for (HostFiles& files : folderFiles_) files.closeAll();
        for (int fd : folderFds_) ::close(fd);
    }

    // What the test scripts.
    std::deque<Text> keys;
    std::deque<TypedLine> typedLines;
    std::map<Text, Effect> commandEffects;
    // The exit status a command line ends with; not given, it succeeds (0).
    std::map<Text, int> commandErrors;
    // Command lines the user interrupts: during them (0; they end with their status in commandErrors), or
    // before them (-1; they do not run).
    std::map<Text, int> commandInterrupts;
    // After an interrupt, what ended ahead of it: per archive after the one it stopped at, in order, the
    // statuses of its commands run ahead (the host's answer, as given).
    std::vector<std::vector<int>> ranAhead;
    // Typed paths as reached from the run's folder; not given, as typed.
    std::map<Text, Text> pathsFromStartFolder;
    // Folders the host leaves as they were, with the reason it gives.
    std::map<Text, Text> refusedFolders;
    // Folders the user interrupts the run before.
    std::set<Text> interruptedBefore;
    // The exit status of the listing command per folder, when any is given: entering the folder sets it (0 for
    // a folder not named).
    std::map<Text, int> folderListingErrors;
    // What the interrupts above stop the run by, as the stop line names it, and the exit status it gives.
    Text interruptCause = "Ctrl-C";
    int interruptExitStatus = 130;
    // A listing per folder: entering the folder makes its listing command write these lines (cannedListing).
    std::map<Text, std::string> folderListings;
    // The names the folder's listing showed, by DOS name; not given, the DOS name itself.
    std::map<Text, Text> listedNames;
    // The answer to foldersHeldAtMost.
    std::size_t foldersHeld = 9;
    // The archives of the folder of kept archives, as the host reads them for a put-back.
    std::vector<KeptArchive> keptToPutBack;
    // What the host finds of a kept archive, by index; not given, the batch's file.
    std::map<std::size_t, KeptArchiveCheck> keptChecks;
    // Why the host could not put back a kept archive, by index; not given, it is put back.
    std::map<std::size_t, std::string> putBackRefusals;
    // Kept archives the user interrupts the put-back before (their check throws), or while their lock is
    // awaited (their put-back throws).
    std::set<std::size_t> interruptedBeforeKept;
    std::set<std::size_t> interruptedPuttingBack;
    // Why the manifest could not be written when the put-back settles; empty: it was.
    std::string settleRefusal;
    Text clockDate = "12-22-2026";
    Text clockTime = "14:57:03";
    DosVersion version{6, 22};
    bool interactive = false;

private:
    TempFolder folder_;

public:
    // What the run did.
    std::filesystem::path folder;
    ScreenModel screen;
    std::vector<std::string> events;
    // The folder last entered.
    Text enteredFolder;
    std::vector<Text> commands;
    std::vector<std::string> screenAtCommand;
    // The plans offered ahead of the batch, one per archive: "date time", then its command lines.
    std::vector<std::vector<Text>> offered;
    // The positions of the planned commands run, as "archive.command", in order.
    std::vector<std::string> plannedPositions;
    std::vector<std::string> screenBeforeClear;
    bool ended = false;
    bool restored = false;
    // The lines for the host's user, as standard error would have them.
    std::vector<std::string> toldUser;
    // The asks to keep and settle old archives, each with the number of commands run before it (and of
    // archives offered, for a keep): "keep 1, 0 offered: A.ZIP B.ZIP", "settle 3".
    std::vector<std::string> keptArchives;

    // A file of the folder the run works in: the test's folder, or for the second folder entered and each
    // after it a folder of its own in it ("entered1", ...).
    std::filesystem::path pathOf(const Text& name) const { return folderPaths_[current_] / name; }
    bool exists(const Text& name) const { return std::filesystem::exists(pathOf(name)); }
    void writeFile(const Text& name, const std::string& bytes) const { testing::writeFile(pathOf(name), bytes); }
    std::string readFile(const Text& name) const { return testing::readFile(pathOf(name)); }
    // The clock settings in order, as "time 13:05:00" and "date 03-17-1987": what the clock was set to.
    std::vector<std::string> clockSettings() const {
        std::vector<std::string> settings;
        for (const auto& event : events)
            if (event.rfind("time ", 0) == 0 || event.rfind("date ", 0) == 0) settings.push_back(event);
        return settings;
    }

    bool consoleIsInteractive() override { return interactive; }
    void closeAllFiles() override {
        files().closeAll();
        events.push_back("close all");
    }
    void pauseBriefly() override { events.push_back("pause"); }
    void restoreConsole() override { restored = true; }
    void tellUser(const std::string& line) override { toldUser.push_back(line); }

protected:
    void doClearScreen() override {
        screenBeforeClear.push_back(screen.text());
        screen.clear();
        events.push_back("clear");
    }
    void doPrint(const Text& text, bool endLine) override { screen.print(text, endLine); }
    void doPrintRunOn(const Text& text) override { screen.printRunOn(text); }
    Text doPollKey() override {
        if (keys.empty()) throw Failure(inputPastEndOfFile);
        Text key = keys.front();
        keys.pop_front();
        return key;
    }
    Text doInputLine(const Text& prompt) override {
        if (typedLines.empty()) throw Failure(inputPastEndOfFile);
        TypedLine line = typedLines.front();
        typedLines.pop_front();
        screen.print(prompt + line.text, false);
        if (line.breaks) throw BreakRequested();
        screen.newLine();
        return line.text;
    }
    void doOpenFile(const Text& name, int channel, FileMode mode) override {
        events.push_back("open " + name);
        files().open(name, channel, mode);
    }
    bool doAtEnd(int channel) override { return files().atEnd(channel); }
    Text doReadChannelLine(int channel) override { return files().readLine(channel); }
    void doWriteChannelLine(int channel, const Text& text) override { files().writeLine(channel, text); }
    void doCloseChannel(int channel) override {
        events.push_back("close " + std::to_string(channel));
        files().close(channel);
    }
    void doDeleteFile(const Text& name) override {
        events.push_back("delete " + name);
        files().remove(name);
    }
    int doRunCommandLine(const Text& commandLine, bool interruptible) override {
        auto interrupt = interruptible ? commandInterrupts.find(commandLine) : commandInterrupts.end();
        // Typed before it, the interrupt keeps the command from running.
        if (interrupt != commandInterrupts.end() && interrupt->second < 0)
            throw interruption(Interrupted::noCommandRan);
        events.push_back("run " + commandLine);
        commands.push_back(commandLine);
        screenAtCommand.push_back(screen.text());
        if (auto effect = commandEffects.find(commandLine); effect != commandEffects.end()) effect->second(*this);
        // A program's output ends its last line.
        if (screen.cursorColumn() != 0) screen.newLine();
        auto error = commandErrors.find(commandLine);
        const int status = error != commandErrors.end() ? error->second : 0;
        if (interrupt != commandInterrupts.end()) throw interruption(status);
        return status;
    }
    void doPrintListedName(const Text& dosName) override {
        auto listed = listedNames.find(dosName);
        screen.print(listed != listedNames.end() ? listed->second : dosName, false);
    }
    Text doPathFromStartFolder(const Text& typed) override {
        auto path = pathsFromStartFolder.find(typed);
        return path != pathsFromStartFolder.end() ? path->second : typed;
    }
    Text doReadDate() override { return clockDate; }
    Text doReadTime() override { return clockTime; }
    void doSetDate(const DosDate& date) override { events.push_back("date " + formatDosDate(date)); }
    void doSetTime(const DosTime& time) override { events.push_back("time " + formatDosTime(time)); }
    void doFlushFolder() override { events.push_back("flush folder"); }
    void doOfferPlan(const ArchivePlan& archive) override {
        offered.push_back({archive.date + " " + archive.time});
        offered.back().insert(offered.back().end(), archive.commandLines.begin(), archive.commandLines.end());
    }
    int doRunPlannedCommand(PlanPosition position, const Text& commandLine) override {
        plannedPositions.push_back(std::to_string(position.archive) + "." + std::to_string(position.command));
        return doRunCommandLine(commandLine, true);
    }
    std::vector<std::vector<int>> doEndedAhead(std::size_t firstArchive) override {
        events.push_back("ended ahead from " + std::to_string(firstArchive));
        return ranAhead;
    }
    void doKeepOldArchives(const std::vector<Text>& dosNames) override {
        std::string asked =
            "keep " + std::to_string(commands.size()) + ", " + std::to_string(offered.size()) + " offered:";
        for (const Text& name : dosNames) asked += " " + name;
        keptArchives.push_back(asked);
    }
    void doSettleKeptArchives() override { keptArchives.push_back("settle " + std::to_string(commands.size())); }
    std::vector<KeptArchive> doKeptArchives() override {
        events.push_back("read kept archives");
        return keptToPutBack;
    }
    KeptArchiveCheck doCheckKeptArchive(std::size_t archive) override {
        if (interruptedBeforeKept.count(archive) != 0) throw interruption(Interrupted::noCommandRan);
        events.push_back("check " + std::to_string(archive));
        auto check = keptChecks.find(archive);
        return check != keptChecks.end() ? check->second : KeptArchiveCheck{};
    }
    std::string doPutBackKeptArchive(std::size_t archive) override {
        if (interruptedPuttingBack.count(archive) != 0) throw interruption(Interrupted::noCommandRan);
        events.push_back("put back " + std::to_string(archive));
        auto refusal = putBackRefusals.find(archive);
        return refusal != putBackRefusals.end() ? refusal->second : "";
    }
    void doLetGoKeptArchive(std::size_t archive) override { events.push_back("let go " + std::to_string(archive)); }
    std::string doSettlePutBack() override {
        events.push_back("settle put-back");
        return settleRefusal;
    }
    void doPrintHostText(const std::string& text) override { screen.print(text, false); }
    DosVersion doDosVersion() override { return version; }
    void doShowProgress(int number, int total, const Text& name) override {
        events.push_back("progress " + std::to_string(number) + " of " + std::to_string(total) + " " + name);
    }
    Text doEnterFolder(const Text& folder, bool keepTimes) override {
        if (interruptedBefore.count(folder) != 0) throw interruption(Interrupted::noCommandRan);
        events.push_back("enter " + folder + (keepTimes ? " keeping times" : ""));
        if (entered_ > 0) {
            folderPaths_.push_back(this->folder / ("entered" + std::to_string(entered_)));
            std::filesystem::create_directory(folderPaths_.back());
            folderFds_.push_back(::open(folderPaths_.back().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            folderFiles_.emplace_back(folderFds_.back());
        }
        current_ = entered_++;
        if (auto refused = refusedFolders.find(folder); refused != refusedFolders.end()) return refused->second;
        if (!folderListingErrors.empty()) {
            auto status = folderListingErrors.find(folder);
            commandErrors["dir > jxqrtemp.fil"] = status != folderListingErrors.end() ? status->second : 0;
        }
        if (auto listing = folderListings.find(folder); listing != folderListings.end()) {
            const std::string bytes = listing->second;
            commandEffects["dir > jxqrtemp.fil"] = [bytes](ScriptedPlatform& p) { p.writeFile("jxqrtemp.fil", bytes); };
        }
        return "";
    }
    void doResumeFolder(std::size_t entered) override {
        events.push_back("resume " + std::to_string(entered));
        current_ = entered;
    }
    std::size_t doFoldersHeldAtMost() override { return foldersHeld; }
    void doNoteFolderChanged() override { events.push_back("folder changed"); }
    void doEndRun() override {
        files().closeAll();
        ended = true;
    }

private:
    Interrupted interruption(int commandStatus) const {
        return Interrupted(commandStatus, interruptCause, interruptExitStatus);
    }

    HostFiles& files() { return folderFiles_[current_]; }

    // Per folder entered (the first in the test's folder): its path, descriptor and files.
    std::vector<std::filesystem::path> folderPaths_;
    std::vector<int> folderFds_;
    std::deque<HostFiles> folderFiles_;
    std::size_t entered_ = 0;
    std::size_t current_ = 0;
};

} // namespace kestra::testing
