/*
 * Runs the host against a pseudo-terminal: a test types bytes at it, reads what was written to it,
 * and compares its mode with the one it began with. The first tests hold a HostPlatform in the
 * test's own process and can also look at its screen model; the last ones start the real program
 * in a child and see only its output, the terminal's mode and the wait status. Output arrives with
 * a delay, so a test waits for an expected sequence before it judges what came before or after it.
 */
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utmp.h>

#include "tests/support/pty.h"
#include "tests/host/host_test_support.h"
#include "platform/failure_report.h"
#include "host/host_platform.h"
#include "host/terminal.h"

namespace kestra {
namespace {

using hosttest::PtyTerminal;
using hosttest::readFile;
using hosttest::sameMode;
using hosttest::TempFolder;
using hosttest::writeFile;

// Input and output are the same terminal, as in an ordinary interactive start.
HostOptions onTerminal(const PtyTerminal& pty) {
    HostOptions options;
    options.inputFd = pty.slave();
    options.outputFd = pty.slave();
    return options;
}

// Polls as the run's tight loops do, until a key comes or the polls run out.
Text pollForKey(PlatformServices& platform, int polls = 500) {
    // The count bounds the wait: a key that never comes gives an empty text and a failed
    // comparison, not a test that hangs. A key with a leading NUL is two characters long, so it
    // does not pass for empty.
    for (int i = 0; i < polls; ++i)
        if (Text key = platform.pollKey(); !key.empty()) return key;
    return "";
}

TEST(HostTerminal, RawModeWhileRunningAndTheModeBackAfterwards) {
    PtyTerminal pty;
    {
        HostPlatform platform(onTerminal(pty));
        termios raw = pty.currentMode();
        // With ISIG off, Ctrl-C reaches the program as byte 3 instead of raising a signal.
        EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
        EXPECT_TRUE(platform.consoleIsInteractive());
        platform.clearScreen();
        platform.restoreConsole();
        EXPECT_TRUE(sameMode(pty.currentMode(), pty.initialMode()));
        // A second restore changes nothing and writes nothing more.
        ASSERT_TRUE(pty.waitFor(terminal::restoreSequence()));
        // Measured only after the sequence has arrived; otherwise output still on its way from the
        // first restore would count against the second.
        std::size_t before = pty.output().size();
        platform.restoreConsole();
        // Gives anything wrongly written time to arrive before the sizes are compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(pty.output().size(), before);
    }
    // The destructor runs after an explicit restore here and must leave the mode as it is.
    EXPECT_TRUE(sameMode(pty.currentMode(), pty.initialMode()));
}

TEST(HostTerminal, KeyPollsDecodeTheTerminalsSequences) {
    PtyTerminal pty;
    HostPlatform platform(onTerminal(pty));
    // Keys without a character come as NUL and a scan code: up arrow 72, F1 59, Delete 83. The é
    // arrives as two UTF-8 bytes and becomes the single CP437 byte 0x82.
    struct Case {
        std::string typed;
        Text key;
    } cases[] = {
        {"\x1b[A", Text{'\0', 72}}, {"\x1bOP", Text{'\0', 59}}, {"\x1b[3~", Text{'\0', 83}},
        {"\x03", "\x03"},           {"\xc3\xa9", "\x82"},       {"\x1b", "\x1b"},
    };
    // Each key is taken before the next is typed, so the lone Escape at the end has nothing after
    // it that could make it a sequence.
    for (const auto& c : cases) {
        pty.type(c.typed);
        EXPECT_EQ(pollForKey(platform), c.key) << ::testing::PrintToString(c.typed);
    }
    // The break key, the suspend key (stops are not handled here) and
    // characters CP437 lacks give nothing at a poll.
    pty.type("\x1c\x1a\xe2\x82\xacx");
    // Getting the x first shows that the bytes before it were used up without giving a key.
    EXPECT_EQ(pollForKey(platform), "x");
    EXPECT_EQ(platform.pollKey(), "");
}

TEST(HostTerminal, LineInputEditsAndRefusesWhatCp437Lacks) {
    PtyTerminal pty;
    HostPlatform platform(onTerminal(pty));
    platform.clearScreen();
    // The euro sign is never added to the line, so the two deletes take the n and the ü: "grün"
    // becomes "gr", and N.TXT then makes "grN.TXT".
    pty.type("gr\xc3\xbcn\xe2\x82\xac\x7f\x7fN.TXT\r");
    EXPECT_EQ(platform.inputLine("File? "), "grN.TXT");
    EXPECT_EQ(platform.screen().trimmedRow(0), "File? grN.TXT");
    EXPECT_EQ(platform.screen().cursorRow(), 1);
    EXPECT_EQ(platform.screen().cursorColumn(), 0);
    ASSERT_TRUE(pty.waitFor("\x1b[?25l\r\n"));
    std::string out = pty.output();
    // The typed bytes hold no bell, so this one is the host's own.
    EXPECT_NE(out.find('\a'), std::string::npos);
    // The cursor shows only while the line is read.
    auto shown = out.find("\x1b[?25h");
    ASSERT_NE(shown, std::string::npos);
    EXPECT_NE(out.find("\x1b[?25l", shown), std::string::npos);
}

TEST(HostTerminal, EscapeAndWhatFollowsInOneBurstAreTwoKeys) {
    PtyTerminal pty;
    HostPlatform platform(onTerminal(pty));
    platform.clearScreen();
    // Typed fast or pasted, Escape reaches the tool in one read with the letter after it.
    pty.type(
        "GARBAGE\x1b"
        "ADDFILE.TXT\r");
    // Escape empties the line typed so far, and the A behind it is kept as a letter, not swallowed
    // as part of a key sequence.
    EXPECT_EQ(platform.inputLine("File? "), "ADDFILE.TXT");
    EXPECT_EQ(platform.screen().trimmedRow(0), "File? ADDFILE.TXT");
}

// The parameter is the raw byte of the key that breaks.
class BreakAtLineInput : public ::testing::TestWithParam<std::string> {};

TEST_P(BreakAtLineInput, EndsInTheBreakReportAfterTheTypedText) {
    PtyTerminal pty;
    HostPlatform platform(onTerminal(pty));
    platform.clearScreen();
    // The left arrow puts the cursor inside the text, at column 10. The break must move it to the
    // end, 8 columns of prompt plus 3 of text, or the report would overwrite the c.
    pty.type("abc\x1b[D" + GetParam() + "typed ahead");
    EXPECT_THROW(platform.inputLine("Member? "), BreakRequested);
    EXPECT_EQ(platform.screen().cursorColumn(), 11);
    // What was typed behind the break key is dropped with it.
    EXPECT_EQ(platform.pollKey(), "");

    // The report waits for a key on a terminal: keep one coming.
    std::atomic<bool> done{false};
    std::thread keys([&] {
        while (!done) {
            pty.type("k");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    int code = reportBreak(platform);
    // Set only once the report has returned, since the report needs the keys until then. The
    // thread uses pty and done by reference, so it must be joined before they go.
    done = true;
    keys.join();
    // The shell's convention for an interrupt: 128 plus signal number 2.
    EXPECT_EQ(code, 130);
    EXPECT_EQ(platform.screen().trimmedRow(0), "Member? abc*Break*");
    EXPECT_NE(platform.screen().text().find("Hit any key to return to system"), std::string::npos);
    EXPECT_TRUE(sameMode(pty.currentMode(), pty.initialMode()));
    EXPECT_TRUE(pty.waitFor(terminal::restoreSequence()));
}

INSTANTIATE_TEST_SUITE_P(Keys, BreakAtLineInput, ::testing::Values("\x03", "\x1c"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             // Test names cannot hold control bytes, so each key gets a readable
                             // one.
                             return info.param == "\x03" ? "CtrlC" : "QuitKey";
                         });

TEST(HostTerminal, ACommandRunsInTheNormalModeAndTheScreenGoesOnBelowIt) {
    TempFolder folder;
    std::string record = folder / "stty";
    std::string interpreter = folder / "sh";
    // This script takes the interpreter's place: it ignores the command it is given, and records
    // the terminal's mode as a child finds it. It sets PATH itself because the environment passed
    // below holds nothing but COMSPEC.
    writeFile(interpreter, "#!/bin/sh\nPATH=/usr/bin:/bin\nstty -a > \"" + record + "\"\necho child says hi\n");
    chmod(interpreter.c_str(), 0755);
    std::string comspec = "COMSPEC=" + interpreter;
    // Points into comspec, which must therefore outlive the platform; the null entry ends the
    // list.
    char* env[] = {comspec.data(), nullptr};

    PtyTerminal pty;
    // The terminal will answer a cursor query with row 9, column 1. Terminals count from 1 and the
    // screen model from 0, so the model is expected at row 8, column 0.
    pty.setCursorReport(9, 1);
    HostOptions options = onTerminal(pty);
    options.environment = env;
    HostPlatform platform(options);
    platform.clearScreen();
    platform.printLine("Erasing README from BACKUP");
    platform.runCommandLine("pkzip -d BACKUP README", CommandFailure::returned);

    std::istringstream words(readFile(record));
    std::set<std::string> mode{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
    // Echo stays off during the command, while line reading, signal keys and output processing are
    // on. Whole words are compared, so "-icanon" would not pass for "icanon".
    for (const char* setting : {"-echo", "icanon", "isig", "opost"}) EXPECT_TRUE(mode.count(setting)) << setting;
    // The raw mode is back once the command has ended.
    EXPECT_EQ(pty.currentMode().c_lflag & (ECHO | ICANON | ISIG), 0u);

    // The model goes on at the row the terminal reported.
    EXPECT_EQ(platform.screen().cursorRow(), 8);
    EXPECT_EQ(platform.screen().cursorColumn(), 0);
    ASSERT_TRUE(pty.waitFor("\x1b[9;1H"));
    std::string out = pty.output();
    auto wrapOn = out.find("\x1b[?7h");
    auto child = out.find("child says hi\r\n");
    auto query = out.find("\x1b[6n");
    ASSERT_NE(child, std::string::npos) << ::testing::PrintToString(out);
    // Line wrap is switched on before the child writes, and the cursor is asked for only after it
    // has written, or the answer would be out of date.
    EXPECT_LT(wrapOn, child);
    EXPECT_LT(child, query);
    EXPECT_NE(out.find("\x1b[9;1H", query), std::string::npos);
}

TEST(HostTerminal, ProgressIsTheTerminalsTitlePushedOnceAndPoppedByTheRestore) {
    PtyTerminal pty;
    HostPlatform platform(onTerminal(pty));
    platform.clearScreen();
    platform.showProgress(1, 12, "BACKUP.ZIP");
    // Control bytes of a name show as their glyphs, never act.
    platform.showProgress(2, 12, "\x01\x07\x1b.ZIP");
    platform.restoreConsole();
    ASSERT_TRUE(pty.waitFor(std::string(terminal::popTitleSequence())));
    const std::string out = pty.output();
    // A title ends at the byte 0x07, so a raw one in the name would cut it short and send the rest
    // to the screen.
    const std::string shown =
        "\x1b[22;2t\x1b]2;kestra 1 of 12: BACKUP.ZIP\x07"
        "\x1b]2;kestra 2 of 12: \u263A\u2022\u2190.ZIP\x07";
    const auto at = out.find(shown);
    ASSERT_NE(at, std::string::npos) << ::testing::PrintToString(out);
    // The search starts one past the first push, so it finds only a second one.
    EXPECT_EQ(out.find("\x1b[22;2t", at + 1), std::string::npos);
    EXPECT_NE(out.find(std::string(terminal::popTitleSequence()), at), std::string::npos);
    // A second restore pops nothing more.
    const std::size_t before = pty.output().size();
    platform.restoreConsole();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(pty.output().size(), before);
}

TEST(HostTerminal, NoTitleWhenTheOutputIsNoTerminal) {
    TempFolder folder;
    const std::string screenFile = folder / "screen";
    int output = open(screenFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    PtyTerminal pty;
    HostOptions options = onTerminal(pty);
    // Input is still a terminal; only the output decides whether a title is written.
    options.outputFd = output;
    {
        HostPlatform platform(options);
        platform.printLine("before");
        platform.showProgress(1, 2, "BACKUP.ZIP");
        platform.printLine("after");
        platform.restoreConsole();
    }
    close(output);
    // The whole file is compared, so a single stray control sequence would fail this.
    EXPECT_EQ(readFile(screenFile), "before\nafter\n");
}

// The real program at a terminal, from its start to its end.
class KestraAtTerminal : public ::testing::Test {
protected:
    void start() {
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Starts a new session with the pseudo-terminal as its controlling terminal and as
            // standard input, output and error.
            login_tty(dup(pty.slave()));
            if (chdir(folder.path().c_str()) != 0) _exit(126);
            execl(KESTRA_BIN_DIR "/kestra", "kestra", static_cast<char*>(nullptr));
            // Reached only when the program could not be started. The child leaves by _exit so
            // that it does not run the test process's exit handlers; 126 and 127 tell the two
            // failures apart.
            _exit(127);
        }
    }
    // Waits for the program to end; its wait status.
    int finish() {
        int status = 0;
        // Waits at most about 20 seconds: 4000 tries, 5 ms apart.
        for (int i = 0; i < 4000; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                // The child is reaped, and its number may be used again, so TearDown must not
                // signal it.
                pid = -1;
                // Lets the program's last output arrive before the test reads it.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        pid = -1;
        // Does not return from here, as gtest's fatal failures do, which work only in functions
        // returning void.
        ADD_FAILURE() << "kestra did not end";
        return status;
    }
    void TearDown() override {
        // Still set when a test stopped at a failed assertion before finish, so that no child is
        // left running.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    TempFolder folder;
    PtyTerminal pty;
    pid_t pid = -1;
};

TEST_F(KestraAtTerminal, ShowsTheOpeningTextTakesAKeyAndLeavesTheTerminalAsFound) {
    start();
    ASSERT_TRUE(pty.waitFor("Press any key to continue.")) << ::testing::PrintToString(pty.output());
    std::string opening = pty.output();
    EXPECT_NE(opening.find("\x1b[2J"), std::string::npos);
    // Scrolling is limited to rows 1 to 24, which keeps any row below them in place.
    EXPECT_NE(opening.find("\x1b[1;24r"), std::string::npos);
    EXPECT_NE(opening.find("This program allows you to modify groups of Zip'ed files to your\r\n"), std::string::npos);
    EXPECT_EQ(pty.currentMode().c_lflag & (ECHO | ICANON | ISIG), 0u);
    pty.type("x");
    int status = finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string out = pty.output();
    std::string top = "\u250C";
    // With its two corners the banner's top edge is 59 columns wide. Each later search starts from
    // the part found before it, which checks the order as well as the presence.
    for (int i = 0; i < 57; ++i) top += "\u2500";
    top += "\u2510\r\n";
    auto banner = out.find(top);
    ASSERT_NE(banner, std::string::npos) << ::testing::PrintToString(out);
    EXPECT_NE(out.find("\u2502                    This Program was                     \u2502\r\n", banner),
              std::string::npos);
    auto bottom = out.find("\u2518\r\n", banner);
    ASSERT_NE(bottom, std::string::npos);
    // The restore comes after the banner, and the mode is back as found.
    EXPECT_NE(out.find(terminal::restoreSequence(), bottom), std::string::npos);
    EXPECT_TRUE(sameMode(pty.currentMode(), pty.initialMode()));
}

TEST_F(KestraAtTerminal, ASignalThatEndsItRestoresTheTerminalFirst) {
    start();
    ASSERT_TRUE(pty.waitFor("Press any key to continue."));
    kill(pid, SIGTERM);
    int status = finish();
    // The program must die of the signal itself, not exit with a code, so that its parent sees
    // what ended it.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(pty.waitFor(terminal::restoreSequence()));
    EXPECT_TRUE(sameMode(pty.currentMode(), pty.initialMode()));
}

} // namespace
} // namespace kestra
