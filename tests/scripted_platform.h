/*
 * Stands in for the console, the files, the clock and the command interpreter during a test. The
 * test fills the public queues, maps and clock texts before the run; the run's calls then reach
 * the overrides, which take their answers from there. Almost everything they do is appended to one
 * shared event list, so a test can check the order across files, clock and commands. Written lines
 * gather in a channel and reach the disk only when it is closed, which ending the run also does.
 */
#pragma once
// A platform for tests that only plays back what a test scripted and
// records what the run did: keys and typed lines from queues, the screen
// model to read, every clock setting and command line, files in a
// temporary folder of its own.

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/clock_text.h"
#include "platform/platform_services.h"
#include "platform/screen_model.h"

namespace kestra::testing {

class ScriptedPlatform : public PlatformServices {
public:
    // A typed answer; breaks means Ctrl-C after the text.
    struct TypedLine {
        Text text;
        bool breaks = false;
    };
    using Effect = std::function<void(ScriptedPlatform&)>;

    ScriptedPlatform() {
        // mkdtemp overwrites the X's in place, so the pattern has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/kestra-scripted-XXXXXX";
        folder = mkdtemp(pattern);
    }
    ~ScriptedPlatform() override {
        // With an error code given, a failed removal does not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // What the test scripts.
    std::deque<Text> keys;
    std::deque<TypedLine> typedLines;
    // Looked up by the exact command line. A command without an entry is recorded and does nothing
    // else.
    std::map<Text, Effect> commandEffects;
    // Reads return these fixed texts throughout: setting the clock is recorded but does not change
    // them.
    Text clockDate = "12-22-2026";
    Text clockTime = "14:57:03";
    DosVersion version{6, 22};
    bool interactive = false;

    // What the run did.
    std::filesystem::path folder;
    ScreenModel screen;
    std::vector<std::string> events;
    std::vector<Text> commands;
    // Entries match those of commands by index, and show the screen before the command had any
    // effect.
    std::vector<std::string> screenAtCommand;
    std::vector<std::string> screenBeforeClear;
    bool ended = false;
    bool restored = false;

    std::filesystem::path pathOf(const Text& name) const { return folder / name; }
    bool exists(const Text& name) const { return std::filesystem::exists(pathOf(name)); }
    void writeFile(const Text& name, const std::string& bytes) const {
        std::ofstream(pathOf(name), std::ios::binary) << bytes;
    }
    std::string readFile(const Text& name) const {
        std::ifstream in(pathOf(name), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }
    // The clock settings in order, as "time 13:05" and "date 03-17-87".
    std::vector<std::string> clockSettings() const {
        // Refused settings are in the list too, because the event is recorded before the text is
        // checked.
        std::vector<std::string> settings;
        for (const auto& event : events)
            if (event.rfind("time ", 0) == 0 || event.rfind("date ", 0) == 0) settings.push_back(event);
        return settings;
    }

    bool consoleIsInteractive() override { return interactive; }
    void closeAllFiles() override {
        // A channel that isn't open adds no event of its own, so "close all" may stand alone.
        for (int channel : {1, 2}) doCloseChannel(channel);
        events.push_back("close all");
    }
    void pauseBriefly() override { events.push_back("pause"); }
    void restoreConsole() override { restored = true; }

protected:
    void doClearScreen() override {
        // Saved before the clear, or the text would be lost to the test.
        screenBeforeClear.push_back(screen.text());
        screen.clear();
        events.push_back("clear");
    }
    void doPrint(const Text& text, bool endLine) override { screen.print(text, endLine); }
    Text doPollKey() override {
        // Running out of keys is a failure, so a run that asks for more than was scripted ends
        // instead of polling forever.
        if (keys.empty()) throw Failure(inputPastEndOfFile);
        Text key = keys.front();
        keys.pop_front();
        return key;
    }
    Text doInputLine(const Text& prompt) override {
        if (typedLines.empty()) throw Failure(inputPastEndOfFile);
        TypedLine line = typedLines.front();
        typedLines.pop_front();
        // The prompt and the typed text show even when Ctrl-C follows; only the new line is then
        // missing.
        screen.print(prompt + line.text, false);
        if (line.breaks) throw BreakRequested();
        screen.newLine();
        return line.text;
    }
    void doOpenFile(const Text& name, int channel, FileMode mode) override {
        events.push_back("open " + name);
        Channel& open = channels[channel];
        open.name = name;
        if (mode == FileMode::reading) {
            if (!exists(name)) throw Failure(fileNotFound);
            // The whole file is taken in at opening, so later changes on disk are not seen through
            // this channel.
            open.bytes = readFile(name);
            open.position = 0;
            open.writing = false;
        } else {
            open.bytes.clear();
            open.writing = true;
            // The file exists, empty, from the moment of opening; its old content is gone before
            // any line is written.
            writeFile(name, "");
        }
        open.isOpen = true;
    }
    bool doAtEnd(int channel) override {
        const Channel& open = channels[channel];
        // The Ctrl-Z byte ends a DOS text file, so whatever follows it is never read.
        return open.position >= open.bytes.size() || open.bytes[open.position] == '\x1A';
    }
    Text doReadChannelLine(int channel) override {
        Channel& open = channels[channel];
        Text line;
        // A line ends at CR, with a following LF taken along: "ab\r\ncd" yields "ab" and leaves
        // the position at 4, on the c. An LF without a CR stays in the line. At the end of the
        // bytes the text so far is returned, possibly empty, without a failure.
        while (open.position < open.bytes.size()) {
            char byte = open.bytes[open.position];
            if (byte == '\x1A') {
                open.position = open.bytes.size();
                break;
            }
            ++open.position;
            if (byte == '\r') {
                if (open.position < open.bytes.size() && open.bytes[open.position] == '\n') ++open.position;
                break;
            }
            line += byte;
        }
        return line;
    }
    void doWriteChannelLine(int channel, const Text& text) override { channels[channel].bytes += text + "\r\n"; }
    void doCloseChannel(int channel) override {
        Channel& open = channels[channel];
        if (!open.isOpen) return;
        if (open.writing) writeFile(open.name, open.bytes);
        open = Channel{};
        events.push_back("close " + std::to_string(channel));
    }
    void doDeleteFile(const Text& name) override {
        events.push_back("delete " + name);
        // remove returns false for a missing file, which becomes the run's file-not-found failure.
        if (!std::filesystem::remove(pathOf(name))) throw Failure(fileNotFound);
    }
    void doRunCommandLine(const Text& commandLine) override {
        // Checked before anything is recorded, so a line of 125 characters leaves no trace in
        // events or commands.
        if (commandLine.size() > 124) throw Failure(illegalFunctionCall);
        events.push_back("run " + commandLine);
        commands.push_back(commandLine);
        screenAtCommand.push_back(screen.text());
        // The effect gets this platform itself and can write files or print, as a real command
        // would.
        if (auto effect = commandEffects.find(commandLine); effect != commandEffects.end()) effect->second(*this);
        screen.startNewRowIfNeeded();
    }
    Text doReadDate() override { return clockDate; }
    Text doReadTime() override { return clockTime; }
    void doSetDate(const Text& date) override {
        events.push_back("date " + date);
        if (!parseDosDate(date)) refuse();
    }
    void doSetTime(const Text& time) override {
        events.push_back("time " + time);
        if (!parseDosTime(time)) refuse();
    }
    DosVersion doDosVersion() override { return version; }
    void doEndRun() override {
        // Closing writes out the lines still held in open channels.
        closeAllFiles();
        ended = true;
    }

private:
    [[noreturn]] void refuse() {
        // Follows the event of the setting that was refused, so both stand in the list.
        events.push_back("refused");
        throw Failure(illegalFunctionCall);
    }
    struct Channel {
        Text name;
        std::string bytes;
        std::size_t position = 0;
        bool writing = false;
        bool isOpen = false;
    };
    std::map<int, Channel> channels;
};

} // namespace kestra::testing
