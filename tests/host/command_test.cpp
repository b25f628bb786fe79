/*
 * Tests what surrounds a command line run through an outside interpreter: the signal handlers
 * while the command has the terminal, the choice of interpreter, the environment the child gets,
 * and what its ending means to the caller. The first tests call the helpers directly with made-up
 * environments. The CommandRun tests start real child processes through HostPlatform, with small
 * shell scripts named by COMSPEC, and learn what happened from a record file, a file standing in
 * for the screen, the returned status or the exception. Signal handlers and the count of folder
 * flushes belong to the whole test process, so tests put them back or compare against a starting
 * value.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/host/host_test_support.h"
#include "dos/dos_clock.h"
#include "host/command.h"
#include "host/command_terminal.h"
#include "host/host_platform.h"

namespace kestra {
namespace {

using hosttest::Environment;
using hosttest::readFile;
using hosttest::TempFolder;
using hosttest::writeFile;

// While a command has the terminal the tool notes Ctrl-C, or ignores it for a command that is not to be
// interrupted; the quit key is ignored; afterwards both handlers are the ones found.
TEST(CommandHasTerminal, NotesOrIgnoresTheInterruptMeanwhileAndPutsTheHandlersBack) {
    for (bool noteInterrupt : {true, false}) {
        struct sigaction found {
        }, foundQuit{};
        // With a null new action sigaction changes nothing and only reports the handler in place.
        ASSERT_EQ(sigaction(SIGINT, nullptr, &found), 0);
        ASSERT_EQ(sigaction(SIGQUIT, nullptr, &foundQuit), 0);
        {
            // The inner block ends this object's life before the handlers are read again below;
            // its destructor is what puts them back.
            CommandHasTerminal lent(false, noteInterrupt);
            // The second pass follows one that raised SIGINT, so this also shows that an earlier
            // note does not carry over into a new object.
            EXPECT_FALSE(interruptNoted());
            struct sigaction quit {};
            ASSERT_EQ(sigaction(SIGQUIT, nullptr, &quit), 0);
            EXPECT_EQ(quit.sa_handler, SIG_IGN);
            // Noted or ignored (as it is where it was ignored at the start), it leaves the test process running.
            ASSERT_EQ(::raise(SIGINT), 0);
            // raise returns only after a handler has run, so the note can be read at once. Where
            // SIGINT was already ignored when the tests started, no note is expected even with
            // noteInterrupt true.
            EXPECT_EQ(interruptNoted(), noteInterrupt && !ignoredAtStart(SIGINT));
        }
        struct sigaction after {
        }, afterQuit{};
        ASSERT_EQ(sigaction(SIGINT, nullptr, &after), 0);
        ASSERT_EQ(sigaction(SIGQUIT, nullptr, &afterQuit), 0);
        EXPECT_EQ(after.sa_handler, found.sa_handler) << noteInterrupt;
        EXPECT_EQ(afterQuit.sa_handler, foundQuit.sa_handler) << noteInterrupt;
    }
}

// The name must match in case and be followed directly by the equals sign, and the search goes in
// the order of the entries: COMSPEC=/first wins over COMSPEC=/second, while comspec=/lower is
// passed over.
TEST(Comspec, OnlyTheFirstExactEntryCounts) {
    struct Case {
        std::vector<std::string> entries;
        // nullopt means that no entry matched, which is different from an entry that is there with
        // nothing after its equals sign.
        std::optional<std::string> found;
    } cases[] = {
        {{"PATH=/bin", "COMSPEC=/a/shell"}, "/a/shell"},
        {{"comspec=/lower", "Comspec=/mixed"}, std::nullopt},
        {{"comspec=/lower", "COMSPEC=/upper"}, "/upper"},
        {{"COMSPEC=/first", "COMSPEC=/second"}, "/first"},
        {{"COMSPECX=/longer", "XCOMSPEC=/prefixed", " COMSPEC=/blank"}, std::nullopt},
        {{"COMSPEC"}, std::nullopt},
        {{"COMSPEC="}, ""},
        {{}, std::nullopt},
    };
    for (auto& c : cases) {
        Environment env(c.entries);
        EXPECT_EQ(comspecFrom(env.get()), c.found) << ::testing::PrintToString(c.entries);
    }
}

TEST(Comspec, WithoutItTheBundledInterpreterBesideTheProgram) {
    // The argument does not show in the result: the folder checked below is that of the running
    // test binary. The folders are compared as file system objects, so a symbolic link or another
    // spelling of the path does not matter.
    std::string interpreter = bundledInterpreter("ignored");
    EXPECT_EQ(std::filesystem::path(interpreter).filename(), "kestra-shell");
    // The test binary lands beside kestra, so its folder is the programs' folder.
    EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(interpreter).parent_path(), KESTRA_BIN_DIR));
}

TEST(ChildEnvironment, InheritsAllAndCarriesTheClockOnce) {
    Environment env({"PATH=/bin", "KESTRA_DOS_CLOCK_OFFSET=999", "HOME=/root"});
    // The kept entries stay in their order, the inherited 999 is dropped from its place, and the
    // tool's own variables follow at the end. The vectors are compared element by element, so a
    // change of that order fails here.
    EXPECT_EQ(childEnvironment(env.get(), -3600),
              (std::vector<std::string>{"PATH=/bin", "HOME=/root", "KESTRA_DOS_CLOCK_OFFSET=-3600",
                                        "KESTRA_FOLDER_FLUSH=caller"}));
}

TEST(ChildEnvironment, CarriesTheRunsOwnListingAndNoneInherited) {
    // A run started from a command of another run hands down its own.
    Environment env({"KESTRA_LISTING_FD=4", "A=1", "KESTRA_LISTING_FDX=2"});
    // The inherited descriptor 4 goes and the given 7 is appended last. KESTRA_LISTING_FDX stays,
    // since only its beginning is the same.
    EXPECT_EQ(childEnvironment(env.get(), 0, 7),
              (std::vector<std::string>{"A=1", "KESTRA_LISTING_FDX=2", "KESTRA_DOS_CLOCK_OFFSET=0",
                                        "KESTRA_FOLDER_FLUSH=caller", "KESTRA_LISTING_FD=7"}));
    // Without a third argument the inherited entry is still dropped, and none takes its place.
    EXPECT_EQ(childEnvironment(env.get(), 0),
              (std::vector<std::string>{"A=1", "KESTRA_LISTING_FDX=2", "KESTRA_DOS_CLOCK_OFFSET=0",
                                        "KESTRA_FOLDER_FLUSH=caller"}));
}

TEST(ChildEnvironment, CarriesTheFolderFlushOnceWhateverWasInherited) {
    struct Case {
        std::vector<std::string> inherited;
        // What must be left of the inherited entries; the two variables that are added in every
        // case are appended in the loop.
        std::vector<std::string> handed;
    } cases[] = {
        {{"A=1"}, {"A=1"}},
        {{"KESTRA_FOLDER_FLUSH=self", "A=1"}, {"A=1"}},
        {{"KESTRA_FOLDER_FLUSH=caller", "KESTRA_FOLDER_FLUSH=", "A=1"}, {"A=1"}},
        // Only the variable itself: names that merely begin alike stay.
        {{"KESTRA_FOLDER_FLUSHED=1", "KESTRA_FOLDER_FLUSH"}, {"KESTRA_FOLDER_FLUSHED=1", "KESTRA_FOLDER_FLUSH"}},
    };
    for (auto& c : cases) {
        Environment env(c.inherited);
        std::vector<std::string> expected = c.handed;
        expected.push_back("KESTRA_DOS_CLOCK_OFFSET=0");
        expected.push_back("KESTRA_FOLDER_FLUSH=caller");
        EXPECT_EQ(childEnvironment(env.get(), 0), expected) << ::testing::PrintToString(c.inherited);
    }
}

// A constant time keeps the clock's offset the same between the child's start and the later call
// of clockOffset, so the two can be compared exactly.
std::time_t fixedNow() { return 1'700'000'000; }

// A HostPlatform on no terminal, with a tiny test interpreter as COMSPEC
// that records what it was started with.
class CommandRun : public ::testing::Test {
protected:
    void SetUp() override {
        // The script writes its argument count, each argument in brackets on a line of its own,
        // both variables with the number of entries found for each, its mask of ignored signals
        // and its folder. The redirection creates the record as soon as the script runs, so a
        // missing record proves that it never started. The last echo lies outside the braces and
        // goes to standard output.
        std::string script =
            "#!/bin/sh\n"
            "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done\n"
            "  echo \"offset=$KESTRA_DOS_CLOCK_OFFSET\"\n"
            "  env | grep -c '^KESTRA_DOS_CLOCK_OFFSET='\n"
            "  echo \"flush=$KESTRA_FOLDER_FLUSH\"\n"
            "  env | grep -c '^KESTRA_FOLDER_FLUSH='\n"
            "  grep '^SigIgn' /proc/$$/status\n"
            "  pwd; } > \"" +
            record +
            "\"\n"
            "echo child output\n";
        writeFile(interpreter, script);
        chmod(interpreter.c_str(), 0755);
        // O_CLOEXEC closes this descriptor number in the started interpreter, so the child's text
        // reaches the file only through the standard output it is given.
        output = open(screenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    void TearDown() override {
        close(output);
        close(input);
    }

    // The environment array handed over belongs to env, a member that outlives the platform held
    // by the test body. Each call replaces it, so a platform from an earlier call must be gone by
    // then, as it is in the loops below. The stale 999 and self are there to be replaced.
    std::unique_ptr<HostPlatform> platformWith(const std::string& comspec) {
        env = std::make_unique<Environment>(std::vector<std::string>{
            "PATH=/usr/bin:/bin", "KESTRA_DOS_CLOCK_OFFSET=999", "KESTRA_FOLDER_FLUSH=self", "COMSPEC=" + comspec});
        HostOptions options;
        options.inputFd = input;
        options.outputFd = output;
        options.now = fixedNow;
        options.environment = env->get();
        return std::make_unique<HostPlatform>(options);
    }

    // Runs the line in the mode where a bad ending is thrown, and gives the error number, or 0
    // when nothing was thrown.
    int failureOf(PlatformServices& platform, const Text& line) {
        try {
            platform.runCommandLine(line, CommandFailure::endsRun);
        } catch (const Failure& failure) {
            return failure.errorNumber();
        }
        return 0;
    }

    TempFolder folder;
    // The blank in the name shows that the COMSPEC path is started whole, not split into words.
    std::string interpreter = folder / "tiny shell";
    std::string record = folder / "record";
    std::string screenFile = folder / "screen";
    std::unique_ptr<Environment> env;
    int output = -1;
    int input = -1;
};

TEST_F(CommandRun, StartsTheInterpreterWithSlashCAndTheText) {
    auto platform = platformWith(interpreter);
    platform->print("note line", true);
    // Moves the clock away from the host's, so that the offset the child records is not zero.
    platform->setDate("03-17-1987");
    EXPECT_EQ(platform->runCommandLine("pkzip -z BACKUP   <comment \x81.txt", CommandFailure::returned), 0);
    std::string got = readFile(record);
    EXPECT_NE(got.find("2\n[/C]\n[pkzip -z BACKUP   <comment \u00FC.txt]\n"), std::string::npos) << got;
    EXPECT_NE(got.find("offset=" + std::to_string(platform->clockOffset()) + "\n1\n"), std::string::npos) << got;
    // A stale inherited value is replaced, never doubled.
    EXPECT_NE(got.find("flush=caller\n1\n"), std::string::npos) << got;
    EXPECT_NE(platform->clockOffset(), 0);
    // The child writes straight to the screen, after what the run printed.
    EXPECT_EQ(readFile(screenFile), "note line\nchild output\n");
}

// A signal that is ignored stays ignored across exec, whereas a caught one falls back to its
// default. The tool ignores the quit key while a command runs, so the child needs it set back
// before the interpreter starts.
TEST_F(CommandRun, TheChildGetsCtrlCAndQuitInTheirDefaultForm) {
    auto platform = platformWith(interpreter);
    platform->runCommandLine("x", CommandFailure::returned);
    std::string got = readFile(record);
    auto at = got.find("SigIgn:");
    ASSERT_NE(at, std::string::npos) << got;
    // Skips the seven characters of the label; stoull passes over the white space after it and
    // reads the mask as hexadecimal.
    unsigned long long ignored = std::stoull(got.substr(at + 7), nullptr, 16);
    // Signal n has bit n - 1 in the mask: SIGINT is 2 and SIGQUIT is 3, so the bits tested are 0x2
    // and 0x4.
    EXPECT_EQ(ignored & ((1ull << (SIGINT - 1)) | (1ull << (SIGQUIT - 1))), 0u) << got;
    // And the tool has its own handling back afterwards.
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_NE(now.sa_handler, SIG_IGN);
}

TEST_F(CommandRun, AtMost124Characters) {
    auto platform = platformWith(interpreter);
    // The refused line has to come first, because the accepted one creates the record whose
    // absence is checked in between. The limit counts the text alone, without the switch.
    EXPECT_EQ(failureOf(*platform, std::string(125, 'a')), illegalFunctionCall);
    EXPECT_FALSE(std::filesystem::exists(record)) << "nothing may run";
    EXPECT_EQ(failureOf(*platform, std::string(124, 'a')), 0);
    EXPECT_NE(readFile(record).find("[" + std::string(124, 'a') + "]"), std::string::npos);
}

TEST_F(CommandRun, AnInterpreterThatCannotStartFailsWith5) {
    std::string notExecutable = folder / "plain";
    writeFile(notExecutable, "#!/bin/sh\necho ran > \"" + record + "\"\n");
    chmod(notExecutable.c_str(), 0644);
    std::string noInterpreterLine = folder / "bare";
    // No #! line: a shell would run it, an exec does not.
    writeFile(noInterpreterLine, "echo ran > \"" + record + "\"\n");
    chmod(noInterpreterLine.c_str(), 0755);
    // Each of these fails at the start itself, and each must give the same error number. Both
    // scripts would write the record if they ran, so its absence after the loop covers them
    // together.
    for (const std::string& comspec :
         {folder / "missing", notExecutable, noInterpreterLine, folder.path(), std::string()}) {
        auto platform = platformWith(comspec);
        EXPECT_EQ(failureOf(*platform, "dir > jxqrtemp.fil"), illegalFunctionCall) << comspec;
    }
    EXPECT_FALSE(std::filesystem::exists(record));
}

// Every ending is run twice, once in each mode. With exit 61 the first call returns 61 and the
// second throws diskFull; with exit 1 the second throws deviceIoError. A child killed by SIGTERM,
// signal 15, counts as status 143.
TEST_F(CommandRun, TheExitStatusComesBackOrEndsTheRunWithTheErrorNumberItStandsFor) {
    struct Case {
        std::string end;
        int status;
        int errorNumber;
    } cases[] = {
        {"exit 0", 0, 0},
        // The DOS error numbers the interpreter ends with for its own failures.
        {"exit 61", 61, diskFull},
        {"exit 70", 70, permissionDenied},
        {"exit 75", 75, pathFileAccessError},
        {"exit 53", 53, fileNotFound},
        {"exit 5", 5, illegalFunctionCall},
        // A program that could not start.
        {"exit 127", 127, illegalFunctionCall},
        {"exit 126", 126, illegalFunctionCall},
        // Anything else, a signal included: the archiver's own statuses come back as they are.
        {"exit 1", 1, deviceIoError},
        {"exit 3", 3, deviceIoError},
        {"exit 6", 6, deviceIoError},
        {"exit 255", 255, deviceIoError},
        {"kill -TERM $$", 128 + SIGTERM, deviceIoError},
    };
    std::string ending = folder / "ending";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end);
        // The same file is rewritten for each case, so the platform made after it starts the new
        // ending.
        writeFile(ending, "#!/bin/sh\n" + c.end + "\n", 0755);
        auto platform = platformWith(ending);
        EXPECT_EQ(platform->runCommandLine("pkzip -d X Y", CommandFailure::returned), c.status);
        EXPECT_EQ(failureOf(*platform, "dir > jxqrtemp.fil"), c.errorNumber);
    }
}

// The user's interrupt during a command of the batch, or typed between two
// of them, stops the batch once the command has ended; during the listing
// it is the command's alone.
TEST_F(CommandRun, AnInterruptDuringABatchCommandStopsTheBatchOnceTheCommandEnds) {
    // $PPID is the process that started the script, here the test itself, and $$ is the script. In
    // the first case the tool notes the interrupt and goes on waiting until the script has killed
    // itself, giving 128 + 2 = 130. In the second the command ends with 0, and the batch is
    // stopped nevertheless.
    struct Case {
        const char* what;
        std::string end;
        CommandFailure onFailure;
        int interruptStatus; // -2: no interrupt
    } cases[] = {
        {"the command abandons its work", "kill -INT $PPID; kill -INT $$", CommandFailure::returned, 128 + SIGINT},
        {"the command finishes all the same", "kill -INT $PPID; exit 0", CommandFailure::returned, 0},
        {"a listing", "kill -INT $PPID; exit 0", CommandFailure::endsRun, -2},
        {"no interrupt", "exit 0", CommandFailure::returned, -2},
    };
    std::string ending = folder / "ending";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(ending, "#!/bin/sh\n" + c.end + "\n", 0755);
        auto platform = platformWith(ending);
        // No exit status is negative, so -2 cannot be mistaken for the status that an Interrupted
        // carries.
        int caught = -2;
        try {
            platform->runCommandLine("pkzip -d X Y", c.onFailure);
        } catch (const Interrupted& interrupt) {
            caught = interrupt.commandStatus();
        }
        EXPECT_EQ(caught, c.interruptStatus);
    }
}

// The commands leave the folder's flush to the host, which flushes when the
// batch says an archive's edits are done, at the normal end, at the reports'
// way out and when the platform goes; and only when a command ran since the
// last flush. Setting the clock flushes nothing.
TEST_F(CommandRun, TheFolderIsFlushedOnceAfterTheCommandsOfEachArchive) {
    auto platform = platformWith(interpreter);
    // Settles a flush that an earlier test may still owe, so that it is not counted here.
    flushFolderIfCommandRan();
    const int start = folderFlushCount();
    // The steps build on one another and must stay in this order. The last field is the running
    // total since the start, not the step's own share: four commands for the first archive lead to
    // one flush, and asking again leaves the total at 1.
    struct Step {
        const char* name;
        // The operations hold the platform by reference, which lets the last step destroy it. No
        // step that uses the platform can come after that one.
        std::function<void()> operation;
        int flushes;
    } steps[] = {
        {"listing", [&] { platform->runCommandLine("dir > jxqrtemp.fil", CommandFailure::returned); }, 0},
        {"first archive's time", [&] { platform->setTime("13:05"); }, 0},
        {"first archive's date", [&] { platform->setDate("03-17-87"); }, 0},
        {"erase", [&] { platform->runCommandLine("pkzip -d A README", CommandFailure::returned); }, 0},
        {"add", [&] { platform->runCommandLine("pkzip -a A ADDFILE.TXT", CommandFailure::returned); }, 0},
        {"comment", [&] { platform->runCommandLine("pkzip -z A <KESTRA.CMT", CommandFailure::returned); }, 0},
        {"first archive done", [&] { platform->flushFolder(); }, 1},
        {"flushed again", [&] { platform->flushFolder(); }, 1},
        {"second archive's time", [&] { platform->setTime("10:15"); }, 1},
        {"second archive's date", [&] { platform->setDate("12-05-91"); }, 1},
        {"erase", [&] { platform->runCommandLine("pkzip -d B README", CommandFailure::returned); }, 1},
        {"second archive done", [&] { platform->flushFolder(); }, 2},
        {"date set back", [&] { platform->setDate("12-22-2026"); }, 2},
        {"time set back", [&] { platform->setTime("14:57:03"); }, 2},
        {"normal end", [&] { platform->endRun(); }, 2},
        {"a command before a report", [&] { platform->runCommandLine("pkzip -d C README", CommandFailure::returned); },
         2},
        {"the report's closing", [&] { platform->closeAllFiles(); }, 3},
        {"closed again", [&] { platform->closeAllFiles(); }, 3},
        {"a command before the end", [&] { platform->runCommandLine("pkzip -d D README", CommandFailure::returned); },
         3},
        {"the platform gone", [&] { platform.reset(); }, 4},
    };
    for (const auto& step : steps) {
        step.operation();
        EXPECT_EQ(folderFlushCount() - start, step.flushes) << step.name;
    }
}

// Only a command that really started makes a flush due: after the failed start even endRun, which
// is called to collect anything owed, leaves the count as it was.
TEST_F(CommandRun, ACommandThatCannotStartOwesNoFlush) {
    auto platform = platformWith(folder / "missing");
    flushFolderIfCommandRan();
    const int start = folderFlushCount();
    EXPECT_EQ(failureOf(*platform, "pkzip -d A README"), illegalFunctionCall);
    platform->endRun();
    EXPECT_EQ(folderFlushCount(), start);
}

} // namespace
} // namespace kestra
