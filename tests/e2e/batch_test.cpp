// The three programs together on real archives, run as a user runs them,
// checked with readers this project did not write.

#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/e2e_support.h"
#include "tests/support/folder_holder.h"

using namespace kestra::e2e;

namespace {

// The map sorts by bytes, capitals first: README, data.bin, docs/guide.txt. With README erased the
// other two remain in that order, which is the listing the tests expect. data.bin is 5003 bytes,
// one byte repeated and then "end".
const std::map<std::string, std::string> sampleMembers = {
    {"README", "Read me first.\r\n"},
    {"docs/guide.txt", "A guide in a sub-folder.\r\n"},
    {"data.bin", std::string(5000, '\x5A') + "end"},
};

// Holds bytes above 127 and escape sequences, so a comment that was converted or filtered on its
// way into the archive would no longer compare equal.
const std::string commentText = "\xDA\xC4\xBF New comment\r\nSecond line \x1B[1mbold\x1B[0m\r\n";
const std::string addedText = "Added to every archive.\r\n";

// Keys for: any key, yes README, yes ADDFILE.TXT, yes KESTRA.CMT.
const std::string allThreeYes = "xYREADME\nyADDFILE.TXT\nYKESTRA.CMT\n";

// Adds nothing to the base class; it gives these tests a suite name of their own.
class EndToEnd : public EndToEndTest {};

} // namespace

// The extension comes in capitals, small letters and a mixture, and some names are too long for
// DOS or hold blanks or more than one dot. The folder also has a plain file and a sub-folder with
// a .ZIP file, neither of which the run may change.
TEST_F(EndToEnd, AllThreeOperationsOnArchivesOfEveryNameCase) {
    const std::vector<std::pair<std::string, std::time_t>> archives = {
        {"BACKUP.ZIP", localTime(1987, 3, 17, 13, 5, 42)},
        {"lower.zip", localTime(1999, 12, 31, 23, 59, 1)},
        {"MiXed.Zip", localTime(2005, 6, 30, 9, 0, 30)},
        {"A Long Archive Name.zip", localTime(2012, 7, 1, 0, 30, 0)},
        {"archive.with.dots.zip", localTime(1994, 1, 15, 12, 0, 0)},
    };
    for (const auto& [name, when] : archives) makeZip(folder / name, sampleMembers, "old comment", when);
    writeFile(folder / "ADDFILE.TXT", addedText);
    writeFile(folder / "KESTRA.CMT", commentText);
    writeFile(folder / "OTHER.TXT", "left alone");
    setModified(folder / "OTHER.TXT", localTime(2001, 2, 3, 4, 5, 6));
    fs::create_directory(folder / "SUB");
    // Not a real archive, so a run that went down into SUB would also have one more failure to
    // count.
    writeFile(folder / "SUB/INNER.ZIP", "not touched either");

    RunResult run = runKestra(folder.path(), allThreeYes);

    ASSERT_FALSE(run.timedOut) << run.out;
    EXPECT_EQ(run.exitCode, 0) << run.out;
    for (const auto& [name, when] : archives) {
        SCOPED_TRACE(name);
        const fs::path archive = folder / name;
        EXPECT_EQ(unzipTestProblems(archive), "");
        // README is gone, the members that stay keep their order and the new one comes last.
        EXPECT_EQ(memberNames(archive), "data.bin\ndocs/guide.txt\nADDFILE.TXT\n");
        EXPECT_EQ(archiveComment(archive), commentText);
        EXPECT_EQ(runTool({"unzip", "-p", archive.string(), "ADDFILE.TXT"}).out, addedText);
        // The date is kept to the minute.
        EXPECT_EQ(modified(archive) / 60, when / 60);
    }
    EXPECT_EQ(readFile(folder / "OTHER.TXT"), "left alone");
    EXPECT_EQ(modified(folder / "OTHER.TXT"), localTime(2001, 2, 3, 4, 5, 6));
    EXPECT_EQ(readFile(folder / "SUB/INNER.ZIP"), "not touched either");
    // Sorted by bytes: the blank in "A Long" comes before the D of "ADDFILE", and names in
    // capitals come before those in small letters. The list is complete, so a work file left
    // behind would break the comparison.
    std::vector<std::string> expected = {
        "A Long Archive Name.zip", "ADDFILE.TXT", "BACKUP.ZIP", "KESTRA.CMT", "MiXed.Zip", "OTHER.TXT", "SUB",
        "archive.with.dots.zip",   "lower.zip"};
    EXPECT_EQ(folderNames(folder.path()), expected);
    EXPECT_NE(run.out.find("Erasing README"), std::string::npos);
    EXPECT_NE(run.out.find("adding ADDFILE.TXT"), std::string::npos);
    EXPECT_NE(run.out.find("Updating Comment"), std::string::npos);
    // Everything succeeded: the banner, then the counts, end the output.
    EXPECT_TRUE(run.out.ends_with("─┘\n5 archives changed, 0 with nothing to do, 0 failed\n")) << run.out;
}

