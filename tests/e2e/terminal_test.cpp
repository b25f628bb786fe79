// The tool at a terminal: at a pseudo-terminal of the test's own for exit
// status and terminal modes, and inside tmux for the screen a person sees.

#include <gtest/gtest.h>

#include <pty.h>
#include <utmp.h>
#include <termios.h>

#include <regex>
#include <thread>

#include "tests/e2e/e2e_support.h"

using namespace kestra::e2e;

namespace {

// How the tool is started at its terminal.
enum class Start {
    // As the terminal's first process.
    direct,
    // As a job of its own, the way a shell with job control starts it: in
    // a process group of its own in the foreground, under a parent in the
    // same session, so that a stop really stops it.
    asJob,
};

// The tool started at a new pseudo-terminal of 80 by 25.
class PtySession {
public:
    PtySession(const fs::path& folder, std::vector<std::string> environment = {}, Start start = Start::direct,
               std::vector<std::string> arguments = {}) {
        struct winsize size = {25, 80, 0, 0};
        std::vector<std::string> env = childEnvironment(environment);
        env.push_back("TERM=xterm");
        std::vector<char*> envp;
        for (auto& entry : env) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = (binDir / "kestra").string();
        // The modes as the terminal starts, read before the tool can have changed them.
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, &size) != 0) return;
        tcgetattr(master_, &initial_);
        pid_ = fork();
        if (pid_ == 0) {
            close(master_);
            if (login_tty(slave) != 0) _exit(125);
            if (chdir(folder.c_str()) != 0) _exit(126);
            std::vector<char*> argv = {program.data()};
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            if (start == Start::asJob) {
                pid_t job = fork();
                if (job == 0) {
                    setpgid(0, 0);
                    execve(argv[0], argv.data(), envp.data());
                    _exit(127);
                }
                setpgid(job, job);
                signal(SIGTTOU, SIG_IGN);
                tcsetpgrp(STDIN_FILENO, job);
                // Stays as the job's parent, passing on how it ended.
                int status = 0;
                while (waitpid(job, &status, 0) != job) {}
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        close(slave);
    }
    ~PtySession() {
        if (pid_ > 0 && exitCode_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
    }

    // Reads until the output holds text, or the time is up.
    bool waitFor(const std::string& text, int milliseconds = 15000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (output.find(text, searchedFrom_) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
        }
        searchedFrom_ = output.find(text, searchedFrom_) + text.size();
        return true;
    }
    void send(const std::string& bytes) {
        ssize_t ignored = write(master_, bytes.data(), bytes.size());
        (void)ignored;
    }
    // Reads to the end of the output and returns the exit code.
    int finish(int milliseconds = 15000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            // The terminal modes are read while the slave side is still open.
            tcgetattr(master_, &final_);
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                // The tool may have given the terminal back between the read
                // above and its end: the modes as it left them, where the
                // terminal still tells.
                termios last{};
                if (tcgetattr(master_, &last) == 0) final_ = last;
                while (readSome(100)) {}
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return exitCode_;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            readSome(50);
        }
    }
    // The tool's process: the first one, or the job under it.
    pid_t toolPid() {
        for (int waited = 0; waited < 5000; waited += 10) {
            std::string children =
                readFile("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
            if (!children.empty()) return static_cast<pid_t>(std::stol(children));
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pid_;
    }
    // The terminal's local modes now.
    tcflag_t localModes() {
        struct termios now {};
        tcgetattr(master_, &now);
        return now.c_lflag;
    }
    // Waits until the job is stopped (true) or the time is up.
    bool waitStopped(pid_t job, int milliseconds = 5000) {
        for (int waited = 0; waited < milliseconds; waited += 20) {
            std::string status = readFile("/proc/" + std::to_string(job) + "/stat");
            auto close = status.rfind(')');
            if (close != std::string::npos && close + 2 < status.size() && status[close + 2] == 'T') return true;
            readSome(20);
        }
        return false;
    }
    bool modesRestored() const {
        return initial_.c_lflag == final_.c_lflag && initial_.c_iflag == final_.c_iflag &&
               initial_.c_oflag == final_.c_oflag;
    }

    std::string output;

private:
    bool readSome(int milliseconds) {
        struct pollfd waiting = {master_, POLLIN, 0};
        if (poll(&waiting, 1, milliseconds) <= 0) return false;
        char buffer[4096];
        ssize_t got = read(master_, buffer, sizeof buffer);
        if (got <= 0) return false;
        output.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int exitCode_ = -1;
    std::size_t searchedFrom_ = 0;
    struct termios initial_ {
    }, final_{};
};

// The output without its escape sequences and the CAN that cancels a cut
// one: what shows, in order.
std::string visibleText(const std::string& output) {
    static const std::regex escape("\x18|\x1b(\\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[=>78])");
    return std::regex_replace(output, escape, "");
}

// The sequences that give a terminal back: cursor shown, attributes reset,
// the whole screen scrolling again.
void expectTerminalGivenBack(const PtySession& session) {
    const std::string& out = session.output;
    auto tail = out.substr(out.size() > 600 ? out.size() - 600 : 0);
    EXPECT_NE(tail.find("\x1b[?25h"), std::string::npos) << ::testing::PrintToString(tail);
    EXPECT_NE(tail.find("\x1b[r"), std::string::npos) << ::testing::PrintToString(tail);
    EXPECT_TRUE(session.modesRestored());
}

// Past the opening text, a yes to the first question: the erase prompt waits.
bool reachErasePrompt(PtySession& session, const std::string& yes) {
    if (!session.waitFor("Press any key")) return false;
    session.send("x");
    if (!session.waitFor("<Y> or <N>?")) return false;
    session.send(yes);
    return session.waitFor("Name of file to Erase from Zip files? ");
}

// After README was typed at the erase prompt: no to the other two
// questions, a normal end, README gone from the archive, the terminal back.
void expectReadmeErasedAndTheEnd(PtySession& session, const std::string& archive) {
    ASSERT_TRUE(session.waitFor("Add a file")) << session.output;
    session.send("n");
    ASSERT_TRUE(session.waitFor("Change the Comment")) << session.output;
    session.send("n");
    EXPECT_EQ(session.finish(), 0) << session.output;
    EXPECT_EQ(memberNames(archive), "KEEP.TXT\n");
    expectTerminalGivenBack(session);
}

const std::map<std::string, std::string> members = {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}};

class AtATerminal : public EndToEndTest {};

} // namespace

TEST_F(AtATerminal, OpeningTextAKeyTheBannerAndTheTerminalGivenBack) {
    PtySession session(folder.path());
    ASSERT_TRUE(session.waitFor("Press any key to continue.")) << session.output;
    session.send("x");
    ASSERT_TRUE(session.waitFor("Sorry, no .ZIP'ed files were located in this directory")) << session.output;
    ASSERT_TRUE(session.waitFor("└─────────────────────────────────────────────────────────┘"));
    EXPECT_EQ(session.finish(), 0);
    expectTerminalGivenBack(session);
}

TEST_F(AtATerminal, LineEditingAtAPromptGivesTheEditedText) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    PtySession session(folder.path());
    ASSERT_TRUE(reachErasePrompt(session, "Y")) << session.output;
    // Typed with a slip, then mended with the editing keys.
    session.send("REDME");
    session.send("\x1b[D\x1b[D\x1b[D"); // three to the left: before D
    session.send("A");
    session.send("\x1b[H");  // Home
    session.send("\x1b[3~"); // Delete the R
    session.send("R");
    session.send("\x1b[F"); // End
    session.send("X\x7f");  // typed and rubbed out
    session.send("\r");
    expectReadmeErasedAndTheEnd(session, folder / "ONE.ZIP");
}

TEST_F(AtATerminal, AStopGivesTheTerminalBackAndTheContinueShowsTheScreenAgain) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    PtySession session(folder.path(), {}, Start::asJob);
    ASSERT_TRUE(reachErasePrompt(session, "Y")) << session.output;
    session.send("READ");
    ASSERT_TRUE(session.waitFor("READ"));
    EXPECT_EQ(session.localModes() & ICANON, 0u);
    const pid_t tool = session.toolPid();

