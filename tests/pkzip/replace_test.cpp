// The moment of replacement: what happens to the old archive between the
// new one's flush and its rename, and what a run killed in that moment
// leaves for the next run. The commands run in this process (or a child
// forked from it), with a hook in that moment.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <random>
#include <thread>

#include "pkzip/commands.h"
#include "pkzip/safe_replace.h"
#include "tests/pkzip/pkzip_test_support.h"

namespace kestra {
namespace {

using namespace pkzip_test;

// What the hook does in the moment between flush and rename.
std::function<void()> inTheWindow;

void runWindowAction() {
    if (inTheWindow) inTheWindow();
}

// The hook for one test, taken away again after it.
class WindowHook {
public:
    explicit WindowHook(std::function<void()> action) {
        inTheWindow = std::move(action);
        zip::setBeforeRenameHook(runWindowAction);
    }
    ~WindowHook() {
        zip::setBeforeRenameHook(nullptr);
        inTheWindow = nullptr;
    }
};

struct InProcessResult {
    int exitCode;
    std::string out;
    std::string err;
};

std::string readAll(std::FILE* file) {
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
    return text;
}

InProcessResult runInProcess(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    pkzip::Streams streams;
    streams.out = out;
    streams.err = err;
    streams.commentClosed = true;
    InProcessResult result{pkzip::runPkzip(args, streams), readAll(out), readAll(err)};
    std::fclose(out);
    std::fclose(err);
    return result;
}

// A folder with A.ZIP of two members, made by Info-ZIP.
struct Folder {
    TempFolder folder;
    Folder() {
        writeFile(folder / "one.txt", std::string(20000, 'a'));
        writeFile(folder / "two.txt", "second\n");
        if (shell(folder.path(), "zip -q A.ZIP one.txt two.txt").exitCode != 0) throw std::runtime_error("zip failed");
    }
    std::string archive() const { return folder / "A.ZIP"; }
};

// Bytes that do not compress: an archive of them is as large as they are.
std::string noise(std::size_t size) {
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

void overwriteByte(const std::string& path, off_t offset) {
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "#", 1, offset), 1);
    ::close(fd);
}

// A change to the old archive while the new one is flushed would be lost
// by the rename; pkzip looks once more right before it and gives up.
TEST(PkzipReplace, AChangeToTheOldArchiveDuringTheFlushIsNotLost) {
    PKZIP_REQUIRE_TOOLS();
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
    };
    const Case cases[] = {
        // As dd conv=notrunc would: same size, a new modification time.
        {"a byte written in place", [](const std::string& path) { overwriteByte(path, 100); }},
        {"bytes appended",
         [](const std::string& path) { ASSERT_EQ(shell("/", "printf xyz >> '" + path + "'").exitCode, 0); }},
        // Only the change time moves; the new archive would take the old mode.
        {"its mode changed", [](const std::string& path) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        std::string expected;
        WindowHook hook([&] {
            c.change(f.archive());
            expected = readFile(f.archive());
        });
        std::set<std::string> entries = folderEntries(f.folder.path());
        InProcessResult r = runInProcess({"-d", f.archive(), "two.txt"});
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_NE(r.err.find("it changed while being rewritten; left as it is"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(expected.empty());
        EXPECT_TRUE(readFile(f.archive()) == expected) << "the change was lost";
        EXPECT_EQ(folderEntries(f.folder.path()), entries) << "a temporary file stayed";
    }
    // Without a change the same run goes through.
    Folder f;
    WindowHook hook([] {});
    InProcessResult r = runInProcess({"-d", f.archive(), "two.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(memberNames(f.folder / "A.ZIP"), "one.txt\n");
}

// A kill in the moment the new archive has its hidden name leaves it
// behind, full size; the next run in the folder removes it.
TEST(PkzipReplace, ATemporaryFileLeftByAKilledRunIsRemovedByTheNext) {
    PKZIP_REQUIRE_TOOLS();
    Folder f;
    std::string before = readFile(f.archive());
    pid_t child = ::fork();
    if (child == 0) {
        WindowHook hook([] { ::raise(SIGKILL); });
        runInProcess({"-d", f.archive(), "two.txt"});
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::set<std::string> left = folderEntries(f.folder.path());
    std::vector<std::string> hidden;
    for (const auto& name : left)
        if (name.rfind(".pkzip-", 0) == 0) hidden.push_back(name);
    ASSERT_EQ(hidden.size(), 1u);
    EXPECT_EQ(unzipTestProblems(f.folder / hidden[0]), "") << "not the whole new archive";
    EXPECT_TRUE(readFile(f.archive()) == before);

    // Any run in the folder, on any archive, even one that changes nothing.
    ASSERT_EQ(shell(f.folder.path(), "zip -q OTHER.ZIP one.txt").exitCode, 0);
    RunResult r = pkzip_test::pkzip(f.folder.path(), {"-d", "OTHER", "nothing.txt"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(folderEntries(f.folder.path()).count(hidden[0]), 0u);
    EXPECT_TRUE(readFile(f.archive()) == before);
    EXPECT_EQ(unzipTestProblems(f.folder / "A.ZIP"), "");
}

TEST(PkzipReplace, OnlyTemporaryFilesThatNoLiveRunHoldsAreRemoved) {
    PKZIP_REQUIRE_TOOLS();
    Folder f;
    writeFile(f.folder / ".pkzip-3.tmp", "left by a killed run");
    writeFile(f.folder / ".pkzip-5.tmp", "a live run's");
    writeFile(f.folder / "target.txt", "the user's");
    ASSERT_EQ(::symlink("target.txt", (f.folder / ".pkzip-7.tmp").c_str()), 0);
    writeFile(f.folder / ".pkzip-notes.txt", "the user's");
    // In a shared folder another user's unheld file is hers to remove, even for root; the run names
    // its new file under the next free name.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::chmod(f.folder.path().c_str(), 01777), 0);
        for (const char* hers : {".pkzip-0.tmp", ".pkzip-1.tmp"}) {
            writeFile(f.folder / hers, "another user's", 0666);
            ASSERT_EQ(::chown((f.folder / hers).c_str(), 65534, 65534), 0);
        }
    }
    int live = ::open((f.folder / ".pkzip-5.tmp").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    RunResult r = pkzip_test::pkzip(f.folder.path(), {"-d", "A", "two.txt"});
    ::close(live);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::set<std::string> entries = folderEntries(f.folder.path());
    EXPECT_EQ(entries.count(".pkzip-3.tmp"), 0u) << "the leftover stayed";
    EXPECT_EQ(entries.count(".pkzip-5.tmp"), 1u) << "a live run's file was removed";
    EXPECT_EQ(entries.count(".pkzip-7.tmp"), 1u) << "a link was removed";
    EXPECT_EQ(entries.count(".pkzip-notes.txt"), 1u);
    EXPECT_EQ(readFile(f.folder / "target.txt"), "the user's");
    EXPECT_EQ(memberNames(f.folder / "A.ZIP"), "one.txt\n");
    if (asRoot) {
        for (const char* hers : {".pkzip-0.tmp", ".pkzip-1.tmp"}) {
            ASSERT_EQ(entries.count(hers), 1u) << hers << ": another user's file was removed";
            EXPECT_EQ(readFile(f.folder / hers), "another user's") << hers;
        }
        EXPECT_EQ(unzipTestProblems(f.archive()), "");
    }
}

// The caller that says it flushes the folder itself spares pkzip that
// flush after the rename; the new archive is flushed before it whatever is said.
TEST(PkzipReplace, TheFolderIsFlushedUnlessTheCallerSaysItFlushesIt) {
    PKZIP_REQUIRE_TOOLS();
    struct Case {
        const char* value; // of KESTRA_FOLDER_FLUSH; null for none
        int folderFlushes;
    };
    const Case cases[] = {{nullptr, 1}, {"caller", 0}, {"", 1}, {"Caller", 1}, {"callers", 1}};
    const char* saved = std::getenv("KESTRA_FOLDER_FLUSH");
    std::string savedValue = saved ? saved : "";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        Folder f;
        if (c.value) {
            ::setenv("KESTRA_FOLDER_FLUSH", c.value, 1);
        } else {
            ::unsetenv("KESTRA_FOLDER_FLUSH");
        }
        zip::FlushCounts before = zip::flushCounts();
        InProcessResult r = runInProcess({"-d", f.archive(), "two.txt"});
        zip::FlushCounts after = zip::flushCounts();
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(after.files - before.files, 1);
        EXPECT_EQ(after.folders - before.folders, c.folderFlushes);
        EXPECT_EQ(memberNames(f.folder / "A.ZIP"), "one.txt\n");
    }
    if (saved) {
        ::setenv("KESTRA_FOLDER_FLUSH", savedValue.c_str(), 1);
    } else {
        ::unsetenv("KESTRA_FOLDER_FLUSH");
    }
}

// What the closing process of a replaced archive holds and does, seen from
// the moment it is started (while it waits for the caller to close its own
// descriptor of the old archive).
struct CloserSeen {
    pid_t pid = 0;
    std::set<std::string> descriptors; // where each leads
    bool aliveUntilReleased = false;
    // Of the signals that end pkzip, those it has a handler for (SigCgt of /proc/PID/status).
    std::vector<int> caughtEndingSignals;
};
CloserSeen closerSeen;

std::set<std::string> descriptorsOf(pid_t pid) {
    std::set<std::string> targets;
    std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        char target[4096];
        ssize_t length = ::readlink(entry.path().c_str(), target, sizeof target);
        targets.insert(length < 0 ? "?" : std::string(target, static_cast<std::size_t>(length)));
    }
    return targets;
}

std::string statusField(pid_t pid, const std::string& field) {
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    return "";
}

void seeCloser(pid_t pid) {
    closerSeen.pid = pid;
    // It drops what it inherited at once; what it keeps it keeps until released.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (descriptorsOf(pid).size() > 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    closerSeen.descriptors = descriptorsOf(pid);
    unsigned long long caught = std::stoull('0' + statusField(pid, "SigCgt"), nullptr, 16);
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP})
        if (caught & (1ULL << (s - 1))) closerSeen.caughtEndingSignals.push_back(s);
    closerSeen.aliveUntilReleased = statusField(pid, "State").rfind("Z", 0) != 0;
}

// Waits up to a generous bound for the child to end; its wait status, or -1
// (and the child killed) when it did not end.
int endOf(pid_t child) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return status;
}

// pkzip's handling of signals, for one test in this process, as it was again after it.
class SignalCleanupInstalled {
public:
    SignalCleanupInstalled() {
        for (std::size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], nullptr, &saved_[i]);
        zip::installSignalCleanup();
    }
    ~SignalCleanupInstalled() {
        for (std::size_t i = 0; i < std::size(signals_); ++i) ::sigaction(signals_[i], &saved_[i], nullptr);
    }

private:
    const int signals_[6] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGXFSZ, SIGPIPE};
    struct sigaction saved_[6]{};
};

// The last close of a large replaced archive, where the system frees its
// blocks, is left to a process of its own: it holds the old archive alone
// (not the caller's output, the new archive, the folder), keeps it until the
// caller has closed its own descriptor, so that its close is the last, and
// then ends of itself, with no handler that would keep a signal from ending it.
// A small archive, or one that keeps another name, is closed as any file.
TEST(PkzipReplace, TheLastCloseOfALargeReplacedArchiveIsLeftToAProcessHoldingItAlone) {
    PKZIP_REQUIRE_TOOLS();
    struct Case {
        const char* what;
        std::size_t extraBytes; // of noise in a third member
        bool linked;            // the archive has a second name
        bool closer;
    };
    const Case cases[] = {
        {"a large archive", 3 << 20, false, true},
        {"a small archive", 0, false, false},
        {"a large archive with a second name", 3 << 20, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        if (c.extraBytes > 0) {
            writeFile(f.folder / "noise.bin", noise(c.extraBytes));
            ASSERT_EQ(shell(f.folder.path(), "zip -q A.ZIP noise.bin").exitCode, 0);
        }
        if (c.linked) {
            ASSERT_EQ(::link(f.archive().c_str(), (f.folder / "SECOND.ZIP").c_str()), 0);
        }
        closerSeen = {};
        InProcessResult r{};
        {
            SignalCleanupInstalled asInPkzip;
            zip::setCloserStartedHook(seeCloser);
            r = runInProcess({"-d", f.archive(), "two.txt"});
            zip::setCloserStartedHook(nullptr);
        }
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(unzipTestProblems(f.folder / "A.ZIP"), "");
        if (!c.closer) {
            EXPECT_EQ(closerSeen.pid, 0) << "a closing process was started";
            continue;
        }
        ASSERT_GT(closerSeen.pid, 0) << "no closing process";
        int status = endOf(closerSeen.pid);
        ASSERT_NE(status, -1) << "the closing process did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(closerSeen.aliveUntilReleased) << "it closed before the caller did";
        std::set<std::string> expected{f.archive() + " (deleted)"};
        for (const auto& target : closerSeen.descriptors)
            if (target.rfind("pipe:", 0) == 0) expected.insert(target);
        EXPECT_EQ(closerSeen.descriptors, expected) << "it holds more than the old archive and the pipe";
        EXPECT_EQ(expected.size(), 2u) << "no pipe to wait on";
        EXPECT_EQ(closerSeen.caughtEndingSignals, std::vector<int>{}) << "a signal it would not end by";
    }
}

// A signal that arrives at the rename, as a Ctrl-C can: the edit is then
// either not done (the last check failed: left as it was, and the signal
// ends pkzip) or done (pkzip says so and exits 0), never done and reported
// as failed. pkzip runs in a child of the test, with its signal handling.
TEST(PkzipReplace, ASignalAtTheRenameFindsTheEditDoneOrUndoneNeverBoth) {
    PKZIP_REQUIRE_TOOLS();
    struct Case {
        const char* what;
        int signalNumber;
        bool oldArchiveChanged; // the last check then fails
    };
    const Case cases[] = {
        {"Ctrl-C, the archive as it was", SIGINT, false},
        {"SIGTERM, the archive as it was", SIGTERM, false},
        {"Ctrl-C, the archive changed meanwhile", SIGINT, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Folder f;
        const std::string before = readFile(f.archive());
        TempFolder io;
        const std::string outPath = io / "out", errPath = io / "err";
        pid_t child = ::fork();
        if (child == 0) {
            // As from a shell: the test's runner may have these ignored.
            ::signal(c.signalNumber, SIG_DFL);
            zip::installSignalCleanup();
            WindowHook hook([&] {
                if (c.oldArchiveChanged) overwriteByte(f.archive(), 100);
                ::raise(c.signalNumber);
            });
            InProcessResult r = runInProcess({"-d", f.archive(), "two.txt"});
            writeFile(outPath, r.out);
            writeFile(errPath, r.err);
            ::_exit(r.exitCode);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (c.oldArchiveChanged) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signalNumber);
            std::string changed = before;
            changed[100] = '#';
            EXPECT_TRUE(readFile(f.archive()) == changed) << "the old archive, with the change made to it";
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << " after the rename";
            EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(errPath);
            EXPECT_NE(readFile(outPath), "") << "the line that says the edit is done";
            EXPECT_EQ(readFile(errPath), "");
            EXPECT_EQ(shell(f.folder.path(), "unzip -l A.ZIP").out.find("two.txt"), std::string::npos);
            EXPECT_EQ(unzipTestProblems(f.folder / "A.ZIP"), "");
        }
    }
}

} // namespace
} // namespace kestra