// Each archive keeps its own time, to the nanosecond, where the listing can
// only show its minute, or a date it holds to 1980-2079, or one of a night's
// two equal hours.
TEST_F(EndToEnd, EachArchiveKeepsItsExactTimeWhateverItsListingShows) {
    struct Case {
        const char* what;
        const char* timeZone;
        // The archive's time, UTC.
        std::time_t seconds;
        // Kept apart from the seconds because a copy of the date that goes through whole seconds
        // would lose this part.
        long nanoseconds;
    };
    // The time for 2150 is also more than 32 bits can hold. In the New York case 01:30 comes again
    // 3600 seconds later, at 1793514600, and a listing shows both alike, so the time can't be
    // worked out from the listing alone.
    const Case cases[] = {
        {"1970-01-01 00:00:01, listed as 1980", "UTC", 1, 0},
        {"2150-06-01 12:00, listed as 2079", "UTC", 5693371200, 250000000},
        {"a time with seconds", "Europe/Berlin", localTime(1994, 11, 2, 10, 30, 47), 999999999},
        // 01:30 EDT, the first of the two 01:30s of the night the clocks go back.
        {"the hour the clocks go back, daylight time", "America/New_York", 1793511000, 123456789},
        {"an ordinary date", "Europe/Berlin", localTime(1990, 5, 5, 17, 45), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder work;
        makeZip(work / "ONE.ZIP", sampleMembers, "", 0);
        // The first entry is the access time and the second the modification time. makeZip was
        // given whole seconds, so the exact time is set here afterwards.
        const struct timespec times[2] = {{c.seconds, c.nanoseconds}, {c.seconds, c.nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (work / "ONE.ZIP").c_str(), times, 0), 0);
        writeFile(work / "KESTRA.CMT", commentText);

        // The zone changes only how the run sees the time as a clock reading. The check below
        // reads seconds since 1970, which don't depend on a zone.
        RunResult run = runKestra(work.path(), "xYREADME\nnYKESTRA.CMT\n", {std::string("TZ=") + c.timeZone});

        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(archiveComment(work / "ONE.ZIP"), commentText);
        struct stat info {};
        ASSERT_EQ(::stat((work / "ONE.ZIP").c_str(), &info), 0);
        EXPECT_EQ(info.st_mtim.tv_sec, c.seconds);
        EXPECT_EQ(info.st_mtim.tv_nsec, c.nanoseconds);
    }
}

// The single key answers the wait at the start. Status 0 shows that no question followed, since
// with an archive present the same input ends too early and gives status 62.
TEST_F(EndToEnd, FolderWithoutArchives) {
    writeFile(folder / "NOTES.TXT", "text");
    RunResult run = runKestra(folder.path(), "x");
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // The corner of the box must follow the message at once, so nothing can be printed between the
    // two.
    EXPECT_NE(run.out.find("Please wait while the directory is read and .ZIP files are identified\n"
                           "Sorry, no .ZIP'ed files were located in this directory\n┌"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"NOTES.TXT"});
}

// The blank serves as the key at the start, and the three answers mix small and capital letters,
// which must count the same. The archives are compared as whole files, so a rewrite with the same
// members would show as well.
TEST_F(EndToEnd, ThreeNoAnswersChangeNothing) {
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    makeZip(folder / "two.zip", sampleMembers, "", localTime(2020, 10, 10, 8, 15));
    const std::string one = readFile(folder / "ONE.ZIP"), two = readFile(folder / "two.zip");

    RunResult run = runKestra(folder.path(), " nNn");

    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(readFile(folder / "ONE.ZIP"), one);
    EXPECT_EQ(readFile(folder / "two.zip"), two);
    EXPECT_EQ(modified(folder / "ONE.ZIP"), localTime(1990, 5, 5, 17, 45));
    EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{"ONE.ZIP", "two.zip"}));
}

// The inputs stop at the wait for a key, at the first question, before the member's name, and
// within the name, whose line has no newline. Each must end with status 62, so a name cut short is
// never taken as a complete answer.
TEST_F(EndToEnd, InputThatEndsEarlyEndsTheRunWithAStatusNeverAHang) {
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    for (const std::string input : {"", "x", "xY", "xYREADME"}) {
        SCOPED_TRACE(input);
        RunResult run = runKestra(folder.path(), input);
        EXPECT_FALSE(run.timedOut);
        EXPECT_EQ(run.exitCode, 62);
        EXPECT_NE(run.out.find("Input past end of file in module KESTRA   at address "), std::string::npos) << run.out;
        // A script, or cron with no input, learns why and how to run without the questions.
        EXPECT_TRUE(
            run.out.ends_with("\nkestra: standard input ended before the questions were answered; an "
                              "unattended run takes the answers as --erase, --add or --comment (see kestra "
                              "--help)\n"))
            << run.out;
    }
}

// Nothing can be read from such a run, so its status and the archives have to show the result. A
// write to a pipe without a reader normally ends a program by SIGPIPE, which would leave the batch
// half done.
TEST_F(EndToEnd, OutputWhoseReaderHasGoneIsDroppedAndTheBatchCompletes) {
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    makeZip(folder / "TWO.ZIP", sampleMembers, "two", localTime(1991, 5, 5, 17, 45));
    RunOptions options;
    options.folder = folder.path();
    options.input = "xYREADME\nnn";
    options.outputReaderGone = true;
    RunResult run = runTool({(binDir / "kestra").string()}, options);
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 0);
    for (const char* name : {"ONE.ZIP", "TWO.ZIP"}) {
        EXPECT_EQ(unzipTestProblems(folder / name), "") << name;
        EXPECT_EQ(memberNames(folder / name), "data.bin\ndocs/guide.txt\n") << name;
    }
    EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{"ONE.ZIP", "TWO.ZIP"}));
}