    kill(tool, SIGTSTP);
    ASSERT_TRUE(session.waitStopped(tool));
    // Stopped: the terminal is as the shell that takes over expects it.
    EXPECT_NE(session.localModes() & ICANON, 0u);
    EXPECT_NE(session.localModes() & ECHO, 0u);
    EXPECT_TRUE(session.waitFor("\x1b[r", 2000)) << "no scroll region reset at the stop";

    kill(tool, SIGCONT);
    // The screen comes back, the typed text and its prompt with it, and
    // the line input goes on where it was.
    ASSERT_TRUE(session.waitFor("\x1b[2J")) << session.output;
    ASSERT_TRUE(session.waitFor("Name of file to Erase from Zip files? READ")) << session.output;
    EXPECT_EQ(session.localModes() & ICANON, 0u);
    session.send("ME\r");
    expectReadmeErasedAndTheEnd(session, folder / "ONE.ZIP");
}

TEST_F(AtATerminal, TheSuspendKeyStopsTheToolAnywhereAndAfterTheContinueItGoesOnWhereItWas) {
    struct Case {
        const char* place;
        // Keys up to the place, and the text that shows the tool is there.
        std::string keys;
        std::string reached;
        // What the screen shows again after the continue.
        std::string shownAgain;
        // Keys from there to the end, erasing README.
        std::string rest;
    } cases[] = {
        {"opening", "", "", "Press any key to continue.", "xYREADME\r"},
        {"question", "x", "<Y> or <N>?", "<Y> or <N>?", "YREADME\r"},
        {"prompt", "xYREAD", "READ", "Name of file to Erase from Zip files? READ", "ME\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
        PtySession session(folder.path(), {}, Start::asJob);
        ASSERT_TRUE(session.waitFor("Press any key to continue.")) << session.output;
        if (!c.keys.empty()) {
            session.send(c.keys);
            ASSERT_TRUE(session.waitFor(c.reached)) << session.output;
        }
        const pid_t tool = session.toolPid();

        session.send("\x1a");
        ASSERT_TRUE(session.waitStopped(tool)) << session.output;
        // Stopped: the terminal is as the shell that takes over expects it.
        EXPECT_NE(session.localModes() & ICANON, 0u);
        EXPECT_NE(session.localModes() & ECHO, 0u);
        EXPECT_TRUE(session.waitFor("\x1b[r", 2000)) << "no scroll region reset at the stop";

        kill(tool, SIGCONT);
        // The screen comes back as it was, and the key was no answer.
        ASSERT_TRUE(session.waitFor("\x1b[2J")) << session.output;
        ASSERT_TRUE(session.waitFor(c.shownAgain)) << session.output;
        EXPECT_EQ(session.output.find("Please wait while", session.output.rfind("\x1b[2J")), std::string::npos);
        EXPECT_EQ(session.localModes() & ICANON, 0u);
        session.send(c.rest);
        expectReadmeErasedAndTheEnd(session, folder / "ONE.ZIP");
    }
}

TEST_F(AtATerminal, CtrlCAtAPromptBreaksAfterTheTypedText) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    const std::string before = readFile(folder / "ONE.ZIP");
    PtySession session(folder.path());
    ASSERT_TRUE(reachErasePrompt(session, "y")) << session.output;
    session.send("abc");
    session.send("\x03");
    ASSERT_TRUE(session.waitFor("*Break*")) << session.output;
    EXPECT_NE(visibleText(session.output).find("Name of file to Erase from Zip files? abc*Break*"), std::string::npos)
        << session.output;
    ASSERT_TRUE(session.waitFor("Hit any key to return to system")) << session.output;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    session.send("q");
    EXPECT_EQ(session.finish(), 130);
    expectTerminalGivenBack(session);
    EXPECT_EQ(readFile(folder / "ONE.ZIP"), before);
    EXPECT_TRUE(fs::exists(folder / "zipzxqr.fil"));
}

