#pragma once
// The DOS services behind one interface. The run calls only the public
// operations below; each returns its result or throws Failure carrying the
// error number and the place of the call, so that nothing in the run ever
// tests for failure. Hosts implement the protected do* operations and throw
// Failure with the error number alone.

#include <source_location>
#include <string>

#include "dos/clock_text.h"
#include "dos/text.h"
#include "platform/failure.h"

namespace kestra {

enum class FileMode { reading, writing };

// What a command that does not succeed means to the run.
enum class CommandFailure {
    // The run goes on: runCommandLine returns false.
    returned,
    // The run ends: runCommandLine throws Failure with the error number the command ended with.
    endsRun,
};

// The longest command line the interpreter takes.
inline constexpr std::size_t maxCommandLineLength = 124;

struct DosVersion {
    int major = 0;
    int minor = 0;
};

class PlatformServices {
public:
    using Where = std::source_location;

    virtual ~PlatformServices() = default;

    // All 25 rows blank, light grey on black; cursor at row 1, column 1.
    void clearScreen(Where where = Where::current()) {
        guard(where, [&] { doClearScreen(); });
    }
    // Text at the cursor (a text too long for the rest of a started row begins on the next row); then, with endLine, column 1 of the next row.
    void print(const Text& text, bool endLine, Where where = Where::current()) {
        guard(where, [&] { doPrint(text, endLine); });
    }
    // print(text, true).
    void printLine(const Text& text, Where where = Where::current()) {
        guard(where, [&] { doPrint(text, true); });
    }
    // Text right after what stands at the cursor, never begun on a new row for its length (a full row still goes on to the next).
    void printRunOn(const Text& text, Where where = Where::current()) {
        guard(where, [&] { doPrintRunOn(text); });
    }
    // Returns at once: "" when no key waits, else one character, or character 0 and the scan code; no echo.
    Text pollKey(Where where = Where::current()) {
        return guard(where, [&] { return doPollKey(); });
    }
    // Prints the prompt, reads up to 255 edited characters until Enter, leaves the cursor at column 1 of the next row; a break throws BreakRequested.
    Text inputLine(const Text& prompt, Where where = Where::current()) {
        return guard(where, [&] { return doInputLine(prompt); });
    }
    // Opens a file of the current folder as channel 1 or 2; reading needs it to exist, writing creates or empties it.
    void openFile(const Text& name, int channel, FileMode mode, Where where = Where::current()) {
        guard(where, [&] { doOpenFile(name, channel, mode); });
    }
    // True when no byte is left on the channel or the next one is 1Ah.
    bool atEnd(int channel, Where where = Where::current()) {
        return guard(where, [&] { return doAtEnd(channel); });
    }
    // Bytes up to a CR (not kept; one LF after it skipped); 1Ah ends the line and the file; a last line without CR comes back whole.
    Text readChannelLine(int channel, Where where = Where::current()) {
        return guard(where, [&] { return doReadChannelLine(channel); });
    }
    // The text's bytes, then CR LF.
    void writeChannelLine(int channel, const Text& text, Where where = Where::current()) {
        guard(where, [&] { doWriteChannelLine(channel, text); });
    }
    // Writes out and closes the channel; a channel not open is passed over.
    void closeChannel(int channel, Where where = Where::current()) {
        guard(where, [&] { doCloseChannel(channel); });
    }
    // Removes the file of the current folder (a link itself, never its target).
    void deleteFile(const Text& name, Where where = Where::current()) {
        guard(where, [&] { doDeleteFile(name); });
    }
    // Runs the text (at most 124 characters) through the command interpreter with "/C" and waits for it;
    // true when it succeeded (exit status 0); else false, or with CommandFailure::endsRun Failure.
    bool runCommandLine(const Text& commandLine, CommandFailure onFailure, Where where = Where::current()) {
        return guard(where, [&] {
            // A rule of the service itself, before any host is asked.
            if (commandLine.size() > maxCommandLineLength) throw Failure(illegalFunctionCall);
            const int errorNumber = doRunCommandLine(commandLine);
            if (errorNumber != 0 && onFailure == CommandFailure::endsRun) throw Failure(errorNumber);
            return errorNumber == 0;
        });
    }
    // The DOS clock's date as "MM-DD-YYYY".
    Text readDate(Where where = Where::current()) {
        return guard(where, [&] { return doReadDate(); });
    }
    // The DOS clock's time as "HH:MM:SS", to the nearest second.
    Text readTime(Where where = Where::current()) {
        return guard(where, [&] { return doReadTime(); });
    }
    // Sets the DOS clock's date from a month-day-year text; a text the clock refuses fails with 5.
    void setDate(const Text& date, Where where = Where::current()) {
        guard(where, [&] {
            // The clock's own rule, before any host is asked.
            auto parsed = parseDosDate(date);
            if (!parsed) throw Failure(illegalFunctionCall);
            doSetDate(*parsed);
        });
    }
    // Sets the DOS clock's time from an hour:minute[:second] text; a text the clock refuses fails with 5.
    void setTime(const Text& time, Where where = Where::current()) {
        guard(where, [&] {
            auto parsed = parseDosTime(time);
            if (!parsed) throw Failure(illegalFunctionCall);
            doSetTime(*parsed);
        });
    }
    // The version of the system the run is on.
    DosVersion dosVersion(Where where = Where::current()) {
        return guard(where, [&] { return doDosVersion(); });
    }
    // How far the batch is: archive number of total, and its name; shown outside the screen or not at all.
    void showProgress(int number, int total, const Text& name, Where where = Where::current()) {
        guard(where, [&] { doShowProgress(number, total, name); });
    }
    // The normal end: files closed, terminal restored, screen unchanged.
    void endRun(Where where = Where::current()) {
        guard(where, [&] { doEndRun(); });
    }

