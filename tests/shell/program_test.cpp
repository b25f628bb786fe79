/*
 * Tests the command interpreter in two ways: as a child process, judged by its exit status, its
 * two output streams and the files it leaves, and by calling the program search functions
 * directly. The child tests fill a temporary folder with small scripts, run one command line there
 * and compare the results. The search tests hand findProgram a list of places and, since "."
 * depends on it, move the test process into a folder for as long as the test lasts. The tests at
 * the end join both halves by checking which program really runs.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "dos/posix_io.h"
#include "dos/program_search.h"
#include "tests/shell/shell_test_support.h"
#include "tests/support/child_process.h"

namespace kestra {
namespace {

const std::string shellPath = std::string(KESTRA_BIN_DIR) + "/kestra-shell";

// A script that prints each argument in brackets, one a line, and whatever
// comes on its standard input, then records that it ran.
const std::string showArguments =
    "#!/bin/sh\n"
    "touch \"$(dirname \"$0\")/ran-$(basename \"$0\")\" 2>/dev/null\n"
    "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n";

using shell_test::readFile;

// Looks at the name itself without following a link, so a dangling link counts as existing. Any
// failure of lstat reads as absent.
bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

using Outcome = testing::RunResult;

// The PATH of most tests here. Their scripts are written into the folder
// the interpreter runs in, which it searches only when PATH names it, so "."
// is on it; the tests of the search itself set PATH as they need.
const std::string pathWithCurrentFolder = "/usr/bin:/bin:.";

// Runs the built interpreter in folder with the given arguments and PATH,
// its standard input /dev/null (or closed), its output captured.
Outcome runShell(const std::string& folder, const std::vector<std::string>& arguments,
                 const std::string& path = pathWithCurrentFolder, bool closeInput = false) {
    std::vector<std::string> argv = {shellPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    testing::RunOptions options;
    options.folder = folder;
    // The child sees just the two variables set below, so the tester's own PATH cannot decide
    // which program is found.
    options.clearEnvironment = true;
    options.environment = {"PATH=" + path, "TZ=Europe/Berlin"};
    options.inputClosed = closeInput;
    // A child that hangs, say on opening a FIFO, is ended after 20 seconds and fails its test
    // instead of stalling the whole run.
    options.timeoutMilliseconds = 20000;
    return testing::runProgram(argv, options);
}

// Passes the whole command line as one argument after /C. Tests of how separate words are joined
// call runShell directly.
Outcome run(const std::string& folder, const std::string& commandLine,
            const std::string& path = pathWithCurrentFolder) {
    return runShell(folder, {"/C", commandLine}, path);
}

// The line is cut at blanks outside double quotes and nothing is expanded, so "$(touch pwned)"
// arrives as the two arguments "$(touch" and "pwned)". Pipe, ampersand, semicolon, star and
// backslash are ordinary characters here.
TEST(KestraShell, HandsEveryCharacterButQuotesAndBlanksToTheProgramLiterally) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "show", showArguments, 0755);
    Outcome outcome = run(folder.path(),
                          "show $(touch pwned) `touch pwned2` a;touch pwned3 | touch pwned4 & 'q' "
                          "\"two  words\" C:\\BIN\\ADDFILE.TXT * $HOME");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "[$(touch]\n[pwned)]\n[`touch]\n[pwned2`]\n[a;touch]\n[pwned3]\n[|]\n[touch]\n[pwned4]\n[&]\n"
              "['q']\n[two  words]\n[C:\\BIN\\ADDFILE.TXT]\n[*]\n[$HOME]\n");
    // Had the line passed through a real shell, one of its touch commands would have made a file
    // by one of these names.
    for (const char* planted : {"pwned", "pwned2", "pwned3", "pwned4"}) EXPECT_FALSE(exists(folder / planted));
}

TEST(KestraShell, JoinsTheWordsAfterSlashCAndReturnsTheProgramsStatus) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "show", showArguments, 0755);
    shell_test::writeFile(folder / "seven", "#!/bin/sh\nexit 7\n", 0755);
    // The words are joined with blanks and the result is split again, so the two trailing blanks
    // of "BACKUP  " vanish. Quoting done by the calling shell does not survive this; the line
    // needs quotes of its own.
    Outcome joined = runShell(folder.path(), {"/C", "show", "-d", "BACKUP  ", "README"});
    EXPECT_EQ(joined.exitCode, 0);
    EXPECT_EQ(joined.out, "[-d]\n[BACKUP]\n[README]\n");
    EXPECT_EQ(run(folder.path(), "seven").exitCode, 7);
    // No file has this spelling; the search reaches the script through the lower-case form.
    EXPECT_EQ(run(folder.path(), "SEVEN").exitCode, 7);
}

TEST(KestraShell, RefusesOtherArgumentsWithUsage) {
    shell_test::TempFolder folder;
    // In turn: no arguments, /C without a command line, a Unix-style -c, and a command without /C.
    // Usage goes to standard error so that captured output stays empty.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{}, {"/C"}, {"-c", "dir"}, {"dir"}}) {
        Outcome outcome = runShell(folder.path(), arguments);
        EXPECT_EQ(outcome.exitCode, 2);
        EXPECT_NE(outcome.err.find("usage"), std::string::npos);
        EXPECT_EQ(outcome.out, "");
    }
}

TEST(KestraShell, RedirectsInputAndOutput) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "show", showArguments, 0755);
    shell_test::writeFile(folder / "comment.txt", "Archive comment\r\n");
    // Longer than what replaces it, so a tail of the old text would remain if ">" did not empty
    // the file first.
    shell_test::writeFile(folder / "out.txt", "old contents that are longer than the new ones\n");

    EXPECT_EQ(run(folder.path(), "show a>out.txt").exitCode, 0);
    EXPECT_EQ(readFile(folder / "out.txt"), "[a]\n");
    EXPECT_EQ(run(folder.path(), "show b >> out.txt").exitCode, 0);
    EXPECT_EQ(readFile(folder / "out.txt"), "[a]\n[b]\n");
    // A redirection may stand ahead of the command, and appending creates a missing file.
    EXPECT_EQ(run(folder.path(), ">>new.txt show c").exitCode, 0);
    EXPECT_EQ(readFile(folder / "new.txt"), "[c]\n");

    Outcome fed = run(folder.path(), "cat <comment.txt");
    EXPECT_EQ(fed.exitCode, 0) << fed.err;
    EXPECT_EQ(fed.out, "Archive comment\r\n");
    // The tool names the comment file the DOS way.
    EXPECT_EQ(run(folder.path(), "cat <COMMENT.TXT").out, "Archive comment\r\n");
    // Quotes work in a file name as they do in arguments, and both directions can be redirected in
    // one line.
    EXPECT_EQ(run(folder.path(), "cat < \"" + (folder / "comment.txt") + "\" >copy.txt").exitCode, 0);
    EXPECT_EQ(readFile(folder / "copy.txt"), "Archive comment\r\n");
    // A FIFO at the name with no one writing: its end, not a wait for ever.
    ASSERT_EQ(::mkfifo((folder / "KESTRA.CMT").c_str(), 0600), 0);
    // An ordinary open for reading blocks until a writer comes. Opened without blocking, a FIFO
    // that has no writer gives end of file at the first read, so cat finishes with status 0.
    Outcome fifo = run(folder.path(), "cat <KESTRA.CMT");
    EXPECT_EQ(fifo.exitCode, 0) << fifo.err;
    EXPECT_EQ(fifo.out, "");
}

// With descriptor 0 free, the next open returns 0, so the comment file may already sit where
// standard input belongs. Code that then duplicates it onto 0 and closes the original would close
// the input it has just set up.
TEST(KestraShell, WorksWithItsStandardInputClosed) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "comment.txt", "from the file\n");
    Outcome outcome = runShell(folder.path(), {"/C", "cat <comment.txt"}, "/usr/bin:/bin", true);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "from the file\n");
}

TEST(KestraShell, RunsNothingWhenARedirectionFails) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "show", showArguments, 0755);
    shell_test::writeFile(folder / "target.txt", "keep me");
    // One link leads to a real file and the other to nothing. Writing through the first would
    // change target.txt, and creating through the second would make nowhere.txt; the checks after
    // the loop look for both.
    ASSERT_EQ(::symlink("target.txt", (folder / "link.txt").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.txt", (folder / "dangling.txt").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((folder / "folder").c_str(), 0755), 0);
    // The interpreter's own failures once all ended with status 1; each
    // now ends with its DOS error number (2 for a malformed line).
    struct Case {
        std::string commandLine;
        std::string message;
        int status;
    };
    // Output goes to regular files only: links, FIFOs, folders and devices are refused with 75,
    // even for the built-in dir and for a line with no command at all. A folder needs its own
    // check as input, because opening one for reading succeeds. A missing file gives 53, a missing
    // folder on the way or a file used as one gives 76, and a redirection without a name gives 2.
    const Case cases[] = {
        {"show <missing.txt >out.txt", "File not found", 53},
        {"show <", "no file name", 2},
        {"show a >", "no file name", 2},
        {"show >>", "no file name", 2},
        {"show >link.txt", "Access denied", 75},
        {"show >>link.txt", "Access denied", 75},
        {"show >dangling.txt", "Access denied", 75},
        {"show >fifo", "Access denied", 75},
        {"show >folder", "Access denied", 75},
        {"show <folder", "Access denied", 75},
        {"show >/dev/null", "Access denied", 75},
        {"show >no/such/folder.txt", "Path not found", 76},
        {"show <target.txt/x", "Path not found", 76},
        {"dir >fifo", "Access denied", 75},
        {"dir <missing.txt", "File not found", 53},
        {">fifo", "Access denied", 75},
    };
    for (const Case& c : cases) {
        Outcome outcome = run(folder.path(), c.commandLine);
        EXPECT_EQ(outcome.exitCode, c.status) << c.commandLine;
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << c.commandLine << ": " << outcome.err;
        EXPECT_EQ(outcome.out, "") << c.commandLine;
        EXPECT_FALSE(exists(folder / "ran-show")) << c.commandLine;
    }
    // The input is opened before the output, so a missing input file leaves no empty output file
    // behind.
    EXPECT_FALSE(exists(folder / "out.txt"));
    EXPECT_FALSE(exists(folder / "nowhere.txt"));
    EXPECT_EQ(readFile(folder / "target.txt"), "keep me");
}

// In a shared folder (sticky, writable by all) a file that another user made
// is theirs, whatever its mode lets others do: neither emptied nor written,
// by root as by any user, and nothing runs. The user's own file is written.
TEST(KestraShell, WritesNoFileOfAnotherUser) {
    // Giving a file to another user takes root, and so does starting the interpreter as one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const uid_t nobody = 65534;
    shell_test::TempFolder programs, shared;
    ASSERT_EQ(::chmod(programs.path().c_str(), 0755), 0);
    // The runs as uid 65534 must be able to reach and execute the interpreter. A copy in a folder
    // of mode 0755 does not depend on who may enter the build folder.
    std::filesystem::copy_file(shellPath, programs / "kestra-shell");
    // The leading 1 is the sticky bit: everyone may create files here, but only a file's owner,
    // the folder's owner or root may remove or rename them.
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    shell_test::writeFile(shared / "show", showArguments, 0755);
    // Put in front of the command line, this changes the user and group and drops root's
    // supplementary groups before the interpreter starts.
    const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    struct Case {
        const char* what;
        uid_t owner;
        bool runAsNobody;
        std::string commandLine;
        bool refused;
    } cases[] = {
        {"root, dir into another user's file", nobody, false, "dir > jxqrtemp.fil", true},
        {"root, a program into another user's file", nobody, false, "show a >jxqrtemp.fil", true},
        {"root, appended to another user's file", nobody, false, "show a >>jxqrtemp.fil", true},
        {"root, into its own file", 0, false, "dir > jxqrtemp.fil", false},
        {"a user, into root's file that all may write", 0, true, "dir > jxqrtemp.fil", true},
        {"a user, into its own file", nobody, true, "dir >> jxqrtemp.fil", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string workFile = shared / "jxqrtemp.fil";
        shell_test::writeFile(workFile, "her own notes\n", 0666);
        // Sets the mode outright, whatever the umask took away when the file was created. With
        // 0666 the permissions let anyone write, which leaves ownership as the one reason to
        // refuse.
        ASSERT_EQ(::chmod(workFile.c_str(), 0666), 0);
        ASSERT_EQ(::chown(workFile.c_str(), c.owner, c.owner), 0);
        std::vector<std::string> argv = c.runAsNobody ? asNobody : std::vector<std::string>{};
        argv.insert(argv.end(), {programs / "kestra-shell", "/C", c.commandLine});
        testing::RunOptions options;
        options.folder = shared.path();
        options.clearEnvironment = true;
        options.environment = {"PATH=/usr/bin:/bin:.", "TZ=Europe/Berlin"};
        Outcome outcome = testing::runProgram(argv, options);
        if (c.refused) {
            EXPECT_EQ(outcome.exitCode, 75) << outcome.err;
            EXPECT_EQ(outcome.err, "Access denied - 'jxqrtemp.fil' belongs to another user\r\n");
            EXPECT_EQ(readFile(workFile), "her own notes\n");
            EXPECT_FALSE(exists(shared / "ran-show"));
        } else {
            EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
            EXPECT_NE(readFile(workFile).find("Directory of"), std::string::npos);
        }
        // A file removed and made anew would belong to whoever ran the command, so an unchanged
        // owner shows that the same file was kept.
        struct stat info {};
        ASSERT_EQ(::stat(workFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, c.owner);
        ::unlink(workFile.c_str());
    }
}

TEST(KestraShell, ReportsABadCommand) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "notes.txt", "not a program", 0644);
    // A name found nowhere, a file without execute permission named both plainly and by path, and
    // an empty quoted command name all end in the same message and status.
    for (const char* commandLine : {"nosuchprogram -d X", "notes.txt", "\"\" x", "./notes.txt"}) {
        Outcome outcome = run(folder.path(), commandLine);
        EXPECT_EQ(outcome.exitCode, 53) << commandLine << ": the program's file not found, once status 1";
        EXPECT_EQ(outcome.err, "Bad command or file name\r\n") << commandLine;
    }
}

TEST(KestraShell, DirWritesTheListingOfTheCurrentFolder) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "Backup.zip", "zipdata");
    timespec times[2] = {{541087500, 0}, {541087500, 0}}; // 1987-02-23 15:05 in Berlin
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "Backup.zip").c_str(), times, 0), 0);
    shell_test::writeFile(folder / "My Photos 2024.zip", "z");

    Outcome outcome = run(folder.path(), "DIR > jxqrtemp.fil");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "");
    std::string listing = readFile(folder / "jxqrtemp.fil");
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix.
    EXPECT_EQ(listing.rfind(" Volume in drive C has no label\r\n Directory of  ", 0), 0u);
    EXPECT_NE(listing.find("\r\nBACKUP   ZIP         7  2-23-87   3:05p\r\n"), std::string::npos) << listing;
    // The line is compared up to the size because this file keeps the time at which the test wrote
    // it.
    EXPECT_NE(listing.find("\r\nMYPHOT~1 ZIP         1 "), std::string::npos) << listing;
    // The capture file exists while dir runs and is listed under its plain name.
    EXPECT_NE(listing.find("\r\nJXQRTEMP FIL         0 "), std::string::npos) << listing;
    // The two dot entries, the two archives and the capture file itself make five.
    EXPECT_NE(listing.find("        5 File(s) "), std::string::npos) << listing;

    Outcome toScreen = run(folder.path(), "dir");
    EXPECT_EQ(toScreen.exitCode, 0);
    EXPECT_NE(toScreen.out.find("\r\nBACKUP   ZIP         7  2-23-87   3:05p\r\n"), std::string::npos);
}

TEST(KestraShell, AFailedDirEndsWithItsErrorNumber) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "A.ZIP", "z");
    // A full disk under the listing: the listing is lost, and the status says so.
    testing::RunOptions options;
    options.folder = folder.path();
    // Writes to /dev/full fail with "no space left". The interpreter refuses devices in its own
    // redirections, so /bin/sh sets this one up, and exec makes the status that comes back the
    // interpreter's own.
    Outcome full = testing::runProgram({"/bin/sh", "-c", "exec \"" + shellPath + "\" /C dir >/dev/full"}, options);
    EXPECT_EQ(full.exitCode, 61) << full.err;
    EXPECT_EQ(full.err, "Insufficient disk space\r\n");

    Outcome parameter = run(folder.path(), "dir /w >listing.txt");
    EXPECT_EQ(parameter.exitCode, 5);
    EXPECT_EQ(parameter.err, "Invalid parameter - /w\r\n");
    // The same target works once the parameter is gone, so the refused run left nothing that
    // blocks a later listing.
    EXPECT_EQ(run(folder.path(), "dir >listing.txt").exitCode, 0);
    EXPECT_NE(readFile(folder / "listing.txt").find("A        ZIP"), std::string::npos);
    // A redirection without a command is a valid line that ends with 0.
    EXPECT_EQ(run(folder.path(), ">empty.txt").exitCode, 0);
}

TEST(KestraShell, HelpPrintsTheUsageAndTheStatusesWithinEightyColumns) {
    shell_test::TempFolder folder;
    for (const char* option : {"--help", "/?"}) {
        Outcome outcome = runShell(folder.path(), {option});
        EXPECT_EQ(outcome.exitCode, 0) << option;
        EXPECT_EQ(outcome.err, "") << option;
        EXPECT_EQ(outcome.out.rfind("usage: kestra-shell /C COMMAND-LINE\n", 0), 0u) << outcome.out;
        // The leading line break ties each status to the start of a line, so the same digits
        // elsewhere in the text do not count.
        for (const char* status : {"\n   2  usage", "\n  53  file not found", "\n  61  disk full", "\n  75  path/file"})
            EXPECT_NE(outcome.out.find(status), std::string::npos) << status;
        std::istringstream lines(outcome.out);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    }
    // Help is given when the option stands alone; with another word after it the line is a usage
    // error.
    Outcome extra = runShell(folder.path(), {"--help", "x"});
    EXPECT_EQ(extra.exitCode, 2);
    EXPECT_NE(extra.err.find("usage"), std::string::npos);
}

// The test process's current folder, put back when the test ends.
class InFolder {
public:
    // The old folder is saved before the change. The current folder belongs to the whole process,
    // so two of these must not overlap on different threads.
    explicit InFolder(const std::string& folder) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    // Runs on an early return from a failed ASSERT as well. Declare the object after the
    // TempFolder it enters: it is then destroyed first, and the process has left the folder before
    // that goes away.
    ~InFolder() { std::filesystem::current_path(previous_); }

private:
    std::filesystem::path previous_;
};

// Reduces a search to a string that can be compared. A successful search hands back an open
// descriptor that the caller owns, so it is closed here; "(none)" stands for no result.
std::string foundPath(std::string_view name, const SearchPlaces& places) {
    auto found = findProgram(name, places);
    if (!found) return "(none)";
    ::close(found->fd);
    return found->path;
}

// The order is the order of trial, so earlier spellings win within a folder. Each of the typed,
// lower and upper forms is tried bare, then with .com and .exe, and repeats are dropped: "PkZip"
// gives nine names, "pkzip" six. A name that already has its extension gets no other, which leaves
// two for "PKZIP.EXE".
TEST(CommandSpellings, ProbesTheTypedLowerAndUpperFormsWithDosExtensions) {
    EXPECT_EQ(commandSpellings("pkzip"),
              (std::vector<std::string>{"pkzip", "pkzip.com", "pkzip.exe", "PKZIP", "PKZIP.COM", "PKZIP.EXE"}));
    EXPECT_EQ(commandSpellings("PkZip"),
              (std::vector<std::string>{"PkZip", "PkZip.com", "PkZip.exe", "pkzip", "pkzip.com", "pkzip.exe", "PKZIP",
                                        "PKZIP.COM", "PKZIP.EXE"}));
    EXPECT_EQ(commandSpellings("PKZIP.EXE"), (std::vector<std::string>{"PKZIP.EXE", "pkzip.exe"}));
}

// By Unix custom an empty PATH entry means the current folder. Dropping it here means that folder
// is searched only when written out. A null pointer is what getenv returns for an unset variable,
// and it gives an empty list.
TEST(SplitPathVariable, KeepsTheOrderAndDropsEmptyEntries) {
    EXPECT_EQ(splitPathVariable("/a:/b::/c:"), (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_EQ(splitPathVariable(""), std::vector<std::string>{});
    EXPECT_EQ(splitPathVariable(nullptr), std::vector<std::string>{});
}

TEST(ExecutableFolder, IsTheFolderOfTheRunningProgram) {
    // The running program is the test binary, so this holds only while that is built into
    // KESTRA_BIN_DIR. The canonical form resolves links, which the path of the running program has
    // already resolved.
    EXPECT_EQ(std::filesystem::path(ownExecutableFolder()), std::filesystem::canonical(KESTRA_BIN_DIR));
}

// The search once went through the current folder first and the
// interpreter's own folder last; it now starts in its own folder and
// reaches the current folder only through PATH's ".".
TEST(FindProgram, SearchesItsOwnFolderThenPathAndTheCurrentFolderOnlyThroughPath) {
    shell_test::TempFolder current, first, second, own;
    // The same program is in all four folders. Deleting the found copy step by step below uncovers
    // the next place in the search order.
    for (auto* f : {&current, &first, &second, &own}) shell_test::writeFile(*f / "prog", "#!/bin/sh\n", 0755);
    shell_test::writeFile(second / "ONLYTWO.EXE", "#!/bin/sh\n", 0755);
    shell_test::writeFile(own / "pkzip", "#!/bin/sh\n", 0755);
    shell_test::writeFile(first / "plain.txt", "#!/bin/sh\n", 0644);
    // A folder can carry execute permission too, so the search has to pass over this one and go on
    // to the file of that name in the second place.
    ASSERT_EQ(::mkdir((first / "adir").c_str(), 0755), 0);
    shell_test::writeFile(second / "adir", "#!/bin/sh\n", 0755);
    shell_test::writeFile(current / "here", "#!/bin/sh\n", 0755);

    int ownAsked = 0;
    // The interpreter's own folder comes from a call and not a stored string. The lambda refers to
    // own and ownAsked, so both must outlive places.
    SearchPlaces places{{first.path(), second.path()}, [&] {
                            ++ownAsked;
                            return own.path();
                        }};
    InFolder in(current.path());
    EXPECT_EQ(foundPath("prog", places), own / "prog");
    EXPECT_EQ(foundPath("PROG", places), own / "prog");
    // Two searches, one call for each.
    EXPECT_EQ(ownAsked, 2);
    ASSERT_EQ(::unlink((own / "prog").c_str()), 0);
    EXPECT_EQ(foundPath("prog", places), first / "prog");
    ASSERT_EQ(::unlink((first / "prog").c_str()), 0);
    EXPECT_EQ(foundPath("prog", places), second / "prog");
    ASSERT_EQ(::unlink((second / "prog").c_str()), 0);
    EXPECT_EQ(foundPath("prog", places), "(none)") << "the current folder is not on PATH";
    EXPECT_EQ(foundPath("here", places), "(none)");
    EXPECT_EQ(foundPath("onlytwo", places), second / "ONLYTWO.EXE");
    EXPECT_EQ(foundPath("adir", places), second / "adir");
    EXPECT_EQ(foundPath("pkzip", places), own / "pkzip");
    EXPECT_EQ(foundPath("plain.txt", places), "(none)");
    EXPECT_EQ(foundPath("missing", places), "(none)");
    // A name containing a slash is not looked for elsewhere: this file was deleted above, and the
    // copy still in the current folder is not offered in its place.
    EXPECT_EQ(foundPath(first / "prog", places), "(none)");
    // Such a path still goes through the spellings, here ending at the upper-case form with .EXE.
    EXPECT_EQ(foundPath(second / "onlytwo", places), second / "ONLYTWO.EXE");
    EXPECT_EQ(foundPath("./here", places), "./here") << "a path is taken as given";

    SearchPlaces withCurrent{{first.path(), ".", second.path()}, [&] { return own.path(); }};
    // The copies in the own folder and in the first place are gone by now, so "." is the next to
    // match, ahead of the second place.
    EXPECT_EQ(foundPath("prog", withCurrent), "./prog");
    EXPECT_EQ(foundPath("here", withCurrent), "./here");
    EXPECT_EQ(foundPath("pkzip", withCurrent), own / "pkzip") << "the companion before the current folder";
    // A PATH folder that does not exist does not end the search. The next one is reached, where
    // "adir" is a folder and "plain.txt" lacks execute permission, so neither is found.
    SearchPlaces ownless{{"/nonexistent/kestra-folder", first.path()}, [] { return std::string(); }};
    EXPECT_EQ(foundPath("adir", ownless), "(none)");
    EXPECT_EQ(foundPath("plain.txt", ownless), "(none)");
}

TEST(FindProgram, ACompanionBesideTheInterpreterWinsOverOnesOnPathOrInTheFolder) {
    shell_test::TempFolder current, onPath, own;
    for (const char* name : {"pkzip", "PKZIP.EXE", "PKZIP"}) {
        shell_test::writeFile(current / name, "#!/bin/sh\n", 0755);
        shell_test::writeFile(onPath / name, "#!/bin/sh\n", 0755);
    }
    shell_test::writeFile(own / "pkzip", "#!/bin/sh\n", 0755);
    // All spellings are tried in one place before the next place is looked at. Typing "PKZIP"
    // therefore finds the lower-case file in the own folder, although an exact match waits in both
    // others.
    SearchPlaces places{{".", onPath.path()}, [&] { return own.path(); }};
    InFolder in(current.path());
    struct Case {
        const char* typed;
        std::string found;
    };
    // The last two names carry an extension, so bare "pkzip" is not among their spellings. They
    // pass the own folder by and match in the first PATH entry.
    const Case cases[] = {{"pkzip", own / "pkzip"},
                          {"PKZIP", own / "pkzip"},
                          {"PkZip", own / "pkzip"},
                          // No spelling of these is beside the interpreter.
                          {"pkzip.exe", "./PKZIP.EXE"},
                          {"PKZIP.EXE", "./PKZIP.EXE"}};
    for (const Case& c : cases) EXPECT_EQ(foundPath(c.typed, places), c.found) << c.typed;
}

TEST(FindProgram, APlantedArchiverInTheCurrentFolderRunsOnlyWhenPathNamesIt) {
    shell_test::TempFolder current, empty;
    // Each round plants one spelling in a fresh folder, so a match can come from no other file.
    for (const char* name : {"PKZIP.EXE", "pkzip"}) {
        shell_test::TempFolder folder;
        shell_test::writeFile(folder / name, "#!/bin/sh\n", 0755);
        InFolder in(folder.path());
        // The real system folders are searched here, so this expects a machine without a pkzip in
        // /usr/bin or /bin.
        SearchPlaces withoutCurrent{{"/usr/bin", "/bin"}, [&] { return empty.path(); }};
        EXPECT_EQ(foundPath("pkzip", withoutCurrent), "(none)") << name;
        SearchPlaces withCurrent{{"/usr/bin", "/bin", "."}, [&] { return empty.path(); }};
        EXPECT_EQ(foundPath("pkzip", withCurrent), "./" + std::string(name)) << name;
        // The checks for the current folder still hold there.
        ASSERT_EQ(::chmod((folder / name).c_str(), 0775), 0);
        EXPECT_EQ(foundPath("pkzip", withCurrent), "(none)") << name << ", group may write";
    }
}

TEST(FindProgram, PassesOverProgramsOthersCouldHavePlantedInTheCurrentFolder) {
    shell_test::TempFolder current, onPath;
    shell_test::writeFile(onPath / "pkzip", "#!/bin/sh\n", 0755);
    // Searched only through PATH's "." now, which is put first here.
    SearchPlaces places{{".", onPath.path()}, {}};
    // Makes "." in the list above mean the folder whose files the next steps change.
    InFolder in(current.path());

    // A rejected file does not stop the search; it goes on to the good copy in the next place.
    shell_test::writeFile(current / "pkzip", "#!/bin/sh\n", 0775);
    EXPECT_EQ(foundPath("pkzip", places), onPath / "pkzip") << "group may write";
    ASSERT_EQ(::chmod((current / "pkzip").c_str(), 0757), 0);
    EXPECT_EQ(foundPath("pkzip", places), onPath / "pkzip") << "others may write";
    ASSERT_EQ(::unlink((current / "pkzip").c_str()), 0);

    ASSERT_EQ(::symlink((onPath / "pkzip").c_str(), (current / "pkzip").c_str()), 0);
    // The target of the link was accepted in its own folder just above, so it is being a link in
    // the current folder that rules it out.
    EXPECT_EQ(foundPath("./pkzip", places), "(none)") << "a link in the current folder";
    ASSERT_EQ(::unlink((current / "pkzip").c_str()), 0);

    shell_test::writeFile(current / "pkzip", "#!/bin/sh\n", 0755);
    // The counterpart to the refusals: a regular file of the user's own that nobody else may write
    // is accepted and comes first.
    EXPECT_EQ(foundPath("pkzip", places), "./pkzip");
    // Changing the owner takes root, so other users skip this step and the rest of the test still
    // counts.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown((current / "pkzip").c_str(), 65534, 65534), 0);
        EXPECT_EQ(foundPath("pkzip", places), onPath / "pkzip") << "owned by someone else";
    }
}

// Repeats the search rules through the real interpreter, where the printed text tells which of the
// two scripts ran.
TEST(KestraShell, RunsAProgramFromPathWhenTheCurrentFolderOneIsUnsafe) {
    shell_test::TempFolder current, onPath;
    shell_test::writeFile(onPath / "prog", "#!/bin/sh\necho from path\n", 0755);
    shell_test::writeFile(current / "prog", "#!/bin/sh\necho planted\n", 0777);
    // The current folder is searched where PATH names it, with its checks.
    EXPECT_EQ(run(current.path(), "prog", ".:" + onPath.path()).out, "from path\n");
    // The contents stay as they were; taking write permission from group and others is enough to
    // make the same file acceptable.
    ASSERT_EQ(::chmod((current / "prog").c_str(), 0700), 0);
    EXPECT_EQ(run(current.path(), "prog", ".:" + onPath.path()).out, "planted\n");
    // Once the current folder came first whatever PATH said; now it does not.
    EXPECT_EQ(run(current.path(), "prog", onPath.path()).out, "from path\n");
    EXPECT_EQ(run(current.path(), "prog", onPath.path() + ":").out, "from path\n") << "an empty entry is no \".\"";
}

TEST(KestraShell, RunsItsOwnArchiverNotOnePlantedInTheFolderOrOnPath) {
    shell_test::TempFolder current, onPath;
    // Leaves a mark beside itself and prints text without the word "usage", so a run of this
    // script fails the checks below.
    const std::string planted = "#!/bin/sh\ntouch \"$(dirname \"$0\")/pwned\"\necho planted\n";
    shell_test::writeFile(current / "PKZIP.EXE", planted, 0755);
    shell_test::writeFile(current / "pkzip", planted, 0755);
    shell_test::writeFile(onPath / "pkzip", planted, 0755);
    // System folders only, a planted copy on PATH, the current folder ahead of that copy, and an
    // empty PATH. The archiver must be found in all four, since the interpreter's own folder is
    // searched first and does not depend on PATH.
    for (const std::string& path : {std::string("/usr/bin:/bin"), onPath.path(), ".:" + onPath.path(), std::string()}) {
        Outcome outcome = run(current.path(), "pkzip --help", path);
        EXPECT_EQ(outcome.exitCode, 0) << path;
        EXPECT_NE(outcome.out.find("usage"), std::string::npos) << path << ": " << outcome.out;
        EXPECT_FALSE(exists(current / "pwned")) << path;
        EXPECT_FALSE(exists(onPath / "pwned")) << path;
    }
}

} // namespace
} // namespace kestra