TEST_F(AtATerminal, AFailureReportWaitsForAKeyAndGivesTheTerminalBack) {
    PtySession session(folder.path(), {"COMSPEC=/bin/true"});
    ASSERT_TRUE(session.waitFor("Press any key"));
    session.send("x");
    ASSERT_TRUE(session.waitFor("Hit any key to return to system")) << session.output;
    const std::regex report(
        "identified\r\n\r\nFile not found in module KESTRA   at address [0-9A-F]{4}:[0-9A-F]{4}"
        "\r\n\r\nHit any key to return to system$");
    EXPECT_TRUE(std::regex_search(visibleText(session.output), report)) << visibleText(session.output);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    session.send(" ");
    EXPECT_EQ(session.finish(), 53);
    expectTerminalGivenBack(session);
}

TEST_F(AtATerminal, AKeyPressedSoonAfterTheReportsPromptEndsTheWait) {
    PtySession session(folder.path(), {"COMSPEC=/bin/true"});
    ASSERT_TRUE(session.waitFor("Press any key"));
    session.send("x");
    ASSERT_TRUE(session.waitFor("Hit any key to return to system")) << session.output;
    // As a person answers on seeing the prompt: one key, well after the
    // pause that throws away what was typed before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    session.send("k");
    EXPECT_EQ(session.finish(), 53) << "the key was thrown away";
    expectTerminalGivenBack(session);
}