    // For the reports: true when neither standard input nor standard output is redirected.
    virtual bool consoleIsInteractive() = 0;
    // For the reports: closes every open channel, never failing.
    virtual void closeAllFiles() = 0;
    // For the reports: a short pause before typed keys are thrown away.
    virtual void pauseBriefly() = 0;
    // For the reports: the terminal back as it was found; safe to call more than once.
    virtual void restoreConsole() = 0;

protected:
    virtual void doClearScreen() = 0;
    virtual void doPrint(const Text& text, bool endLine) = 0;
    virtual void doPrintRunOn(const Text& text) = 0;
    virtual Text doPollKey() = 0;
    virtual Text doInputLine(const Text& prompt) = 0;
    virtual void doOpenFile(const Text& name, int channel, FileMode mode) = 0;
    virtual bool doAtEnd(int channel) = 0;
    virtual Text doReadChannelLine(int channel) = 0;
    virtual void doWriteChannelLine(int channel, const Text& text) = 0;
    virtual void doCloseChannel(int channel) = 0;
    virtual void doDeleteFile(const Text& name) = 0;
    // 0 when the command succeeded, else the DOS error number its end stands for.
    virtual int doRunCommandLine(const Text& commandLine) = 0;
    virtual Text doReadDate() = 0;
    virtual Text doReadTime() = 0;
    virtual void doSetDate(const DosDate& date) = 0;
    virtual void doSetTime(const DosTime& time) = 0;
    virtual DosVersion doDosVersion() = 0;
    virtual void doShowProgress(int number, int total, const Text& name) = 0;
    virtual void doEndRun() = 0;

private:
    // Gives a failure without a place the place of the run's call.
    template <typename Operation>
    static auto guard(const Where& where, Operation&& operation) -> decltype(operation()) {
        try {
            return operation();
        } catch (const Failure& failure) {
            if (failure.placed()) throw;
            throw Failure(failure.errorNumber(), placeOf(where));
        }
    }
};

} // namespace kestra
