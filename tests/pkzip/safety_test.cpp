// What the archiver must never do: lose or half-change an archive, leave a
// temporary file, touch a file it was not asked to change, or put the wrong
// date or permissions on the one it changed.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <random>
#include <thread>

#include "tests/pkzip/pkzip_test_support.h"

namespace kestra {
namespace {

using namespace pkzip_test;

// A folder with a valid archive A.ZIP (two members and a comment) and a file to add.
struct Fixture {
    TempFolder folder;
    // parent: where the folder is made, the system's temporary folder when empty.
    explicit Fixture(const std::string& parent = "") : folder("kestra-test", parent) {
        std::string text;
        for (int i = 0; i < 4000; ++i) text += "row " + std::to_string(i * 7919 % 10007) + "\n";
        writeFile(folder / "one.txt", text);
        writeFile(folder / "two.txt", "second\n");
        writeFile(folder / "ADD.TXT", text + text);
        if (shell(folder.path(), "zip -q A.ZIP one.txt two.txt && echo note | zip -q -z A.ZIP").exitCode != 0)
            throw std::runtime_error("zip failed");
    }
    std::string path(const std::string& name) const { return folder / name; }
};

struct Snapshot {
    std::set<std::string> entries;
    std::string bytes;
    struct timespec modified {};
    mode_t mode = 0;
};

Snapshot snapshot(const std::string& folder, const std::string& archive) {
    Snapshot s;
    s.entries = folderEntries(folder);
    s.bytes = readFile(folder + "/" + archive);
    struct stat st {};
    if (::lstat((folder + "/" + archive).c_str(), &st) == 0) {
        s.modified = st.st_mtim;
        s.mode = st.st_mode;
    }
    return s;
}

void expectUntouched(const Snapshot& before, const std::string& folder, const std::string& archive) {
    Snapshot after = snapshot(folder, archive);
    EXPECT_EQ(after.entries, before.entries) << "the folder gained or lost a file";
    EXPECT_TRUE(after.bytes == before.bytes) << "the archive's bytes changed";
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);
}

TEST(PkzipSafety, RefusedInputsLeaveEverythingAsItWas) {
    PKZIP_REQUIRE_TOOLS();
    struct Case {
        const char* what;
        std::function<void(Fixture&)> prepare; // may spoil A.ZIP
        std::vector<std::string> args;
        std::string input;
        int exitCode;
        const char* message;
    };
    auto spoil = [](std::function<void(std::string&)> change) {
        return [change](Fixture& f) {
            std::string bytes = readFile(f.path("A.ZIP"));
            change(bytes);
            writeFile(f.path("A.ZIP"), bytes);
        };
    };
    auto nothing = [](Fixture&) {};
    const Case cases[] = {
        {"no member matches", nothing, {"-d", "A", "absent.txt"}, "", 1, "no member matches 'absent.txt'"},
        {"no SPEC", nothing, {"-d", "A"}, "", 2, "no SPEC given"},
        {"no FILE", nothing, {"-a", "A"}, "", 2, "no FILE given"},
        {"unknown operation", nothing, {"-x", "A", "one.txt"}, "", 2, "unknown operation"},
        {"no archive", nothing, {"-z"}, "", 2, "no archive named"},
        {"a missing file to add", nothing, {"-a", "A", "ADD.TXT", "missing.txt"}, "", 2, "missing.txt"},
        {"a folder to add",
         [](Fixture& f) { ::mkdir(f.path("dir").c_str(), 0755); },
         {"-a", "A", "dir"},
         "",
         2,
         "not a regular file"},
        // A regular file whose reads fail (the process's own memory, unmapped at offset 0).
        {"a file to add that can't be read",
         nothing,
         {"-a", "A", "ADD.TXT", "/proc/self/mem"},
         "",
         2,
         "can't read '/proc/self/mem': Input/output error"},
        {"a comment past 65,535 bytes", nothing, {"-z", "A"}, std::string(65536, 'x'), 2, "longer than 65,535"},
        {"the same comment", nothing, {"-z", "A"}, "note", 0, ""},
        {"truncated", spoil([](std::string& b) { b.resize(b.size() - 30); }), {"-d", "A", "one.txt"}, "", 3, "damaged"},
        {"cut in its middle",
         spoil([](std::string& b) { b.resize(b.size() / 2); }),
         {"-a", "A", "ADD.TXT"},
         "",
         3,
         "damaged"},
        {"not a ZIP",
         spoil([](std::string& b) { b = "just some text, long enough to hold an end record\n"; }),
         {"-z", "A"},
         "x",
         3,
         "no ZIP end record"},
        {"empty file", spoil([](std::string& b) { b.clear(); }), {"-a", "A", "ADD.TXT"}, "", 3, "too short"},
        {"a local header moved",
         spoil([](std::string& b) {
             b.insert(b.begin(), 'X');
             b.erase(b.size() / 2, 1);
         }),
         {"-d", "A", "two.txt"},
         "",
         3,
         "damaged"},
        {"a name that differs between headers",
         spoil([](std::string& b) { b[30] = 'O'; }),
         {"-d", "A", "two.txt"},
         "",
         3,
         "names another member"},
        {"a member's data cut short",
         spoil([](std::string& b) {
             // Shrinks the first member's compressed size in the directory so its data overlaps nothing.
             std::size_t central = b.find("PK\x01\x02");
             b[central + 20] = static_cast<char>(b[central + 20] + 1);
         }),
         {"-d", "A", "two.txt"},
         "",
         3,
         "damaged"},
        {"the entry count wrong",
         spoil([](std::string& b) {
             std::size_t end = b.rfind("PK\x05\x06");
             b[end + 8] = b[end + 10] = 3;
         }),
         {"-d", "A", "two.txt"},
         "",
         3,
         "entries"},
        {"an archive that is a folder",
         [](Fixture& f) { ::mkdir(f.path("D.ZIP").c_str(), 0755); },
         {"-a", "D", "ADD.TXT"},
         "",
         3,
         "not a regular file"},
        {"an archive that is a FIFO",
         [](Fixture& f) { ::mkfifo(f.path("F.ZIP").c_str(), 0644); },
         {"-d", "F", "x"},
         "",
         3,
         "not a regular file"},
        {"an archive that is a link",
         [](Fixture& f) { ::symlink("A.ZIP", f.path("L.ZIP").c_str()); },
         {"-d", "L", "one.txt"},
         "",
         6,
         "symbolic link"},
        {"an archive that is a dangling link",
         [](Fixture& f) { ::symlink("NOWHERE.ZIP", f.path("L.ZIP").c_str()); },
         {"-a", "L", "ADD.TXT"},
         "",
         6,
         "symbolic link"},
        {"no such archive to delete from", nothing, {"-d", "NONE", "one.txt"}, "", 3, "no such archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        c.prepare(f);
        Snapshot before = snapshot(f.folder.path(), "A.ZIP");
        RunResult r = pkzip(f.folder.path(), c.args, {.input = c.input});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        if (*c.message) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
            EXPECT_EQ(r.err.rfind("pkzip: can't ", 0), 0u) << r.err;
        }
        expectUntouched(before, f.folder.path(), "A.ZIP");
        struct stat st {};
        if (::lstat(f.path("D.ZIP").c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
        if (::lstat(f.path("L.ZIP").c_str(), &st) == 0) {
            EXPECT_TRUE(S_ISLNK(st.st_mode));
        }
    }
}

TEST(PkzipSafety, AWriteStoppedByTheFileSizeLimitLeavesTheOriginal) {
    PKZIP_REQUIRE_TOOLS();
    Fixture f;
    Snapshot before = snapshot(f.folder.path(), "A.ZIP");
    struct Case {
        rlim_t limit;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {512, {"-d", "A", "two.txt"}}, // stopped while copying the kept members
        {512, {"-a", "A", "ADD.TXT"}},
        {before.bytes.size() + 100, {"-a", "A", "ADD.TXT"}}, // stopped while deflating the new one
    };
    for (const auto& c : cases) {
        RunResult r = pkzip(f.folder.path(), c.args, {.fileSizeLimit = c.limit});
        EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        expectUntouched(before, f.folder.path(), "A.ZIP");
    }
    EXPECT_EQ(unzipTestProblems(f.folder / "A.ZIP"), "");
}

// Starts pkzip adding a large (sparse) file, so that it is surely still
// writing when the signal comes.
TEST(PkzipSafety, ASignalDuringTheWriteLeavesTheOriginalAndNoTemporaryFile) {
    PKZIP_REQUIRE_TOOLS();
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGKILL}) {
        SCOPED_TRACE(strsignal(signalNumber));
        Fixture f;
        int big = ::open(f.path("BIG.DAT").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(::ftruncate(big, off_t{3} << 30), 0);
        ::close(big);
        Snapshot before = snapshot(f.folder.path(), "A.ZIP");
        TempFolder io;
        std::string errPath = io / "err";
        pid_t child = ::fork();
        if (child == 0) {
            ::chdir(f.folder.path().c_str());
            int null = ::open("/dev/null", O_RDWR);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(null, 0), ::dup2(null, 1), ::dup2(err, 2);
            ::signal(signalNumber, SIG_DFL);
            ::execl(pkzipPath().c_str(), "pkzip", "-a", "A", "BIG.DAT", static_cast<char*>(nullptr));
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(child, signalNumber);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "pkzip finished before the signal; status " << status;
        EXPECT_EQ(WTERMSIG(status), signalNumber);
        expectUntouched(before, f.folder.path(), "A.ZIP");
        // Ctrl-C says so, in one line; the other signals end it as before, silently.
        EXPECT_EQ(readFile(errPath),
                  signalNumber == SIGINT ? "pkzip: can't add to 'A.ZIP': interrupted; left as it was\n" : "");
    }
}

// Interrupted while it waits for the comment: the archive is open and
// locked, and nothing is written yet.
TEST(PkzipSafety, ACtrlCWhileTheCommentIsReadSaysTheArchiveIsLeftAsItWas) {
    PKZIP_REQUIRE_TOOLS();
    Fixture f;
    ASSERT_EQ(::rename(f.path("A.ZIP").c_str(), f.path("My Archive.zip").c_str()), 0);
    Snapshot before = snapshot(f.folder.path(), "My Archive.zip");
    TempFolder io;
    std::string errPath = io / "err";
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::chdir(f.folder.path().c_str());
        int null = ::open("/dev/null", O_RDWR);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(input[0], 0), ::dup2(null, 1), ::dup2(err, 2);
        ::close(input[1]);
        ::signal(SIGINT, SIG_DFL);
        ::execl(pkzipPath().c_str(), "pkzip", "-z", "MYARCH~1", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(input[0]);
    // Once the archive is locked, pkzip has it open and goes on to read the comment.
    int probe = ::open(f.path("My Archive.zip").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    while (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
        ::flock(probe, LOCK_UN);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(probe);
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(input[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(readFile(errPath), "pkzip: can't comment 'My Archive.zip': interrupted; left as it was\n");
    expectUntouched(before, f.folder.path(), "My Archive.zip");
}

// The processes pkzip leaves behind become this process's children, to be
// awaited, for one test.
class OrphansAdopted {
public:
    OrphansAdopted() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~OrphansAdopted() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

// Awaits every child left, each for a generous while; their wait statuses,
// with -1 for one that had to be killed.
std::vector<int> awaitTheRest() {
    std::vector<int> statuses;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        int status = 0;
        pid_t ended = ::waitpid(-1, &status, WNOHANG);
        if (ended < 0) return statuses;
        if (ended > 0) {
            statuses.push_back(status);
        } else if (std::chrono::steady_clock::now() > until) {
            std::istringstream children(readFile("/proc/self/task/" + std::to_string(::getpid()) + "/children"));
            for (pid_t left; children >> left;) ::kill(left, SIGKILL);
            while (::waitpid(-1, nullptr, 0) > 0) statuses.push_back(-1);
            return statuses;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

// Ctrl-C reaches every process of the foreground group, the one that closes
// a large replaced archive too. Wherever in the edit it comes (a sweep of
// moments from the start to past the end, and the moment that process
// starts), the archive is the old one, byte for byte, or the new one, whole;
// no temporary file stays; and each process pkzip started has ended once
// pkzip has, but for that close, by the signal or of itself.
TEST(PkzipSafety, ACtrlCAnywhereInALargeEditLeavesTheOldOrTheNewArchiveAndNoProcess) {
    PKZIP_REQUIRE_TOOLS();
    Fixture f;
    std::mt19937 generator(11);
    std::string noise(4 << 20, '\0');
    for (char& byte : noise) byte = static_cast<char>(generator());
    writeFile(f.path("NOISE.BIN"), noise);
    ASSERT_EQ(shell(f.folder.path(), "zip -q A.ZIP NOISE.BIN").exitCode, 0);
    const std::string old = readFile(f.path("A.ZIP"));
    const std::set<std::string> entries = folderEntries(f.folder.path());
    TempFolder io;
    const std::string comment = "Interrupted or not\r\n", inPath = io / "in", errPath = io / "err";
    writeFile(inPath, comment);
    OrphansAdopted adopted;

    // atCloserStart: the signal comes once pkzip has started its closing process.
    auto interrupt = [&](std::chrono::microseconds after, bool atCloserStart) {
        writeFile(f.path("A.ZIP"), old);
        pid_t child = ::fork();
        if (child == 0) {
            ::setpgid(0, 0);
            ::chdir(f.folder.path().c_str());
            int in = ::open(inPath.c_str(), O_RDONLY);
            int null = ::open("/dev/null", O_WRONLY);
            int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(in, 0), ::dup2(null, 1), ::dup2(err, 2);
            ::signal(SIGINT, SIG_DFL);
            ::execl(pkzipPath().c_str(), "pkzip", "-z", "A", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::setpgid(child, child);
        if (atCloserStart) {
            std::string children = "/proc/" + std::to_string(child) + "/task/" + std::to_string(child) + "/children";
            siginfo_t info{};
            while (readFile(children).empty() &&
                   (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                    info.si_pid == 0)) {}
        } else {
            std::this_thread::sleep_for(after);
        }
        ::kill(-child, SIGINT);
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        bool done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        if (done) {
            EXPECT_EQ(unzipTestProblems(f.folder / "A.ZIP"), "");
            EXPECT_EQ(testing::archiveComment(f.folder / "A.ZIP"), comment);
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status << ": " << readFile(errPath);
            EXPECT_TRUE(readFile(f.path("A.ZIP")) == old) << "interrupted, yet the archive changed";
        }
        EXPECT_EQ(folderEntries(f.folder.path()), entries) << "a temporary file stayed";
        for (int rest : awaitTheRest())
            EXPECT_TRUE(rest != -1 && ((WIFEXITED(rest) && WEXITSTATUS(rest) == 0) ||
                                       (WIFSIGNALED(rest) && WTERMSIG(rest) == SIGINT)))
                << "a process pkzip started ended so: " << rest;
        return done;
    };

    {
        SCOPED_TRACE("as the closing process starts");
        EXPECT_TRUE(interrupt({}, true)) << "the closing process starts once the edit is done";
    }
    // Until a few runs in a row are done before the signal.
    int doneInARow = 0;
    for (int step = 0; step < 400 && doneInARow < 5 && !::testing::Test::HasFailure(); ++step) {
        SCOPED_TRACE("Ctrl-C after " + std::to_string(step * 200) + " us");
        doneInARow = interrupt(std::chrono::microseconds(step * 200), false) ? doneInARow + 1 : 0;
    }
    EXPECT_EQ(doneInARow, 5) << "the edit never got done between the signals";
}

TEST(PkzipSafety, VersionUsageAndAMissingOperationSpeakPlainly) {
    RunResult version = pkzip("/", {"--version"});
    EXPECT_EQ(version.exitCode, 0);
    std::string project = readFile(std::string(KESTRA_SOURCE_DIR) + "/CMakeLists.txt");
    std::size_t at = project.find("project(kestra VERSION ");
    ASSERT_NE(at, std::string::npos);
    at += std::strlen("project(kestra VERSION ");
    EXPECT_EQ(version.out, "pkzip " + project.substr(at, project.find_first_of(" )", at) - at) + "\n");

    RunResult help = pkzip("/", {"--help"});
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 79u) << line;
    EXPECT_NE(help.out.find("pkzip --version"), std::string::npos);

    RunResult none = pkzip("/", {});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_EQ(none.err.substr(0, none.err.find('\n')),
              "pkzip: no operation given: -d, -a or -z, then an ARCHIVE (see pkzip --help)");
    EXPECT_EQ(none.err.find("can't run"), std::string::npos);
    EXPECT_NE(none.err.find(help.out), std::string::npos) << "the usage follows";
}

// One edit of each operation on the fixture's archive A: its arguments and standard input.
struct EditOfFixture {
    std::vector<std::string> args;
    std::string input;
};
const EditOfFixture everyEditOfFixture[] = {
    {{"-d", "A", "two.txt"}, ""}, {{"-a", "A", "ADD.TXT"}, ""}, {{"-z", "A"}, "new\n"}};

TEST(PkzipSafety, TheNewArchiveTakesTheDosClocksDateAndKeepsModeAndOwner) {
    PKZIP_REQUIRE_TOOLS();
    const std::time_t target = 543000000; // 1987-03-17, as the batch sets it
    std::time_t now = std::time(nullptr);
    for (const EditOfFixture& c : everyEditOfFixture) {
        SCOPED_TRACE(c.args[0]);
        Fixture f;
        ASSERT_EQ(::chmod(f.path("A.ZIP").c_str(), 0640), 0);
        bool root = ::geteuid() == 0;
        if (root) {
            ASSERT_EQ(::chown(f.path("A.ZIP").c_str(), 1234, 5678), 0);
        }
        std::string offset = "KESTRA_DOS_CLOCK_OFFSET=" + std::to_string(target - now);
        RunResult r = pkzip(f.folder.path(), c.args, {.input = c.input, .environment = {offset}});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::stat(f.path("A.ZIP").c_str(), &st), 0);
        EXPECT_NEAR(static_cast<double>(st.st_mtim.tv_sec), static_cast<double>(target), 5.0);
        EXPECT_EQ(st.st_mtim.tv_nsec, 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        EXPECT_EQ(unzipTestProblems(f.folder / "A.ZIP"), "");
    }
    // Without a handed-down clock, the host's time.
    Fixture f;
    ASSERT_EQ(pkzip(f.folder.path(), {"-d", "A", "two.txt"}).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(::stat(f.path("A.ZIP").c_str(), &st), 0);
    EXPECT_NEAR(static_cast<double>(st.st_mtim.tv_sec), static_cast<double>(std::time(nullptr)), 5.0);
}

// A caller that set the DOS clock to the minute the listing shows for the
// archive keeps the archive's own time, to the nanosecond; any other clock
// dates it.
TEST(PkzipSafety, AClockAtTheArchivesListedMinuteKeepsItsExactTime) {
    PKZIP_REQUIRE_TOOLS();
    struct Case {
        const char* what;
        struct timespec archive;
        // The DOS clock handed down, in seconds since 1970 (UTC); none when absent.
        std::optional<std::time_t> clock;
        bool kept;
    };
    const std::time_t minute = 543000000 / 60 * 60; // 1987-03-17 17:20 UTC
    const Case cases[] = {
        {"the archive's minute", {minute + 17, 123456789}, minute + 40, true},
        {"the minute before", {minute + 17, 123456789}, minute - 30, false},
        {"the minute after", {minute + 17, 123456789}, minute + 60, false},
        {"1970, listed as 1 January 1980", {1, 5}, 315532800 + 20, true},
        {"1970 and a clock a minute into 1980", {1, 5}, 315532800 + 60, false},
        {"2150, listed as 31 December 2079 23:59", {5680281600 + 3, 7}, 3471292740 + 10, true},
    };
    for (const auto& c : cases) {
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-d", "A", "two.txt"}, std::vector<std::string>{"-z", "A"}}) {
            SCOPED_TRACE(std::string(c.what) + " " + args[0]);
            Fixture f;
            const struct timespec times[2] = {c.archive, c.archive};
            ASSERT_EQ(::utimensat(AT_FDCWD, f.path("A.ZIP").c_str(), times, 0), 0);
            std::vector<std::string> environment = {"TZ=UTC"};
            if (c.clock)
                environment.push_back("KESTRA_DOS_CLOCK_OFFSET=" + std::to_string(*c.clock - std::time(nullptr)));
            RunResult r = pkzip(f.folder.path(), args, {.input = "new\n", .environment = environment});
            ASSERT_EQ(r.exitCode, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(::stat(f.path("A.ZIP").c_str(), &st), 0);
            if (c.kept) {
                EXPECT_EQ(st.st_mtim.tv_sec, c.archive.tv_sec);
                EXPECT_EQ(st.st_mtim.tv_nsec, c.archive.tv_nsec);
            } else {
                EXPECT_NEAR(static_cast<double>(st.st_mtim.tv_sec), static_cast<double>(*c.clock), 5.0);
                EXPECT_EQ(st.st_mtim.tv_nsec, 0);
            }
        }
    }
    // Without a handed-down clock an archive of this very minute takes the host's time all the same.
    Fixture f;
    const struct timespec now = {std::time(nullptr), 123456789};
    const struct timespec times[2] = {now, now};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.path("A.ZIP").c_str(), times, 0), 0);
    ASSERT_EQ(pkzip(f.folder.path(), {"-d", "A", "two.txt"}).exitCode, 0);
    struct stat st {};
    ASSERT_EQ(::stat(f.path("A.ZIP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
}

// A full disk, staged as a small file system of its own in a mount namespace
// (root only): the edit stops with its own status and the old archive stays.
TEST(PkzipSafety, AFullDiskHasAStatusOfItsOwnAndLeavesTheOriginal) {
    PKZIP_REQUIRE_TOOLS();
    if (shell("/", "unshare -m sh -c 'mount -t tmpfs -o size=64k none /mnt'").exitCode != 0)
        GTEST_SKIP() << "needs unshare -m and mount (root) for a small file system";
    for (const EditOfFixture& c : everyEditOfFixture) {
        SCOPED_TRACE(c.args[0]);
        Fixture f;
        ASSERT_EQ(::mkdir(f.path("full").c_str(), 0755), 0);
        std::string command = pkzipPath();
        for (const auto& arg : c.args) command += " " + arg;
        // What the file system holds after pkzip, and whether the archive is byte for byte the one copied in.
        RunResult r = shell(f.folder.path(),
                            "unshare -m sh -c 'mount -t tmpfs -o size=1m none full && cp A.ZIP ADD.TXT full/ && "
                            "cd full && avail=$(df -B1 --output=avail . | tail -n 1) && "
                            "head -c $((avail - 4096)) /dev/zero >.fill && (" +
                                command + "; echo status $?) && ls -A && cmp -s A.ZIP ../A.ZIP && echo same'",
                            c.input);
        EXPECT_NE(r.out.find("status 5\n.fill\nA.ZIP\nADD.TXT\nsame\n"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

// The extended attributes of a file, by name, with their values.
std::map<std::string, std::string> attributesOf(const std::string& path) {
    std::map<std::string, std::string> attributes;
    char names[4096];
    ssize_t length = ::listxattr(path.c_str(), names, sizeof names);
    for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
        char value[4096];
        ssize_t size = ::getxattr(path.c_str(), names + at, value, sizeof value);
        if (size >= 0) attributes[names + at] = std::string(value, static_cast<std::size_t>(size));
    }
    return attributes;
}

// An access ACL as the kernel stores it: version 2, then (tag, permissions,
// id) entries in order: the owner rw-, user 4321 r--, the group rw-, the
// mask rw-, others ---.
std::string accessAcl() {
    std::string acl;
    auto put = [&](std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) acl.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    };
    put(2, 4);
    const std::uint32_t undefined = 0xFFFFFFFF;
    const std::uint32_t entries[][3] = {
        {0x01, 6, undefined}, {0x02, 4, 4321}, {0x04, 6, undefined}, {0x10, 6, undefined}, {0x20, 0, undefined}};
    for (const auto& e : entries) put(e[0], 2), put(e[1], 2), put(e[2], 4);
    return acl;
}

// Sets on A.ZIP what a download carries: a browser's note of its origin, a
// value with bytes of every kind, and an ACL; with root a trusted attribute
// too, which is the system's and not carried. False when the file system
// keeps no user attributes.
bool giveAttributes(const std::string& archive) {
    const std::string binary(
        "\0\x01\xFF"
        "binary\0",
        10);
    if (::setxattr(archive.c_str(), "user.xdg.origin.url", "https://example.org/A.ZIP", 25, 0) != 0) return false;
    EXPECT_EQ(::setxattr(archive.c_str(), "user.note", binary.data(), binary.size(), 0), 0);
    std::string acl = accessAcl();
    EXPECT_EQ(::setxattr(archive.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << std::strerror(errno);
    if (::geteuid() == 0) {
        EXPECT_EQ(::setxattr(archive.c_str(), "trusted.kestra-test", "x", 1, 0), 0);
    }
    return true;
}

// The new archive carries the user's attributes and the ACL of the old one
// (on the disk, as a system temporary folder on tmpfs may keep no user
// attributes); the system's own attributes stay with the old file.
TEST(PkzipSafety, TheNewArchiveKeepsTheUsersExtendedAttributesAndItsAcl) {
    PKZIP_REQUIRE_TOOLS();
    const std::vector<std::string> operations[] = {{"-d", "A", "two.txt"}, {"-a", "A", "ADD.TXT"}, {"-z", "A"}};
    for (const auto& args : operations) {
        SCOPED_TRACE(args[0]);
        Fixture f(KESTRA_BIN_DIR);
        const std::string archive = f.path("A.ZIP");
        ASSERT_EQ(::chmod(archive.c_str(), 0640), 0);
        if (!giveAttributes(archive))
            GTEST_SKIP() << "the file system under " << KESTRA_BIN_DIR
                         << " keeps no user extended attributes: " << std::strerror(errno);
        std::map<std::string, std::string> before = attributesOf(archive);
        before.erase("trusted.kestra-test");
        ASSERT_EQ(before.size(), 3u);
        struct stat old {};
        ASSERT_EQ(::stat(archive.c_str(), &old), 0);
        RunResult r = pkzip(f.folder.path(), args, {.input = "new\n"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        struct stat now {};
        ASSERT_EQ(::stat(archive.c_str(), &now), 0);
        EXPECT_NE(now.st_ino, old.st_ino) << "a new archive";
        EXPECT_EQ(attributesOf(archive), before);
        EXPECT_EQ(now.st_mode & 07777, old.st_mode & 07777);
        EXPECT_EQ(unzipTestProblems(f.folder / "A.ZIP"), "");
    }
}

// A group member who may write a root:users 0664 archive owns the new one
// (a rename makes a new file), with the group, the mode, the attributes and
// the ACL of the old one.
TEST(PkzipSafety, AGroupMembersEditKeepsTheArchivesGroupModeAndAttributes) {
    PKZIP_REQUIRE_TOOLS();
    if (::geteuid() != 0 || !haveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv to run as another user";
    Fixture f(KESTRA_BIN_DIR);
    const std::string archive = f.path("A.ZIP");
    ASSERT_EQ(::chmod(f.folder.path().c_str(), 0777), 0);
    ASSERT_EQ(::chown(archive.c_str(), 0, 100), 0);
    ASSERT_EQ(::chmod(archive.c_str(), 0664), 0);
    if (!giveAttributes(archive)) GTEST_SKIP() << "the file system keeps no user extended attributes";
    // The ACL's others have ---; the mode says r-- again.
    ASSERT_EQ(::chmod(archive.c_str(), 0664), 0);
    std::map<std::string, std::string> before = attributesOf(archive);
    before.erase("trusted.kestra-test");
    RunResult r = runProgram({"setpriv", "--reuid=65534", "--regid=65534", "--groups=100", pkzipPath(), "-z", "A"},
                             {.folder = f.folder.path(), .input = "by a group member\n"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    struct stat now {};
    ASSERT_EQ(::stat(archive.c_str(), &now), 0);
    EXPECT_EQ(now.st_uid, 65534u);
    EXPECT_EQ(now.st_gid, 100u);
    EXPECT_EQ(now.st_mode & 07777, 0664u);
    EXPECT_EQ(attributesOf(archive), before);
    EXPECT_EQ(shell(f.folder.path(), "unzip -z A.ZIP | tail -1").out, "by a group member\n");
}

TEST(PkzipSafety, OutputShowsNamesFromArchivesWithoutTheirControlCharacters) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    ASSERT_EQ(shell(folder.path(),
                    "python3 -c \"import zipfile\nwith zipfile.ZipFile('E.ZIP','w') as z:\n"
                    " z.writestr('evil\\x1b]2;owned\\x07\\x1b[2J.txt','x')\n z.writestr('ok.txt','y')\"")
                  .exitCode,
              0);
    RunResult d = pkzip(folder.path(), {"-d", "E", "evil*"});
    ASSERT_EQ(d.exitCode, 0) << d.err;
    EXPECT_EQ(d.out, "E.ZIP: deleted evil?]2;owned??[2J.txt\n");
}

TEST(PkzipSafety, HelpListsTheOperationsAndExitCodes) {
    RunResult r = pkzip("/", {"--help"});
    EXPECT_EQ(r.exitCode, 0);
    for (const char* text :
         {"pkzip -d ARCHIVE SPEC...", "pkzip -a ARCHIVE FILE...", "pkzip -z ARCHIVE", "0  done", "1  nothing matched",
          "2  bad arguments", "3  the archive", "4  the new archive could not be written", "5  the disk is full",
          "6  the archive's name is a symbolic link", "8  the name the run's listing",
          "where that\nclock reads the minute a DOS listing shows for the old one, it keeps"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    EXPECT_NE(r.out.find("a member whose local header disagrees with its directory entry"), std::string::npos) << r.out;
}

TEST(PkzipSafety, AnArchiveLockedByAnotherProgramIsPassedOverNotWaitedOn) {
    PKZIP_REQUIRE_TOOLS();
    Fixture f;
    Snapshot before = snapshot(f.folder.path(), "A.ZIP");
    // Anyone who may read the archive may hold a lock on it.
    int holder = ::open(f.path("A.ZIP").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
    RunResult r = pkzip(f.folder.path(), {"-d", "A", "two.txt"});
    ::close(holder);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_NE(r.err.find("pkzip: can't delete from 'A.ZIP': another program holds it"), std::string::npos) << r.err;
    expectUntouched(before, f.folder.path(), "A.ZIP");
}

TEST(PkzipSafety, AForgedDirectorySizeIsRefusedWithoutReadingWhatItClaims) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    // Sparse files of a few blocks on disk whose end records claim a
    // directory of gigabytes: one record, and ten stacked ones. Under a
    // small memory limit, reading all that they claim cannot even start.
    ASSERT_EQ(
        shell(
            folder.path(),
            "python3 -c \"import struct\n"
            "for name, size, count in (('ONE.ZIP', 2 << 30, 1), ('TEN.ZIP', 1 << 30, 10)):\n"
            "    blob = b''\n"
            "    for i in range(count):\n"
            "        blob = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 1, 1, size - 22 * count, 0, len(blob)) + blob\n"
            "    f = open(name, 'wb'); f.truncate(size); f.seek(size - len(blob)); f.write(blob); f.close()\"")
            .exitCode,
        0);
    const std::set<std::string> entries = folderEntries(folder.path());
    for (const char* name : {"ONE", "TEN"}) {
        SCOPED_TRACE(name);
        // The files are too large to compare whole here; their size and date tell.
        struct stat before {
        }, after{};
        ASSERT_EQ(::stat((folder / (std::string(name) + ".ZIP")).c_str(), &before), 0);
        RunResult r = shell(folder.path(), "ulimit -v 300000; exec '" + pkzipPath() + "' -d " + name + " x");
        EXPECT_EQ(r.exitCode, 3) << r.err;
        EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
        ASSERT_EQ(::stat((folder / (std::string(name) + ".ZIP")).c_str(), &after), 0);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    }
    EXPECT_EQ(folderEntries(folder.path()), entries);
}

// Renaming over an archive needs only the folder's write permission; the
// archive's own decides, as for Info-ZIP's zip, which refuses all of these.
TEST(PkzipSafety, AnArchiveTheCallerMayNotWriteIsRefusedAndLeftByteForByte) {
    PKZIP_REQUIRE_TOOLS();
    if (::geteuid() != 0 || !haveTool("setpriv")) GTEST_SKIP() << "needs root and setpriv to run as another user";
    const uid_t nobody = 65534;
    struct Case {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool refused;
    };
    const Case cases[] = {
        {"its own, read-only", nobody, 0444, true},
        {"another user's, writable by its owner only", 0, 0644, true},
        {"another user's, read-only", 0, 0444, true},
        {"its own, writable", nobody, 0644, false},
        {"another user's, writable by all", 0, 0666, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f;
        // A folder that the caller may write to: only the archive's own permissions stand in the way.
        ASSERT_EQ(::chmod(f.folder.path().c_str(), 0777), 0);
        ASSERT_EQ(::chown(f.path("A.ZIP").c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(f.path("A.ZIP").c_str(), c.mode), 0);
        Snapshot before = snapshot(f.folder.path(), "A.ZIP");
        RunResult r = runProgram(
            {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", pkzipPath(), "-d", "A", "two.txt"},
            {.folder = f.folder.path()});
        struct stat st {};
        ASSERT_EQ(::stat(f.path("A.ZIP").c_str(), &st), 0);
        // A rewrite makes a new file, the caller's (as Info-ZIP's does); a refusal keeps the old one.
        EXPECT_EQ(st.st_uid, c.refused ? c.owner : nobody);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 4) << r.out << r.err;
            EXPECT_EQ(r.err, "pkzip: can't delete from 'A.ZIP': Permission denied\n");
            expectUntouched(before, f.folder.path(), "A.ZIP");
        } else {
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(memberNames(f.folder / "A.ZIP"), "one.txt\n");
        }
    }
}

TEST(PkzipSafety, TheSuperuserRewritesAReadOnlyArchiveAsInfoZipDoes) {
    PKZIP_REQUIRE_TOOLS();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    Fixture f;
    ASSERT_EQ(::chmod(f.path("A.ZIP").c_str(), 0444), 0);
    RunResult r = pkzip(f.folder.path(), {"-d", "A", "two.txt"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(memberNames(f.folder / "A.ZIP"), "one.txt\n");
    struct stat st {};
    ASSERT_EQ(::stat(f.path("A.ZIP").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
}

// The handed-down clock dates the new archive; one that a ZIP date cannot
// hold (or that overflows the host's time) is refused before anything is written.
TEST(PkzipSafety, AHandedDownClockOutsideTheZipYearsIsRefused) {
    PKZIP_REQUIRE_TOOLS();
    const std::time_t now = std::time(nullptr);
    const std::time_t day = 24 * 3600;
    auto offsetTo = [&](std::time_t target) { return std::to_string(static_cast<long long>(target - now)); };
    const std::time_t early1979 = testing::localTime(1979, 6, 1, 12, 0);
    const std::time_t late2108 = testing::localTime(2108, 6, 1, 12, 0);
    struct Case {
        std::string value;
        bool refused;
    };
    const Case cases[] = {
        {"9223372036854775807", true},
        {"-9223372036854775808", true},
        {"99999999999999999999999", true},
        {offsetTo(early1979), true},
        {offsetTo(late2108), true},
        {offsetTo(testing::localTime(1980, 1, 1, 0, 0) + day), false},
        {offsetTo(testing::localTime(2107, 12, 31, 0, 0) - day), false},
        {"12x", false}, // not a number: no offset, as before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-d", "A", "two.txt"}, {"-a", "A", "ADD.TXT"}, {"-z", "A"}}) {
            SCOPED_TRACE(args[0]);
            Fixture f;
            Snapshot before = snapshot(f.folder.path(), "A.ZIP");
            RunResult r = pkzip(f.folder.path(), args,
                                {.input = "new comment", .environment = {"KESTRA_DOS_CLOCK_OFFSET=" + c.value}});
            if (c.refused) {
                EXPECT_EQ(r.exitCode, 2) << r.err;
                std::string expected = "KESTRA_DOS_CLOCK_OFFSET=" + c.value + " puts the clock outside the years";
                EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
                EXPECT_EQ(r.out, "");
                expectUntouched(before, f.folder.path(), "A.ZIP");
            } else {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                EXPECT_EQ(unzipTestProblems(f.folder / "A.ZIP"), "");
            }
        }
    }
}

TEST(PkzipSafety, ADamagedArchiveCannotDriveTheTerminalThroughItsNames) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    // A member named with escape sequences whose local header names it
    // differently: the refusal quotes the name.
    ASSERT_EQ(shell(folder.path(),
                    "python3 -c \"import zipfile\n"
                    "with zipfile.ZipFile('E.ZIP', 'w') as z: z.writestr('A\\x1b[31mRED\\x1b]0;PWNED\\x07', 'x')\n"
                    "b = bytearray(open('E.ZIP', 'rb').read()); b[30] ^= 1; open('E.ZIP', 'wb').write(b)\"")
                  .exitCode,
              0);
    RunResult r = pkzip(folder.path(), {"-d", "E", "x"});
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("names another member"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
}

} // namespace
} // namespace kestra