// At a terminal, the archives side by side draw the screen one archive at a time draws, byte for byte.
TEST_F(AtATerminal, ArchivesSideBySideShowTheScreenOfOneAtATime) {
    TempFolder source;
    for (int i = 1; i <= 24; ++i) {
        std::map<std::string, std::string> these = members;
        if (i % 5 == 0) these.erase("README");
        makeZip(source / ("ARC" + std::to_string(i) + ".ZIP"), these, "", localTime(1990, 1 + i % 12, i, i, 2 * i));
    }
    writeFile(source / "BAD.ZIP", "no archive\r\n");
    writeFile(source / "ADD.TXT", "added\r\n");
    writeFile(source / "C.CMT", "comment\r\n");
    std::map<std::string, std::string> shown;
    for (const char* jobs : {"1", "8"}) {
        TempFolder work;
        const fs::path copy = work / "run";
        ASSERT_EQ(runTool({"cp", "-a", source.path(), copy.string()}).exitCode, 0);
        PtySession session(copy, {}, Start::direct, {"--jobs", jobs});
        ASSERT_TRUE(reachErasePrompt(session, "Y")) << session.output;
        session.send("README\r");
        ASSERT_TRUE(session.waitFor("Add a file")) << session.output;
        session.send("Y");
        ASSERT_TRUE(session.waitFor("for example)?")) << session.output;
        session.send("ADD.TXT\r");
        ASSERT_TRUE(session.waitFor("Change the Comment")) << session.output;
        session.send("Y");
        ASSERT_TRUE(session.waitFor("KESTRA.CMT) ")) << session.output;
        session.send("C.CMT\r");
        EXPECT_EQ(session.finish(), 1) << session.output;
        expectTerminalGivenBack(session);
        EXPECT_EQ(memberNames(copy / "ARC1.ZIP"), "KEEP.TXT\nADD.TXT\n") << jobs;
        shown[jobs] = session.output;
    }
    EXPECT_EQ(shown["8"], shown["1"]);
}

// Ctrl-C in each operation of the batch: the edit in progress is
// abandoned, nothing more runs, and the end says where it stopped.
TEST_F(AtATerminal, CtrlCDuringTheBatchStopsItWhereItIsAndGivesTheTerminalBack) {
    struct Case {
        const char* operation; // the pkzip operation that is slow the first time
        std::string answers;   // after the opening key
        std::string done;      // what the stop line says was done to the first archive
    } cases[] = {
        {"-d", "YREADME\rnn", "its last operation abandoned, that change not made; nothing more was run."},
        {"-a", "YREADME\rYADD.TXT\rn",
         "README erased; its last operation abandoned, that change not made; nothing more was run."},
        {"-z", "nnYC.CMT\r", "its last operation abandoned, that change not made; nothing more was run."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operation);
        TempFolder work;
        makeZip(work / "FIRST.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
        makeZip(work / "SECOND.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
        writeFile(work / "ADD.TXT", "added\r\n");
        writeFile(work / "C.CMT", "comment\r\n");
        const std::string second = readFile(work / "SECOND.ZIP");
        // An archiver whose one operation is slow the first time it runs.
        // The interpreter looks beside itself before PATH, so a copy of it,
        // named by COMSPEC, has the slow one as its companion. The slow one
        // is a single process that says so only once it waits, so that
        // Ctrl-C cannot fall between two of a script's commands.
        TempFolder tools;
        fs::copy_file(binDir / "kestra-shell", tools / "kestra-shell");
        const std::string slowed = tools / "slowed";
        writeFile(tools / "pkzip",
                  "#!/bin/sh\nif [ \"$1\" = " + std::string(c.operation) + " ] && [ ! -e \"" + slowed +
                      "\" ]; then touch \"" + slowed +
                      "\"; exec python3 -c \"import time; print('SLOW', flush=True); time.sleep(20)\"; fi\n"
                      "exec " +
                      (binDir / "pkzip").string() + " \"$@\"\n");
        fs::permissions(tools / "pkzip", fs::perms::owner_all);
        PtySession session(work.path(), {"PATH=/usr/bin:/bin", "COMSPEC=" + (tools / "kestra-shell")});
        ASSERT_TRUE(session.waitFor("Press any key")) << session.output;
        session.send("x");
        ASSERT_TRUE(session.waitFor("<Y> or <N>?")) << session.output;
        session.send(c.answers);
        ASSERT_TRUE(session.waitFor("SLOW")) << session.output;
        // On a heavily loaded machine a Ctrl-C written the very instant the
        // archiver has spoken has been seen to go unanswered; as a person
        // would, press it again when nothing happens.
        // Each press is two Ctrl-Cs at once, as an impatient user gives them:
        // the second comes while the archiver ends and the tool stops.
        bool stopped = false;
        for (int press = 0; press < 5 && !stopped; ++press) {
            session.send("\x03\x03");
            stopped = session.waitFor("Stopped by Ctrl-C at archive 1 of 2, FIRST.ZIP: ", 2000);
        }
        ASSERT_TRUE(stopped) << session.output;
        EXPECT_EQ(session.finish(10000), 130) << session.output;
        const std::string shown = visibleText(session.output);
        std::string flat;
        for (char ch : shown)
            if (ch != '\r' && ch != '\n') flat += ch;
        EXPECT_NE(flat.find(c.done), std::string::npos) << shown;
        EXPECT_EQ(shown.find("SECOND.ZIP"), std::string::npos) << "nothing ran for the second archive";
        EXPECT_EQ(readFile(work / "SECOND.ZIP"), second);
        EXPECT_FALSE(fs::exists(work / "zipzxqr.fil"));
        EXPECT_EQ(shown.find("This Program was"), std::string::npos);
        expectTerminalGivenBack(session);
    }
}

TEST_F(AtATerminal, AListFilePlantedWhileTheQuestionsWaitIsRefusedAndNothingRuns) {
    // The run's folder, and beside it an archive of another folder.
    const fs::path work = folder / "WORK";
    fs::create_directory(work);
    makeZip(work / "T.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    makeZip(folder / "ELSEW.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    const std::string before = readFile(work / "T.ZIP"), other = readFile(folder / "ELSEW.ZIP");
    PtySession session(work);
    ASSERT_TRUE(session.waitFor("Press any key"));
    session.send("x");
    ASSERT_TRUE(session.waitFor("Do you wish to Erase")) << session.output;
    // The list is written; another hand puts its own in its place.
    writeFile(work / "planted",
              "T>OUT.TX ZIP       100  5-05-90   5:45p\r\n"
              "../elsew ZIP       100  5-05-90   5:45p\r\n");
    fs::rename(work / "planted", work / "zipzxqr.fil");
    session.send("YREADME\rnn");
    ASSERT_TRUE(session.waitFor("Hit any key to return to system")) << session.output;
    EXPECT_NE(visibleText(session.output).find("Path/File access error in module KESTRA   at address "),
              std::string::npos)
        << visibleText(session.output);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    session.send(" ");
    EXPECT_EQ(session.finish(), 75);
    expectTerminalGivenBack(session);
    EXPECT_EQ(readFile(work / "T.ZIP"), before);
    EXPECT_EQ(readFile(folder / "ELSEW.ZIP"), other);
    EXPECT_FALSE(fs::exists(work / "T"));
    EXPECT_FALSE(fs::exists(work / "OUT.TX"));
    EXPECT_EQ(visibleText(session.output).find("Erasing"), std::string::npos);
}

TEST_F(AtATerminal, ASecondRunInTheSameFolderIsRefusedAndTouchesNothing) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    PtySession first(folder.path());
    ASSERT_TRUE(first.waitFor("All .ZIP files in the current directory will be modified.")) << first.output;

    RunResult second = runKestra(folder.path(), "xYREADME\nnn");
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_TRUE(std::regex_match(second.out, std::regex("kestra: another run is working in this folder, held by "
                                                        "process [0-9]+ \\(kestra\\) of user [^ ]+\n")))
        << second.out;
    EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"ONE.ZIP"});

    // The first run goes on as if alone; once it has ended the folder is free.
    ASSERT_TRUE(reachErasePrompt(first, "Y")) << first.output;
    first.send("README\r");
    expectReadmeErasedAndTheEnd(first, folder / "ONE.ZIP");
    RunResult third = runKestra(folder.path(), "xnnn");
    EXPECT_EQ(third.exitCode, 0) << third.out;
}