// COMSPEC names the interpreter. The first path does not exist, so the start itself fails, with 5.
// The second program starts and succeeds but writes no listing, so the failure comes only when the
// run opens the file, with 53.
TEST_F(EndToEnd, ReportsWhenTheInterpreterCannotStartOrLeavesNoCaptureFile) {
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    RunResult missing = runKestra(folder.path(), "x", {"COMSPEC=/nonexistent/COMMAND.COM"});
    EXPECT_EQ(missing.exitCode, 5);
    EXPECT_NE(missing.out.find("\nIllegal function call in module KESTRA   at address "), std::string::npos)
        << missing.out;

    RunResult silent = runKestra(folder.path(), "x", {"COMSPEC=/bin/true"});
    EXPECT_EQ(silent.exitCode, 53);
    // Into a file the report ends the output, with no wait for a key.
    const std::regex report(
        "Please wait while the directory is read and .ZIP files are identified\n"
        "\nFile not found in module KESTRA   at address [0-9A-F]{4}:[0-9A-F]{4}\n"
        "kestra: can't read .*/jxqrtemp.fil: No such file or directory\n$");
    EXPECT_TRUE(std::regex_search(silent.out, report)) << silent.out;
    EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"ONE.ZIP"});
}

// The report stays as DOS would give it; once the terminal is given back, one
// line on standard error says what failed as the host would, naming it.
TEST_F(EndToEnd, TheToolsOwnFailuresEndWithALineInTheHostsWords) {
    // Root is needed to give a file to another user and to start the tool as one.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    TempFolder readOnly;
    makeZip(readOnly / "TWO.ZIP", sampleMembers, "two", localTime(1990, 5, 5, 17, 45));
    // Root may write here whatever the mode says, so the case that uses this folder runs the tool
    // as user 65534.
    ASSERT_EQ(::chmod(readOnly.path().c_str(), 0555), 0);
    TempFolder planted;
    makeZip(planted / "THREE.ZIP", sampleMembers, "three", localTime(1990, 5, 5, 17, 45));
    writeFile(planted / "zipzxqr.fil", "");
    // This file is refused because of its owner. The run is root's, so permissions alone would not
    // stop it.
    ASSERT_EQ(::chown((planted / "zipzxqr.fil").c_str(), 65534, 65534), 0);
    const ProgramsForAnyUser programs;
    struct Case {
        const char* what;
        std::string folder;
        std::vector<std::string> command;
        std::vector<std::string> environment;
        // The words of the report in front of " in module".
        std::string report;
        // The last line of the output, without its newline.
        std::string line;
    } cases[] = {
        {"a COMSPEC of another system",
         folder.path(),
         {(binDir / "kestra").string()},
         {"COMSPEC=C:\\WINDOWS\\system32\\cmd.exe"},
         "Illegal function call",
         "kestra: can't start the command interpreter C:\\WINDOWS\\system32\\cmd.exe: No such file or directory"},
        {"a folder the user may not write in",
         readOnly.path(),
         {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", programs.kestra()},
         {},
         "Path/File access error",
         "kestra: can't write in the folder " + fs::canonical(readOnly.path()).string() + ": Permission denied"},
        {"a work file of another user",
         planted.path(),
         {(binDir / "kestra").string()},
         {},
         "Path/File access error",
         "kestra: can't write " + fs::canonical(planted.path()).string() + "/zipzxqr.fil: it belongs to another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunOptions options;
        options.folder = c.folder;
        // A key and three times no: none of these failures depends on what the user asks for.
        options.input = "xnnn";
        options.environment = c.environment;
        RunResult run = runTool(c.command, options);
        EXPECT_NE(run.out.find("\n" + c.report + " in module KESTRA   at address "), std::string::npos) << run.out;
        // The report's line is the last before it.
        const std::size_t report = run.out.rfind(" in module KESTRA   at address ");
        // Without the report there is no position to search from, and the next line would compare
        // some other part of the output.
        ASSERT_NE(report, std::string::npos) << run.out;
        // Takes everything after the newline that ends the report, so the line must come directly
        // after it and be the last thing printed.
        EXPECT_EQ(run.out.substr(run.out.find('\n', report) + 1), c.line + "\n") << run.out;
    }
    ::chmod(readOnly.path().c_str(), 0755);
}

// Statuses 61 and 70 pass through as the error number, while the plain 1 of an interpreter that
// does not tell its failures apart becomes 57.
TEST_F(EndToEnd, AListingThatFailsEndsTheRunWithTheErrorNumberTheInterpreterGives) {
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    const std::string before = readFile(folder / "ONE.ZIP");
    struct Case {
        int status;
        int errorNumber;
        std::string message;
    } cases[] = {{61, 61, "Disk full"}, {70, 70, "Permission denied"}, {1, 57, "Device I/O error"}};
    // The script lies outside the folder it lists, so it does not appear among the files there. It
    // writes the listing by a relative name, which puts it into the folder of the run.
    TempFolder tools;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // An interpreter that writes part of the listing and gives up, as on a full disk.
        writeFile(tools / "command.com",
                  "#!/bin/sh\nprintf 'ONE      ZIP' > jxqrtemp.fil\necho 'Insufficient disk space' >&2\nexit " +
                      std::to_string(c.status) + "\n",
                  0755);
        RunResult run = runKestra(folder.path(), "xYREADME\nnn", {"COMSPEC=" + (tools / "command.com")});
        EXPECT_EQ(run.exitCode, c.errorNumber);
        // The interpreter's own complaint comes first, then the report, then the command with its
        // raw status. For status 1 the report says "Device I/O error" while the last line still
        // says 1.
        const std::regex report("identified\nInsufficient disk space\n\n" + c.message +
                                " in module KESTRA   at address [0-9A-F]{4}:[0-9A-F]{4}\n"
                                "kestra: the command 'dir > jxqrtemp.fil' ended with status " +
                                std::to_string(c.status) + "\n$");
        EXPECT_TRUE(std::regex_search(run.out, report)) << run.out;
        // The run stops before it makes its second work file, so the partial listing, which
        // already names ONE, was not acted on.
        EXPECT_FALSE(fs::exists(folder / "zipzxqr.fil"));
        EXPECT_EQ(readFile(folder / "ONE.ZIP"), before);
        // The script left its partial listing; the next case starts without it.
        fs::remove(folder / "jxqrtemp.fil");
    }
}

TEST_F(EndToEnd, AListingCutShortByTheFileSizeLimitIsAFailureNotAnEmptyFolder) {
    // With these 30 files and the archive the listing grows beyond the 512 bytes that the run
    // below may write to a file.
    for (int i = 0; i < 30; ++i) writeFile(folder / ("FILE" + std::to_string(i) + ".TXT"), "x");
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    const std::string before = readFile(folder / "ONE.ZIP");

    RunResult run = runKestra(folder.path(), "xYREADME\nnn", {}, 512);

    // 61 from an interpreter that ends with the DOS error number of its
    // failure, 57 from one that ends with 1 for every failure.
    EXPECT_TRUE(run.exitCode == 61 || run.exitCode == 57) << run.exitCode << run.out;
    EXPECT_NE(run.out.find(" in module KESTRA   at address "), std::string::npos) << run.out;
    // "Sorry" begins the message for a folder without archives, which would be a false answer
    // here.
    EXPECT_EQ(run.out.find("Sorry"), std::string::npos) << run.out;
    EXPECT_FALSE(fs::exists(folder / "zipzxqr.fil"));
    EXPECT_EQ(readFile(folder / "ONE.ZIP"), before);
}

// Some of the bad files are no archive at all, one is cut in half and one has single bytes
// changed. The good ones must still get all three changes in the same run.
TEST_F(EndToEnd, BadArchivesAmongGoodOnesStayByteForByte) {
    makeZip(folder / "GOOD1.ZIP", sampleMembers, "g1", localTime(1990, 5, 5, 17, 45));
    makeZip(folder / "GOOD2.ZIP", sampleMembers, "g2", localTime(1991, 5, 5, 17, 45));
    const std::string good = readFile(folder / "GOOD1.ZIP");
    // Name and contents. The same map writes the files and later gives the bytes they must still
    // have.
    const std::map<std::string, std::string> bad = {
        {"TRUNC.ZIP", good.substr(0, good.size() / 2)},
        {"NOTZIP.ZIP", "This is plain text, not an archive.\r\n"},
        {"EMPTY.ZIP", ""},
        {"DAMAGED.ZIP",
         [&] {
             std::string damaged = good;
             // The end record takes 22 bytes and the comment "g1" two more, so 30 bytes from the
             // end is six bytes before that record, in the last entry of the directory.
             damaged[damaged.size() - 30] ^= 0x55; // inside the central directory
             // Offset 10 lies in the header of the first member, so the damage is at both ends of
             // the file. XOR with a value other than zero is certain to change the byte.
             damaged[10] ^= 0x55;
             return damaged;
         }()},
    };
    for (const auto& [name, bytes] : bad) {
        writeFile(folder / name, bytes);
        // An old date, so that a file written again, even with the same bytes, would be noticed by
        // its time.
        setModified(folder / name, localTime(1995, 1, 1, 12, 0));
    }
    writeFile(folder / "ADDFILE.TXT", addedText);
    writeFile(folder / "KESTRA.CMT", commentText);

    RunResult run = runKestra(folder.path(), allThreeYes);

    // Each bad archive is named after the banner, and the status says so.
    EXPECT_EQ(run.exitCode, 1) << run.out;
    // The three bytes are the corner that closes the banner. The counts add up to the six .ZIP
    // files; the file to add and the comment file are not counted.
    EXPECT_NE(run.out.find("\xE2\x94\x98\n2 archives changed, 0 with nothing to do, 4 failed:\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(outcomeOf(run.out).failures,
              (std::vector<std::string>{"DAMAGED.ZIP: damaged or ambiguous", "EMPTY.ZIP: damaged or ambiguous",
                                        "NOTZIP.ZIP: damaged or ambiguous", "TRUNC.ZIP: damaged or ambiguous"}));
    for (const auto& [name, bytes] : bad) {
        EXPECT_EQ(readFile(folder / name), bytes) << name;
        EXPECT_EQ(modified(folder / name), localTime(1995, 1, 1, 12, 0)) << name;
    }
    for (const char* name : {"GOOD1.ZIP", "GOOD2.ZIP"}) {
        EXPECT_EQ(unzipTestProblems(folder / name), "") << name;
        EXPECT_EQ(memberNames(folder / name), "data.bin\ndocs/guide.txt\nADDFILE.TXT\n") << name;
        EXPECT_EQ(archiveComment(folder / name), commentText) << name;
    }
    // The test made no name that starts with a dot, so one found here would be something the run
    // left behind.
    for (const auto& name : folderNames(folder.path())) EXPECT_NE(name[0], '.') << name;
}

// The end as a user reads it: the counts, and each failed archive by the
// name it has, with why. Run as a user whom a read-only archive stops.
TEST_F(EndToEnd, TheEndCountsTheArchivesAndNamesTheFailedOnesByTheirRealNamesWithReasons) {
    // Files are given to another user here and the tool is run as that user, which takes root.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    const uid_t nobody = 65534;
    makeZip(folder / "GOOD.ZIP", sampleMembers, "", localTime(1990, 5, 5, 17, 45));
    // Without a README there is nothing to erase, so this archive counts as unchanged and not as
    // failed.
    makeZip(folder / "NOREADME.ZIP", {{"other.txt", "o\r\n"}}, "", localTime(1990, 5, 5, 17, 45));
    makeZip(folder / "Доклад.zip", sampleMembers, "", localTime(1990, 5, 5, 17, 45));
    writeFile(folder / "DAMAGED.ZIP", "This is plain text, not an archive.\r\n");
    // A folder with the extension of an archive: it is found among the names and must be reported,
    // not opened.
    fs::create_directory(folder / "photos.zip");
    // The user of the run has to own the files and the folder, or GOOD.ZIP would fail for lack of
    // permission too.
    for (const auto& entry : fs::directory_iterator(folder.path()))
        ASSERT_EQ(::chown(entry.path().c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(folder.path().c_str(), nobody, nobody), 0);
    // Read-only even for its owner. The folder stays writable, so the system would let a new file
    // take its place; the run has to respect the mode by itself.
    ASSERT_EQ(::chmod((folder / "Доклад.zip").c_str(), 0444), 0);
    const std::string readOnly = readFile(folder / "Доклад.zip");

    RunOptions options;
    options.folder = folder.path();
    options.input = "xYREADME\nnn";
    const ProgramsForAnyUser programs;
    RunResult run =
        runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", programs.kestra()}, options);

    EXPECT_EQ(run.exitCode, 1) << run.out;
    // The five names split into 1 changed, 1 unchanged and 3 failed.
    RunOutcome outcome = outcomeOf(run.out);
    EXPECT_EQ(outcome.changed, 1) << run.out;
    EXPECT_EQ(outcome.unchanged, 1) << run.out;
    EXPECT_EQ(outcome.failed, 3) << run.out;
    // In byte order, where the Cyrillic name follows the Latin ones.
    EXPECT_EQ(outcome.failures, (std::vector<std::string>{"DAMAGED.ZIP: damaged or ambiguous", "photos.zip: a folder",
                                                          "Доклад.zip: may not be written"}))
        << run.out;
    EXPECT_EQ(readFile(folder / "Доклад.zip"), readOnly);
    EXPECT_EQ(memberNames(folder / "GOOD.ZIP"), "data.bin\ndocs/guide.txt\n");
}

TEST_F(EndToEnd, AFailureIsToldEvenWhenTheParentIgnoresSigchld) {
    makeZip(folder / "GOOD.ZIP", sampleMembers, "g", localTime(1990, 5, 5, 17, 45));
    writeFile(folder / "BAD.ZIP", "not an archive");
    RunOptions options;
    options.folder = folder.path();
    options.input = "xYREADME\nnn";
    // Ignored signals stay ignored across exec.
    RunResult run = runTool({"python3", "-c",
                             "import os, signal, sys; signal.signal(signal.SIGCHLD, signal.SIG_IGN); "
                             "os.execv(sys.argv[1], sys.argv[1:])",
                             (binDir / "kestra").string()},
                            options);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(namedAsFailed(run.out), std::vector<std::string>{"BAD.ZIP"});
    EXPECT_EQ(memberNames(folder / "GOOD.ZIP"), "data.bin\ndocs/guide.txt\n");
}

TEST_F(EndToEnd, ARewriteOverTheFileSizeLimitLeavesTheArchiveWhole) {
    // A member that does not compress, so the rewritten archive passes the limit.
    std::string noise(600000, '\0');
    // A fixed start gives the same bytes in each run of the test.
    unsigned state = 12345;
    // The higher bits are used because the lowest bits of such a generator repeat after a few
    // steps and would compress.
    for (auto& byte : noise) byte = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
    makeZip(folder / "BIG.ZIP", {{"noise.bin", noise}, {"README", "r"}}, "", localTime(1990, 5, 5, 17, 45));
    makeZip(folder / "SMALL.ZIP", sampleMembers, "", localTime(1990, 5, 5, 17, 45));
    const std::string big = readFile(folder / "BIG.ZIP");
    // 400000 bytes to add: with the 600000 already in BIG.ZIP they pass the limit of 700000, while
    // SMALL.ZIP stays below it. The second half repeats the first, but 200000 bytes back is beyond
    // the 32 KB that deflate can refer to.
    writeFile(folder / "ADDFILE.TXT", noise.substr(0, 200000) + noise.substr(0, 200000));

    // No to the erase, yes to the add, no to the comment. The last argument is the largest size in
    // bytes that a file may reach.
    RunResult run = runKestra(folder.path(), "xnyADDFILE.TXT\nn", {}, 700000);

    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(namedAsFailed(run.out), std::vector<std::string>{"BIG.ZIP"});
    // The failed rewrite must not have been done in place, or part of the old archive would be
    // gone.
    EXPECT_EQ(readFile(folder / "BIG.ZIP"), big);
    EXPECT_EQ(unzipTestProblems(folder / "SMALL.ZIP"), "");
    EXPECT_NE(memberNames(folder / "SMALL.ZIP").find("ADDFILE.TXT"), std::string::npos);
    for (const auto& name : folderNames(folder.path())) EXPECT_NE(name[0], '.') << name;
}

// A full disk, staged as a small file system of its own in a mount namespace
// (root only): the archive too big to be rewritten there is named with that
// reason and stays byte for byte; the small one is changed. One archive at a
// time: side by side, the big one's new file could take the room the small
// one's needs.
TEST_F(EndToEnd, AnArchiveThatTheFullDiskCannotHoldTwiceIsNamedWithThatReason) {
    // A trial mount shows whether the system allows one. It belongs to the namespace of that
    // command and vanishes with it.
    if (runTool({"unshare", "-m", "sh", "-c", "mount -t tmpfs -o size=64k none /mnt"}).exitCode != 0)
        GTEST_SKIP() << "needs unshare -m and mount (root) for a small file system";
    std::string noise(600000, '\0');
    unsigned state = 12345;
    for (auto& byte : noise) byte = static_cast<char>((state = state * 1103515245 + 12345) >> 16);
    // The archives are made outside the small file system, copied into it, and serve afterwards as
    // the originals to compare with.
    TempFolder stage;
    makeZip(stage / "BIG.ZIP", {{"noise.bin", noise}, {"README", "r"}}, "", localTime(1990, 5, 5, 17, 45));
    makeZip(stage / "SMALL.ZIP", {{"README", "r"}, {"KEEP.TXT", "k"}}, "", localTime(1990, 5, 5, 17, 45));

    RunOptions options;
    options.folder = folder.path();
    options.input = "xYREADME\nnn";
    // The shell enters "$PWD" again because after the mount it still stands in the folder
    // underneath. The filler leaves 32768 bytes free, enough for a second SMALL.ZIP but not for
    // one of about 600000 bytes. The semicolon after the tool lets the checks run although it
    // fails, and they must run in this shell, since the file system is gone once it ends.
    RunResult run = runTool({"unshare", "-m", "bash", "-c",
                             "mount -t tmpfs -o size=2m none . && cd \"$PWD\" && cp " + (stage / "BIG.ZIP") + " " +
                                 (stage / "SMALL.ZIP") +
                                 " . && avail=$(df -B1 --output=avail . | tail -n 1) && "
                                 "head -c $((avail - 32768)) /dev/zero >.fill && " +
                                 (binDir / "kestra").string() + " --jobs 1; echo status $?; cmp -s BIG.ZIP " +
                                 (stage / "BIG.ZIP") + " && echo unchanged; unzip -Z1 SMALL.ZIP; ls -A"},
                            options);

    EXPECT_NE(run.out.find("No space left on device"), std::string::npos) << run.out;
    EXPECT_EQ(outcomeOf(run.out).failures, std::vector<std::string>{"BIG.ZIP: the disk is full"}) << run.out;
    // The status, the word printed when cmp finds no difference, the one member left in SMALL.ZIP,
    // then the folder's names, with no unfinished file among them.
    EXPECT_NE(run.out.find("\nstatus 1\nunchanged\nKEEP.TXT\n.fill\nBIG.ZIP\nSMALL.ZIP\n"), std::string::npos)
        << run.out;
}

// One link leads out of the folder and one to an archive inside it. Both are refused as links,
// whatever they lead to, while A.ZIP itself is changed under its own name.
TEST_F(EndToEnd, AnArchiveThatIsASymbolicLinkIsLeftAsItIs) {
    TempFolder elsewhere;
    makeZip(elsewhere / "REAL.ZIP", sampleMembers, "real", localTime(1990, 5, 5, 17, 45));
    const std::string real = readFile(elsewhere / "REAL.ZIP");
    fs::create_symlink(elsewhere / "REAL.ZIP", folder / "LINK.ZIP");
    // A link to an archive of the folder, which the run rewrites before it comes to the link.
    makeZip(folder / "A.ZIP", sampleMembers, "a", localTime(1990, 5, 5, 17, 45));
    fs::create_symlink("A.ZIP", folder / "LINKA.ZIP");
    writeFile(folder / "KESTRA.CMT", commentText);

    RunResult run = runKestra(folder.path(), "xYREADME\nnYKESTRA.CMT\n");

    EXPECT_EQ(run.exitCode, 1) << run.out;
    EXPECT_EQ(outcomeOf(run.out).failures,
              (std::vector<std::string>{"LINK.ZIP: a symbolic link", "LINKA.ZIP: a symbolic link"}))
        << run.out;
    EXPECT_EQ(archiveComment(folder / "A.ZIP"), commentText);
    // A new file renamed onto the link would replace it by a plain file and leave the target as it
    // was, so the link is checked as well as the target.
    EXPECT_TRUE(fs::is_symlink(folder / "LINK.ZIP"));
    EXPECT_TRUE(fs::is_symlink(folder / "LINKA.ZIP"));
    EXPECT_EQ(readFile(elsewhere / "REAL.ZIP"), real);
}

// A name that reached a shell unquoted would be split at its blank, semicolon or newline, or would
// run the command inside it. The touch commands would then leave files behind as proof.
TEST_F(EndToEnd, OddHostNamesAreListedUnderAliasesAndNoShellRunsAnything) {
    // The byte pair \xff\xfe is not valid UTF-8, so this name can't be handled as ordinary text.
    const std::vector<std::string> names = {"with blank.zip",     "quote\"d.zip",     "semi;colon.zip",
                                            "$(touch SUBST).zip", "`touch TICK`.zip", "new\nline.zip",
                                            "bad\xff\xfe.zip",    "it's.zip"};
    for (const auto& name : names) makeZip(folder / name, sampleMembers, "", localTime(2003, 3, 3, 15, 33));
    writeFile(folder / "KESTRA.CMT", commentText);
    // The typed answers carry the same characters.
    RunResult run = runKestra(folder.path(), "xY$(touch TYPED1);`touch TYPED2`|x&y\nnYKESTRA.CMT\n");

    // No archive holds the typed member: each erase finds nothing to do,
    // which is no failure, and the comment changes every archive.
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(outcomeOf(run.out).changed, static_cast<int>(names.size())) << run.out;
    EXPECT_EQ(outcomeOf(run.out).failed, 0) << run.out;
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(unzipTestProblems(folder / name), "");
        EXPECT_EQ(archiveComment(folder / name), commentText);
    }
    // One name for each touch command in the archive names and in the typed answer.
    for (const char* planted : {"SUBST", "TICK", "TYPED1", "TYPED2"}) EXPECT_FALSE(fs::exists(folder / planted));
    // The archives and KESTRA.CMT, nothing more.
    EXPECT_EQ(folderNames(folder.path()).size(), names.size() + 1);
}

// A run that opened its work file through the link would empty or overwrite the target. It must
// end with a status other than 0, even though the answers ask for no change.
TEST_F(EndToEnd, LinksPlantedAtTheWorkFileNamesLeaveTheirTargetsUntouched) {
    TempFolder elsewhere;
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    for (const char* workFile : {"jxqrtemp.fil", "zipzxqr.fil"}) {
        SCOPED_TRACE(workFile);
        writeFile(elsewhere / "target", "precious");
        fs::create_symlink(elsewhere / "target", folder / workFile);

        RunResult run = runKestra(folder.path(), " nnn");

        EXPECT_NE(run.exitCode, 0) << run.out;
        EXPECT_EQ(readFile(elsewhere / "target"), "precious");
        // This removes the link and not its target.
        fs::remove(folder / workFile);
        // In the second pass the listing may have been written before the run met the other link.
        // Removing a file that is not there is no error.
        fs::remove(folder / "jxqrtemp.fil");
    }
}

// In a shared folder (sticky, writable by all), a work file that another
// user made before the run is hers, whatever its mode allows: the run
// neither empties nor writes it, says so, and ends with failure report 75
// before any archive is touched; unattended, a listing refused so leaves
// that folder as it was and counts it as failed (status 1).
TEST_F(EndToEnd, AWorkFileOfAnotherUserEndsTheRunBeforeAnyArchiveIsTouched) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    const std::string archive = readFile(folder / "ONE.ZIP");
    // The date is kept as well, since an archive written again with equal bytes would pass the
    // comparison of contents.
    const std::time_t date = modified(folder / "ONE.ZIP");
    const std::string shown = fs::canonical(folder.path()).string();
    const std::string herText = "her own notes\n";
    struct Case {
        const char* workFile;
        bool unattended;
        // Text that must appear somewhere in the output, not the whole of it.
        std::string said;
        int status;
    } cases[] = {
        {"jxqrtemp.fil", false, "Access denied - 'jxqrtemp.fil' belongs to another user", 75},
        {"jxqrtemp.fil", true,
         "./: can't list this folder: the listing ended with status 75\n"
         "  Access denied - 'jxqrtemp.fil' belongs to another user",
         1},
        {"zipzxqr.fil", false, "kestra: can't write " + shown + "/zipzxqr.fil: it belongs to another user", 75},
        {"zipzxqr.fil", true, "kestra: can't write " + shown + "/zipzxqr.fil: it belongs to another user", 75},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.workFile) + (c.unattended ? ", unattended" : ", typed answers"));
        writeFile(folder / c.workFile, herText, 0666);
        // Sets the mode again because the umask may have taken bits away when the file was made.
        // With 0666 anyone may write it, so only its owner can be the reason for the refusal.
        ASSERT_EQ(::chmod((folder / c.workFile).c_str(), 0666), 0);
        ASSERT_EQ(::chown((folder / c.workFile).c_str(), 65534, 65534), 0);

        RunOptions options;
        options.folder = folder.path();
        options.input = "xYREADME\nnn";
        // Both ways ask for the same erase, so ONE.ZIP would change if the run got past the work
        // file.
        RunResult run = c.unattended ? runTool({(binDir / "kestra").string(), "--erase", "README"}, options)
                                     : runKestra(folder.path(), "xYREADME\nnn");

        EXPECT_EQ(run.exitCode, c.status) << run.out;
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
        EXPECT_EQ(readFile(folder / c.workFile), herText);
        struct stat info {};
        ASSERT_EQ(::stat((folder / c.workFile).c_str(), &info), 0);
        // A run that removed the file and made its own would leave it with root as the owner.
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_TRUE(readFile(folder / "ONE.ZIP") == archive);
        EXPECT_EQ(modified(folder / "ONE.ZIP"), date);
        // Clears both names, whichever of them the case planted, so that the next one meets only
        // its own file.
        fs::remove(folder / "jxqrtemp.fil");
        fs::remove(folder / "zipzxqr.fil");
    }
}

