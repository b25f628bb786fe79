#pragma once
// The DOS services of an unattended run: the host's files, commands, clock
// and folders, with a screen made for logs. Lines go out as plain UTF-8,
// never an escape sequence, and no key is read: the terminal is left as it
// is. The output of each archiver command is held and written, indented,
// under the next line the run ends that names its archive, so that the line
// that tells what happened stands above the archiver's own. At a terminal
// one progress line stands below the lines, written over in place.

#include <map>
#include <string>

#include "host/host_platform.h"

namespace kestra {

class LogPlatform : public HostPlatform {
public:
    // With commentFd >= 0, every command reads it from its start as its standard input.
    LogPlatform(HostOptions options, int commentFd);
    ~LogPlatform() override;

    bool consoleIsInteractive() override { return false; }
    void pauseBriefly() override {}
    void restoreConsole() override;

protected:
    void doClearScreen() override {}
    void doPrint(const Text& text, bool endLine) override;
    void doPrintRunOn(const Text& text) override;
    Text doPollKey() override { return ""; }
    Text doInputLine(const Text& prompt) override;
    int showRanAhead(const PlanRunner::Ran& ran) override;
    int runInLine(const Text& commandLine, bool interruptible) override;
    void doPrintListedName(const Text& dosName) override;
    void doPrintHostText(const std::string& text) override;
    void doShowProgress(int number, int total, const Text& dosName) override;
    bool interruptTyped() override;
    void doResumeFolder(std::size_t entered) override;

private:
    // Bytes for the log, the progress line taken away first.
    void write(const std::string& bytes);
    // Ends the line, then writes what the last command said.
    void endLine();
    void writeHeld();
    void clearProgress();
    // A listed name (after its folder, as the run gives it) as the log shows it.
    std::string shownName(const Text& dosName);

    int commentFd_;
    bool terminal_;
    bool progressShown_ = false;
    // What the last archiver command wrote, not yet in the log.
    std::string held_;
    // The archive (as the run names it) whose command wrote held_; empty for no archive's.
    Text heldFor_;
    // The line being written names heldFor_'s archive.
    bool lineNamesHeld_ = false;
    // The archive the batch is at, as the run names it in its progress.
    Text progressName_;
    // What a failed listing said, by the enterFolder call of its folder: it stands under the line that names
    // the folder, at the folder's turn.
    std::map<std::size_t, std::string> listingsSaid_;
    // The names shown so far: a folder's listing goes with its run, and the
    // end names failed archives of every folder.
    std::map<Text, std::string> shownNames_;
};

} // namespace kestra