// The signals that end the tool, and the status a shell then shows.
struct EndingSignal {
    int number;
    int status;
};
const EndingSignal endingSignals[] = {{SIGTERM, 143}, {SIGHUP, 129}};

TEST_F(AtATerminal, ASignalThatEndsTheToolGivesTheTerminalBack) {
    for (const auto& ending : endingSignals) {
        SCOPED_TRACE(ending.number);
        for (bool atPrompt : {false, true}) {
            makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
            PtySession session(folder.path(), {}, Start::asJob);
            const pid_t tool = session.toolPid();
            if (atPrompt) {
                ASSERT_TRUE(reachErasePrompt(session, "Y")) << session.output;
            } else {
                ASSERT_TRUE(session.waitFor("Press any key to continue.")) << session.output;
            }
            kill(tool, ending.number);
            EXPECT_EQ(session.finish(), ending.status);
            expectTerminalGivenBack(session);
        }
    }
}

// An interpreter that runs a slow archiver in its own place, as the bundled
// one does: the command's process is the archiver's. The archiver tells its
// number once it waits; onSignal is the Python that handles SIGTERM and
// SIGHUP. Returns the interpreter's path.
std::string slowArchiverInterpreter(const TempFolder& tools, const std::string& onSignal) {
    writeFile(tools / "archiver.py", "import os, signal, sys, time\n" + onSignal +
                                         "print('SLOW', os.getpid(), 'END', flush=True)\n"
                                         "time.sleep(20)\n");
    writeFile(tools / "shell",
              "#!/bin/sh\ncase \"$2\" in pkzip*) exec python3 \"" + tools / "archiver.py" + "\";; esac\nexec " +
                  (binDir / "kestra-shell").string() + " \"$@\"\n",
              0755);
    return tools / "shell";
}