// Any user who may read a folder may hold its lock: the run refused for it
// says which process of which user holds it, as far as the system shows it,
// and touches nothing.
TEST_F(EndToEnd, AFolderHeldElsewhereIsRefusedNamingTheProcessAndItsUser) {
    makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
    const std::string archive = readFile(folder / "ONE.ZIP");
    const bool asRoot = ::geteuid() == 0;
    // Only root can start the holder as user 65534; otherwise it gets -1 in place of a user, and
    // the user's name is not checked below.
    kestra::testing::FolderHolder holder(folder.path(), "nightly-job", asRoot ? 65534 : static_cast<uid_t>(-1));
    // Ends before the user's name, for example "held by process 1234 (nightly-job) of user ",
    // because the name is known only when the test runs as root.
    const std::string held = "another run is working in this folder, held by process " + std::to_string(holder.pid()) +
                             " (nightly-job) of user ";
    const std::string kestra = (binDir / "kestra").string();
    // Tells whether /proc can be hidden here. If not, only the case that needs it is left out and
    // the others still run.
    const bool canHideProc = runTool({"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc"}).exitCode == 0;
    struct Case {
        const char* what;
        std::vector<std::string> command;
        // With /proc hidden the message ends after "folder", so that case includes the newline to
        // show that no holder is named.
        std::string said;
    } cases[] = {
        {"typed answers", {kestra}, "kestra: " + held},
        {"unattended", {kestra, "--erase", "README", "."}, "./: " + held},
        {"without /proc",
         {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc && exec " + kestra},
         "kestra: another run is working in this folder\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.command.front() == "unshare" && !canHideProc) continue;
        RunOptions options;
        options.folder = folder.path();
        options.input = "xYREADME\nnn";
        RunResult run = runTool(c.command, options);
        EXPECT_EQ(run.exitCode, 1) << run.out;
        EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
        // The case under unshare is left out because its message names no user.
        if (asRoot && c.command.front() != "unshare") {
            EXPECT_NE(run.out.find(held + "nobody"), std::string::npos) << run.out;
        }
        EXPECT_TRUE(readFile(folder / "ONE.ZIP") == archive);
        EXPECT_EQ(folderNames(folder.path()), std::vector<std::string>{"ONE.ZIP"});
    }
}

// Without /proc the system does not say where kestra is: started by a bare
// name, it finds its interpreter as the shell found kestra, along PATH, and
// never the kestra-shell that anyone may have put in the archives' folder.
TEST_F(EndToEnd, WithoutProcTheInterpreterIsFoundAlongPathNeverInTheFolder) {
    if (runTool({"unshare", "-m", "sh", "-c", "mount -t tmpfs none /proc"}).exitCode != 0)
        GTEST_SKIP() << "needs unshare -m and mount (root) to hide /proc";
    // The second case starts the tool by its full path but gives it the bare name kestra, as "exec
    // -a" allows. Its PATH does not lead to that name, so the run has nowhere to look and must
    // give up with status 2.
    struct Case {
        const char* what;
        std::string start; // bash, in the folder, /proc hidden
        int exitCode;
        // Whether ONE.ZIP is expected to change, which also chooses the check at the end of the
        // loop.
        bool edited;
    } cases[] = {
        {"started through PATH", "PATH=" + binDir.string() + ":/usr/bin:/bin; exec kestra", 0, true},
        {"a bare name that PATH does not lead to", "PATH=/usr/bin:/bin; exec -a kestra " + (binDir / "kestra").string(),
         2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        makeZip(folder / "ONE.ZIP", sampleMembers, "one", localTime(1990, 5, 5, 17, 45));
        const std::string before = readFile(folder / "ONE.ZIP");
        // A decoy under the name the run looks for. If it were started, it would make planted.txt.
        writeFile(folder / "kestra-shell", "#!/bin/sh\necho planted > planted.txt\n", 0755);

        RunOptions options;
        options.folder = folder.path();
        options.input = "xYREADME\nnn";
        // bash and not sh, because "exec -a" is not part of every sh.
        RunResult run = runTool({"unshare", "-m", "bash", "-c", "mount -t tmpfs none /proc && " + c.start}, options);

        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_FALSE(fs::exists(folder / "planted.txt"));
        // The inequality is compared with the flag, so one line covers both the archive that must
        // change and the one that must not.
        EXPECT_EQ(readFile(folder / "ONE.ZIP") != before, c.edited);
        if (c.edited) {
            EXPECT_EQ(memberNames(folder / "ONE.ZIP"), "data.bin\ndocs/guide.txt\n");
        } else {
            EXPECT_NE(run.out.find("kestra: can't find kestra-shell"), std::string::npos) << run.out;
        }
        fs::remove(folder / "kestra-shell");
        fs::remove(folder / "ONE.ZIP");
    }
}

// A descriptor that a child inherits keeps its lock after the run has ended. The sleeping process
// would then hold the folder for 30 seconds and the second run would be refused. Its own streams
// go to /dev/null so that it doesn't keep the output of the run open.
TEST_F(EndToEnd, TheCommandsOfARunDoNotHoldItsFolder) {
    makeZip(folder / "ONE.ZIP", sampleMembers, "", localTime(1990, 5, 5, 17, 45));
    TempFolder tools;
    // An interpreter that notes every descriptor it was handed, then runs
    // the bundled one, and leaves a process behind that outlives the run.
    writeFile(tools / "shell",
              "#!/bin/sh\n"
              "for f in /proc/$$/fd/*; do readlink \"$f\"; done >> \"" +
                  tools / "fds" +
                  "\"\n"
                  "sleep 30 </dev/null >/dev/null 2>&1 &\n"
                  "echo $! >> \"" +
                  tools / "pids" +
                  "\"\n"
                  "exec " +
                  (binDir / "kestra-shell").string() + " \"$@\"\n",
              0755);
    // The wrapper takes the interpreter's place and passes its arguments on to kestra-shell, so
    // the run does its normal work.
    RunResult run = runKestra(folder.path(), "xYREADME\nnn", {"COMSPEC=" + tools / "shell"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::string handed = readFile(tools / "fds");
    // Without this an empty note would pass the next check, although nothing had been looked at.
    EXPECT_FALSE(handed.empty());
    // The newline limits the search to the folder itself; a file open inside it, such as one of
    // the work files, is allowed. The path is made canonical because the links under /proc show
    // resolved paths.
    EXPECT_EQ(handed.find(fs::canonical(folder.path()).string() + "\n"), std::string::npos) << handed;
    // What a command left running does not keep the next run out.
    RunResult next = runKestra(folder.path(), "xnnn");
    EXPECT_EQ(next.exitCode, 0) << next.out;
    std::istringstream pids(readFile(tools / "pids"));
    // Ends the sleeping processes, whose numbers the script wrote down one to a line. The loop
    // stops when no further number can be read.
    for (pid_t pid; pids >> pid;) kill(pid, SIGKILL);
}