// True while a signal sent to the process has not been taken yet.
bool signalPending(pid_t process, int signalNumber) {
    std::istringstream status(readFile("/proc/" + std::to_string(process) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) != 0 && line.rfind("ShdPnd:", 0) != 0) continue;
        if (std::stoull(line.substr(7), nullptr, 16) & (1ull << (signalNumber - 1))) return true;
    }
    return false;
}

// Up to the slow archiver's first run: its process number.
pid_t reachSlowArchiver(PtySession& session) {
    if (!reachErasePrompt(session, "Y")) return -1;
    session.send("README\r");
    session.send("nn");
    if (!session.waitFor("END")) return -1;
    return static_cast<pid_t>(std::stol(session.output.substr(session.output.rfind("SLOW ") + 5)));
}

TEST_F(AtATerminal, ASignalWhileAnArchiverRunsIsPassedOnAndTheArchiverAwaited) {
    for (const auto& ending : endingSignals) {
        SCOPED_TRACE(ending.number);
        makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
        const std::string before = readFile(folder / "ONE.ZIP");
        TempFolder tools;
        // On the signal the archiver takes a moment before its last line, as one that cleans up would.
        const std::string shell = slowArchiverInterpreter(tools,
                                                          "def ended(number, frame):\n"
                                                          "    time.sleep(0.3)\n"
                                                          "    print('ARCHIVER ENDED BY', number, flush=True)\n"
                                                          "    sys.exit(1)\n"
                                                          "signal.signal(signal.SIGTERM, ended)\n"
                                                          "signal.signal(signal.SIGHUP, ended)\n");
        PtySession session(folder.path(), {"COMSPEC=" + shell}, Start::asJob);
        const pid_t tool = session.toolPid();
        const pid_t archiver = reachSlowArchiver(session);
        ASSERT_GT(archiver, 0) << session.output;

        kill(tool, ending.number);
        EXPECT_EQ(session.finish(), ending.status) << session.output;
        // The archiver had the signal and ended before the tool did: its
        // last line came before the terminal was given back, and it is gone.
        const auto last = session.output.find("ARCHIVER ENDED BY " + std::to_string(ending.number));
        ASSERT_NE(last, std::string::npos) << session.output;
        EXPECT_NE(session.output.find("\x18\x1b[0m", last), std::string::npos);
        EXPECT_EQ(kill(archiver, 0), -1);
        EXPECT_EQ(errno, ESRCH);
        expectTerminalGivenBack(session);
        EXPECT_EQ(readFile(folder / "ONE.ZIP"), before);
        // The batch stopped as at Ctrl-C: a stop line that names the signal, the counts, no work file left.
        const auto stop =
            session.output.find("Stopped by SIG" + std::string(ending.number == SIGTERM ? "TERM" : "HUP") +
                                " at archive 1 of 1, ONE.ZIP: its last operation abandoned");
        EXPECT_NE(stop, std::string::npos) << session.output;
        EXPECT_NE(session.output.find("0 archives changed, 0 with nothing to do, 0 failed", stop), std::string::npos)
            << session.output;
        EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"ONE.ZIP"});
    }
}

TEST_F(AtATerminal, ASecondSignalEndsTheToolEvenWhenTheArchiverDoesNotEnd) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    TempFolder tools;
    const std::string shell = slowArchiverInterpreter(tools, "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n");
    PtySession session(folder.path(), {"COMSPEC=" + shell}, Start::asJob);
    const pid_t tool = session.toolPid();
    const pid_t archiver = reachSlowArchiver(session);
    ASSERT_GT(archiver, 0) << session.output;

    kill(tool, SIGTERM);
    // Two signals pending at once would be one: the second goes only once
    // the first has been taken.
    for (int waited = 0; waited < 5000 && signalPending(tool, SIGTERM); waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The tool waits for the archiver, which goes on.
    EXPECT_EQ(session.finish(300), -1);
    kill(tool, SIGTERM);
    EXPECT_EQ(session.finish(), 143) << session.output;
    expectTerminalGivenBack(session);
    kill(archiver, SIGKILL);
}

namespace {

// A tmux server of the test's own, with one 80 by 25 window; its socket
// lives in a folder of its own, gone with the test.
class Tmux {
public:
    explicit Tmux(const std::string& command) : socket_(socketFolder_ / "tmux.sock") {
        run({"new-session", "-d", "-x", "80", "-y", "25", "-s", "t", command});
    }
    ~Tmux() { run({"kill-server"}); }
    std::string screen() { return run({"capture-pane", "-p", "-t", "t"}).out; }
    void keys(const std::vector<std::string>& keys) {
        std::vector<std::string> args = {"send-keys", "-t", "t"};
        args.insert(args.end(), keys.begin(), keys.end());
        run(args);
    }
    bool waitFor(const std::string& text, int milliseconds = 15000) {
        for (int waited = 0; waited < milliseconds; waited += 50) {
            if (screen().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // The title the program in the pane gave its terminal.
    std::string title() {
        std::string text = run({"display-message", "-p", "-t", "t", "#{pane_title}"}).out;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    // Waits until the title matches; the title at the end.
    std::string waitForTitle(const std::regex& pattern, int milliseconds = 15000) {
        std::string now = title();
        for (int waited = 0; waited < milliseconds && !std::regex_match(now, pattern); waited += 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            now = title();
        }
        return now;
    }

private:
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), {"tmux", "-S", socket_, "-f", "/dev/null"});
        return runTool(args);
    }
    TempFolder socketFolder_{"kestra-tmux"};
    std::string socket_;
};

} // namespace

TEST_F(AtATerminal, TheScreenAPersonSeesStaysPutUnderStrayKeys) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    Tmux tmux("cd '" + folder.path() + "' && env -u COMSPEC TERM=xterm " + (binDir / "kestra").string() +
              "; echo EXIT=$?; sleep 60");
    ASSERT_TRUE(tmux.waitFor("Press any key to continue.")) << tmux.screen();
    EXPECT_EQ(tmux.screen().rfind("This program allows you to modify groups of Zip'ed files to your", 0), 0u);
    tmux.keys({"x"});
    ASSERT_TRUE(tmux.waitFor("Do you wish to Erase")) << tmux.screen();
    const std::string asked = tmux.screen();
    tmux.keys({"x", "Enter", "Space", "C-c", "Up", "Left", "F1", "Escape"});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(tmux.screen(), asked);
    tmux.keys({"N", "n", "n"});
    ASSERT_TRUE(tmux.waitFor("EXIT=0")) << tmux.screen();
    const std::string end = tmux.screen();
    EXPECT_NE(end.find("│                    This Program was                     │"), std::string::npos) << end;
    EXPECT_NE(end.find("┌─────────────────────────────────────────────────────────┐"), std::string::npos);
}

namespace {

// An archiver that, for each archive, waits until the test opens its gate
// (or its folder is gone, or 20 seconds have passed) and then does the
// work. The interpreter takes the archiver beside itself first, so a copy of
// it beside the gated one, named by COMSPEC, runs it.
class GatedArchiver {
public:
    GatedArchiver() {
        const std::string gate = tools_ / "go-";
        writeFile(tools_ / "pkzip",
                  "#!/bin/sh\ni=0\nwhile [ -d '" + tools_.path() + "' ] && [ ! -e '" + gate +
                      "'\"$2\" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\nexec " +
                      (binDir / "pkzip").string() + " \"$@\"\n",
                  0755);
        fs::copy_file(binDir / "kestra-shell", tools_ / "kestra-shell");
    }
    // The environment that runs it.
    std::string environment() const { return "COMSPEC=" + (tools_ / "kestra-shell"); }
    // Lets the archiver go on with the archive of this listed name.
    void open(const std::string& name) const { writeFile(tools_ / ("go-" + name), ""); }

private:
    TempFolder tools_;
};

} // namespace

TEST_F(AtATerminal, TheTitleTellsWhichArchiveOfHowManyAndIsGivenBackAtTheEnd) {
    makeZip(folder / "FIRST.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    // Listed as SECOND.ZIP, titled by the name it has.
    makeZip(folder / "second.zip", members, "", localTime(1990, 5, 5, 17, 45));
    GatedArchiver archiver;
    Tmux tmux("cd '" + folder.path() + "' && printf '\\033]2;BEFORE\\007' && env TERM=xterm " + archiver.environment() +
              " " + (binDir / "kestra").string() + "; echo EXIT=$?; sleep 60");
    ASSERT_EQ(tmux.waitForTitle(std::regex("BEFORE")), "BEFORE");
    ASSERT_TRUE(tmux.waitFor("Press any key to continue.")) << tmux.screen();
    tmux.keys({"x", "Y"});
    ASSERT_TRUE(tmux.waitFor("Name of file to Erase")) << tmux.screen();
    tmux.keys({"README", "Enter", "n", "n"});

    // The listing's order is the folder's: either archive may come first.
    const std::regex firstPattern("kestra 1 of 2: (FIRST\\.ZIP|second\\.zip)");
    std::smatch first;
    const std::string firstTitle = tmux.waitForTitle(firstPattern);
    ASSERT_TRUE(std::regex_match(firstTitle, first, firstPattern)) << firstTitle;
    const bool firstIsFirst = first[1] == "FIRST.ZIP";
    // The screen itself is as it always was.
    ASSERT_TRUE(tmux.waitFor("Erasing README")) << tmux.screen();
    EXPECT_EQ(tmux.screen().find("of 2"), std::string::npos);
    archiver.open(firstIsFirst ? "FIRST" : "SECOND");
    const std::string secondTitle = std::string("kestra 2 of 2: ") + (firstIsFirst ? "second.zip" : "FIRST.ZIP");
    EXPECT_EQ(
        tmux.waitForTitle(std::regex(firstIsFirst ? "kestra 2 of 2: second\\.zip" : "kestra 2 of 2: FIRST\\.ZIP")),
        secondTitle);
    archiver.open(firstIsFirst ? "SECOND" : "FIRST");

    ASSERT_TRUE(tmux.waitFor("EXIT=0")) << tmux.screen();
    EXPECT_EQ(tmux.title(), "BEFORE");
    EXPECT_EQ(memberNames(folder / "FIRST.ZIP"), "KEEP.TXT\n");
    EXPECT_EQ(memberNames(folder / "second.zip"), "KEEP.TXT\n");
}

TEST_F(AtATerminal, ASignalDuringTheBatchGivesTheTitleBackWithTheTerminal) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    GatedArchiver archiver;
    PtySession session(folder.path(), {archiver.environment()}, Start::asJob);
    ASSERT_TRUE(reachErasePrompt(session, "Y")) << session.output;
    session.send("README\rnn");
    ASSERT_TRUE(session.waitFor("\x1b[22;2t\x1b]2;kestra 1 of 1: ONE.ZIP\x07")) << session.output;
    kill(session.toolPid(), SIGTERM);
    EXPECT_EQ(session.finish(), 128 + SIGTERM);
    const std::string& out = session.output;
    EXPECT_NE(out.find("\x1b[23;2t", out.find("kestra 1 of 1: ONE.ZIP")), std::string::npos)
        << ::testing::PrintToString(out);
    expectTerminalGivenBack(session);
}

TEST_F(AtATerminal, AHangUpDuringTheBatchStopsItAndLeavesNoWorkFile) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    makeZip(folder / "TWO.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    const std::string one = readFile(folder / "ONE.ZIP"), two = readFile(folder / "TWO.ZIP");
    GatedArchiver archiver;
    {
        Tmux tmux("cd '" + folder.path() + "' && env TERM=xterm " + archiver.environment() + " " +
                  (binDir / "kestra").string() + "; sleep 60");
        ASSERT_TRUE(tmux.waitFor("Press any key to continue.")) << tmux.screen();
        tmux.keys({"x", "Y"});
        ASSERT_TRUE(tmux.waitFor("Name of file to Erase")) << tmux.screen();
        tmux.keys({"README", "Enter", "n", "n"});
        ASSERT_TRUE(tmux.waitFor("Erasing README")) << tmux.screen();
        ASSERT_TRUE(fs::exists(folder / "zipzxqr.fil"));
        // The terminal goes away with the server, under the archiver that waits at its gate.
    }
    // The tool had the hang-up, stopped the batch and took its list file away.
    for (int waited = 0; waited < 10000 && fs::exists(folder / "zipzxqr.fil"); waited += 20)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{"ONE.ZIP", "TWO.ZIP"}));
    EXPECT_EQ(readFile(folder / "ONE.ZIP"), one);
    EXPECT_EQ(readFile(folder / "TWO.ZIP"), two);
}

TEST_F(AtATerminal, OutputThatIsNoTerminalGetsNoTitle) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    RunResult run = runKestra(folder.path(), "xYREADME\nnn");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find("\x1b"), std::string::npos) << ::testing::PrintToString(run.out);
}

TEST_F(AtATerminal, AStopDuringTheBatchGivesTheTitleBackAndTheContinueShowsItAgain) {
    makeZip(folder / "ONE.ZIP", members, "", localTime(1990, 5, 5, 17, 45));
    GatedArchiver archiver;
    PtySession session(folder.path(), {archiver.environment()}, Start::asJob);
    ASSERT_TRUE(reachErasePrompt(session, "Y")) << session.output;
    session.send("README\rnn");
    const std::string shown = "\x1b[22;2t\x1b]2;kestra 1 of 1: ONE.ZIP\x07";
    ASSERT_TRUE(session.waitFor(shown)) << session.output;
    const pid_t tool = session.toolPid();

    kill(tool, SIGTSTP);
    ASSERT_TRUE(session.waitStopped(tool));
    EXPECT_TRUE(session.waitFor("\x1b[23;2t", 2000)) << ::testing::PrintToString(session.output);
    kill(tool, SIGCONT);
    EXPECT_TRUE(session.waitFor(shown)) << ::testing::PrintToString(session.output);

    archiver.open("ONE");
    EXPECT_EQ(session.finish(), 0) << session.output;
    EXPECT_EQ(memberNames(folder / "ONE.ZIP"), "KEEP.TXT\n");
    // And the end gives it back once more.
    const auto pop = session.output.rfind("\x1b[23;2t");
    ASSERT_NE(pop, std::string::npos);
    EXPECT_GT(pop, session.output.rfind(shown));
    expectTerminalGivenBack(session);
}
