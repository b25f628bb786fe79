/*
 * Drives whole runs of runKestra against a ScriptedPlatform and checks what the run did to it; the
 * banner test alone looks just at the rows of closingBanner. A test first loads the directory
 * listing, the keys, the typed lines and the status of chosen commands, then calls runKestra, then
 * compares the returned status with what the platform recorded: commands, events, clock settings,
 * screens and files. Keys and typed lines are used in the order loaded, so each list must follow
 * the order of the prompts: the opening wait, then the erase, add and comment questions. Expected
 * commands and screens are compared as exact text, so padding and line breaks count.
 */
#include <gtest/gtest.h>

#include <regex>

#include "dos/cp437.h"
#include "run/run_driver.h"
#include "tests/run/run_fixtures.h"

using namespace kestra;
using namespace kestra::testing;

namespace {

// Compared whole with the screen that stood before the second clear, so the blank rows count and
// no line break follows the last row.
const std::string openingScreen =
    "This program allows you to modify groups of Zip'ed files to your\n"
    "personal specifications at one time.\n"
    "\n"
    "You may delete a file that occurs repeatedly in\n"
    "multiple .ZIP files (README or BRUNxx.EXE file as examples).\n"
    "\n"
    "You may add a file to multiple .ZIP files.\n"
    "\n"
    "You may add, erase, or modify the comment in multiple .ZIP files.\n"
    "\n"
    "All .ZIP files in the current directory will be modified.\n"
    "\n"
    "Pkzip must be available in the current directory or in your PATH\n"
    "for the program to work.\n"
    "\n"
    "Press any key to continue.";

// Joins the rows of closingBanner with a line break between them and none at the end, so a caller
// that expects more text below the banner starts it with its own "\n". The rows stay in the code
// page of the screen, not UTF-8.
std::string bannerScreen() {
    std::string text;
    for (const auto& line : closingBanner) text += (text.empty() ? "" : "\n") + line;
    return text;
}

// Shared with the test that reads the list file during the batch, which expects this very line
// there. The spaces before 3-17-87 and 1:05p keep those columns at the width of two-digit months
// and hours.
const std::string backupLine = listingLine("BACKUP", "ZIP", "12345", " 3-17-87", " 1:05p");

} // namespace

// The length is counted in bytes before the conversion, where one byte is one character. The
// expected rows can't be measured that way: a box-drawing character takes three bytes in UTF-8.
TEST(RunDriver, BannerIsABoxOfSevenLinesOf59Characters) {
    const char* expected[] = {
        "┌─────────────────────────────────────────────────────────┐",
        "│                    This Program was                     │",
        "│               Written For & Supported by:               │",
        "│ The Marrowick BBS - A Tolvarin BBS - In Ostwyn, Pelmara │",
        "│  US Robotics Courier HST 300/1200/2400/9600/19200 Baud  │",
        "│  24 Hours a Day - 500 Meg online - Backup Power Supply  │",
        "└─────────────────────────────────────────────────────────┘",
    };
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(closingBanner[i].size(), 59u);
        EXPECT_EQ(cp437ToUtf8(closingBanner[i]), expected[i]);
    }
}

TEST(RunDriver, OneArchiveWithAllThreeOperations) {
    ScriptedPlatform platform;
    cannedListing(platform, withHeader({backupLine, listingLine("README", "TXT", "100", " 3-17-87", " 1:05p")}));
    std::string listDuringBatch;
    // The effect runs as part of the erase command, which lets the test read the list file while
    // the batch is under way; by the end of the run it is deleted. The printed line plays the
    // archiver's own output and must still be on the screen at the later commands.
    platform.commandEffects["pkzip -d BACKUP   README"] = [&](ScriptedPlatform& p) {
        listDuringBatch = p.readFile("zipzxqr.fil");
        p.screen.print("deleted README", true);
    };
    // The last four keys are the one that leaves the opening screen and the answers to the three
    // questions. Both cases of the letter count as yes.
    platform.keys = {"", "", "x", "Y", "y", "Y"};
    platform.typedLines = {{"README"}, {"C:\\BIN\\ADDFILE.TXT"}, {"C:\\BIN\\KESTRA.CMT"}};

    EXPECT_EQ(runKestra(platform), 0);

    // The archive's name goes into a command padded to eight columns, then one space: BACKUP has
    // six letters, so three spaces follow it. Keys of commandErrors and commandEffects need the
    // same padding, or they name a command that is never run.
    EXPECT_EQ(platform.commands, (std::vector<Text>{
                                     "dir > jxqrtemp.fil",
                                     "pkzip -d BACKUP   README",
                                     "pkzip -a BACKUP   C:\\BIN\\ADDFILE.TXT",
                                     "pkzip -z BACKUP   <C:\\BIN\\KESTRA.CMT",
                                 }));
    // The listing's 1:05p on 3-17-87 becomes 13:05:00 and 03-17-1987, with zero seconds since the
    // listing gives none. An archive's time is set before its date; on the way back the date comes
    // first.
    EXPECT_EQ(platform.clockSettings(),
              (std::vector<std::string>{"time 13:05:00", "date 03-17-1987", "date 12-22-2026", "time 14:57:03"}));
    // The clock is set before the archive's first command and back after its last.
    auto at = [&](const std::string& event) {
        // An event that was not recorded gives the length of the list, which compares as later
        // than any recorded one. The check of clockSettings above is what proves that the dates
        // are there.
        return std::find(platform.events.begin(), platform.events.end(), event) - platform.events.begin();
    };
    EXPECT_LT(at("date 03-17-1987"), at("run pkzip -d BACKUP   README"));
    EXPECT_GT(at("date 12-22-2026"), at("run pkzip -z BACKUP   <C:\\BIN\\KESTRA.CMT"));
    // README.TXT was in the directory listing too. Just the .ZIP line is copied to the list file,
    // unchanged and ended by CR LF.
    EXPECT_EQ(listDuringBatch, backupLine + "\r\n");

    // Fatal, since the lines below index into this list. With one archive there are five clears:
    // opening, discovery, questions, the archive and the banner. Entry 1 is therefore the opening
    // screen as it stood when the second clear removed it.
    ASSERT_EQ(platform.screenBeforeClear.size(), 5u);
    EXPECT_EQ(platform.screenBeforeClear[1], openingScreen);
    EXPECT_EQ(platform.screenBeforeClear[2], "Please wait while the directory is read and .ZIP files are identified");
    // A typed file name is echoed after its prompt, but the Y or N key that answers a question is
    // not.
    EXPECT_EQ(platform.screenBeforeClear[3],
              "Do you wish to Erase a file from within the .Zip'ed files <Y> or <N>?\n"
              "Name of file to Erase from Zip files? README\n"
              "Do you wish to Add a file to the .ZIP'ed files <Y> or <N>?\n"
              "Name of File to Add to Zip files (Show PATH if needed)\n"
              "(C:\\BIN\\ADDFILE.TXT for example)?C:\\BIN\\ADDFILE.TXT\n"
              "Do you wish to Change the Comment within the .Zip'ed files <Y> or <N>?\n"
              "Complete Path for locating KESTRA.CMT (ex: C:\\BIN\\KESTRA.CMT) C:\\BIN\\KESTRA.CMT");
    // The index is that of the command in platform.commands, where 0 is the directory listing. The
    // screen is taken before the command's own effect, so "deleted README" is missing here and
    // present at command 3.
    EXPECT_EQ(platform.screenAtCommand[1], "Erasing README");
    EXPECT_EQ(platform.screenAtCommand[3],
              "Erasing README\ndeleted README\nadding C:\\BIN\\ADDFILE.TXT\nUpdating Comment");
    // Three operations on the same archive count as one changed archive.
    EXPECT_EQ(platform.screen.text(), bannerScreen() + "\n1 archive changed, 0 with nothing to do, 0 failed");
    EXPECT_TRUE(platform.ended);
    EXPECT_FALSE(platform.exists("jxqrtemp.fil"));
    EXPECT_FALSE(platform.exists("zipzxqr.fil"));
}

// With no archive the run goes from discovery straight to the banner without a clear, so all three
// texts are on one screen. No line of counts follows, because no batch took place.
TEST(RunDriver, NoArchiveShowsTheMessageThenTheBannerWithoutAQuestion) {
    ScriptedPlatform platform;
    cannedListing(platform, withHeader({listingLine("README", "TXT", "100", " 3-17-87", " 1:05p")}));
    platform.keys = {"\x03"}; // Ctrl-C ends the wait like any other key.

    EXPECT_EQ(runKestra(platform), 0);

    EXPECT_EQ(platform.screen.text(),
              "Please wait while the directory is read and .ZIP files are identified\n"
              "Sorry, no .ZIP'ed files were located in this directory\n" +
                  bannerScreen());
    EXPECT_EQ(platform.commands, std::vector<Text>{dirCommand});
    // The clock was never changed, so it isn't set back either.
    EXPECT_TRUE(platform.clockSettings().empty());
    EXPECT_FALSE(platform.exists("jxqrtemp.fil"));
    EXPECT_FALSE(platform.exists("zipzxqr.fil"));
}

TEST(RunDriver, ThreeNoAnswersStillSetTheClockPerArchiveAndRunNothing) {
    ScriptedPlatform platform;
    cannedListing(platform, withHeader({
                                listingLine("ONE", "ZIP", "1", " 3-17-87", " 1:05p"),
                                listingLine("TWO", "ZIP", "2", "12-05-91", "10:15a"),
                                listingLine("THREE", "ZIP", "3", " 1-02-03", "12:30a"),
                            }));
    // One key for the opening screen, then three answers; no typed lines are loaded because a
    // question answered with no asks for no file name.
    platform.keys = {"k", "n", "N", "n"};

    EXPECT_EQ(runKestra(platform), 0);

    EXPECT_EQ(platform.commands, std::vector<Text>{dirCommand});
    // Eight settings: two for each of the three archives, then one return at the end, not one
    // after each archive. 12:30a becomes 00:30 and 10:15a stays 10:15; the two-digit years 87 and
    // 91 fall in the 1900s, 03 in the 2000s.
    EXPECT_EQ(platform.clockSettings(),
              (std::vector<std::string>{"time 13:05:00", "date 03-17-1987", "time 10:15:00", "date 12-05-1991",
                                        "time 00:30:00", "date 01-02-2003", "date 12-22-2026", "time 14:57:03"}));
    // Opening, discovery, questions, one per archive, the banner.
    EXPECT_EQ(std::count(platform.events.begin(), platform.events.end(), "clear"), 7);
    EXPECT_EQ(platform.screenBeforeClear[3],
              "Do you wish to Erase a file from within the .Zip'ed files <Y> or <N>?\n"
              "Do you wish to Add a file to the .ZIP'ed files <Y> or <N>?\n"
              "Do you wish to Change the Comment within the .Zip'ed files <Y> or <N>?");
    EXPECT_EQ(platform.screen.text(), bannerScreen() + "\n0 archives changed, 3 with nothing to do, 0 failed");
}

// The minor version is compared as a number: {2, 5} is before 2.10 because 5 is less than 10,
// although 2.5 read as a decimal would be more. No keys are loaded, since the run must end before
// it waits for one, and an unsupported version still returns 0.
TEST(RunDriver, VersionsBefore210EndBeforeTheOpeningText) {
    struct Case {
        DosVersion version;
        std::string screen;
    } cases[] = {{{2, 5}, "\nRequires DOS 2.10 or later"}, {{1, 25}, ""}};
    for (const auto& c : cases) {
        ScriptedPlatform platform;
        platform.version = c.version;
        EXPECT_EQ(runKestra(platform), 0);
        EXPECT_EQ(platform.screen.text(), c.screen);
        EXPECT_TRUE(platform.commands.empty());
    }
}

// No listing is canned, so the directory command leaves no capture file to open. The run's status
// is the number of the error, here 53 for "File not found".
TEST(RunDriver, MissingCaptureFileFailsBeforeTheListFileIsOpened) {
    ScriptedPlatform platform;
    platform.keys = {"a"};

    EXPECT_EQ(runKestra(platform), 53);

    // The address is matched by its form alone, since its digits may change whenever the code
    // does.
    const std::regex report("\nFile not found in module KESTRA   at address [0-9A-F]{4}:[0-9A-F]{4}$");
    EXPECT_TRUE(std::regex_search(platform.screen.text(), report)) << platform.screen.text();
    EXPECT_EQ(std::count(platform.events.begin(), platform.events.end(), "open zipzxqr.fil"), 0);
    EXPECT_FALSE(platform.exists("zipzxqr.fil"));
    EXPECT_TRUE(platform.restored);
}

// Two fresh platforms with the same script must give the same address, so it may not depend on
// what earlier runs in this process did.
TEST(RunDriver, TheSameFailingCallReportsTheSamePlace) {
    std::string places[2];
    for (auto& place : places) {
        ScriptedPlatform platform;
        platform.keys = {"a"};
        runKestra(platform);
        // The report ends its row, which leaves the cursor one row below it.
        place = platform.screen.trimmedRow(platform.screen.cursorRow() - 1);
    }
    EXPECT_EQ(places[0], places[1]);
}

TEST(RunDriver, InteractiveReportWaitsForAKeyAfterThrowingTypedKeysAway) {
    ScriptedPlatform platform;
    platform.interactive = true;
    // The opening key; then two keys typed ahead, the end of the typed-ahead
    // keys, and the key that returns to the system.
    platform.keys = {"a", "q", "w", "", "", "z"};

    // No listing is canned here either, which is what brings the run to its error report.
    EXPECT_EQ(runKestra(platform), 53);

    // Proves that q and w were thrown away: had q been taken as the answer to the prompt, the keys
    // after it would still be waiting.
    EXPECT_TRUE(platform.keys.empty());
    EXPECT_TRUE(platform.screen.text().ends_with("\n\nHit any key to return to system"));
    EXPECT_EQ(platform.screen.cursorColumn(), 0);
}

// Eight archives go through three operations each, with statuses chosen so that each archive shows
// another rule for the final line. ONE is the changed one: its erase matched nothing, but the add
// and the comment worked.
TEST(RunDriver, TheEndCountsTheArchivesAndNamesTheFailedOnesByTheirListedNamesWithTheirReasons) {
    ScriptedPlatform platform;
    cannedListing(platform, withHeader({listingLine("ONE", "ZIP", "1", " 3-17-87", " 1:05p"),
                                        listingLine("TWO", "ZIP", "2", "12-05-91", "10:15a"),
                                        listingLine("THREE", "ZIP", "3", " 1-02-03", "12:30a"),
                                        listingLine("_~1", "ZIP", "4", " 1-02-03", "12:30a"),
                                        listingLine("PHOTOS", "ZIP", "<DIR>", " 1-02-03", "12:30a"),
                                        listingLine("FIVE", "ZIP", "5", " 1-02-03", "12:30a"),
                                        listingLine("SIX", "ZIP", "6", " 1-02-03", "12:30a"),
                                        listingLine("SEVEN", "ZIP", "7", " 1-02-03", "12:30a")}));
    // Keyed by the short name in capitals. The listed name appears in the final rows, while
    // commands go on using the short one; an archive without an entry is shown as NAME.ZIP.
    platform.listedNames["_~1.ZIP"] = "D\x8Al.zip";
    platform.listedNames["THREE.ZIP"] = "three.zip";
    // The archiver's statuses: 1 nothing matched, 2 a file it can't use, 3
    // an archive it can't use, 4 one it may not write; the interpreter's 53
    // for an input file it can't open.
    platform.commandErrors["pkzip -d ONE      README*"] = 1;
    platform.commandErrors["pkzip -d TWO      README*"] = 1;
    platform.commandErrors["pkzip -a TWO      A.TXT"] = 2;
    // THREE fails twice, with 3 at the erase and 4 at the comment. The first failure gives the
    // reason, so its row says "damaged or ambiguous" and doesn't mention the 4.
    platform.commandErrors["pkzip -d THREE    README*"] = 3;
    platform.commandErrors["pkzip -z THREE    <C.CMT"] = 4;
    platform.commandErrors["pkzip -d _~1      README*"] = 4;
    // By its status alone this would read "damaged or ambiguous". The <DIR> in the size column
    // makes the reason "a folder" instead.
    platform.commandErrors["pkzip -d PHOTOS   README*"] = 3;
    platform.commandErrors["pkzip -a PHOTOS   A.TXT"] = 3;
    platform.commandErrors["pkzip -z PHOTOS   <C.CMT"] = 3;
    platform.commandErrors["pkzip -z FIVE     <C.CMT"] = 53;
    platform.commandErrors["pkzip -d SIX      README*"] = 1;
    // A status of 130 with no interrupt scripted on the platform fails this archive alone: its
    // comment is still replaced and the batch goes on. Compare commandInterrupts in the tests
    // below, which stops the batch.
    platform.commandErrors["pkzip -a SIX      A.TXT"] = 130;
    // Status 1 is harmless only from an erase, where it means no match. From an add or a comment
    // it is a failure, and it has no text of its own, so the row gives the number.
    platform.commandErrors["pkzip -d SEVEN    README*"] = 1;
    platform.commandErrors["pkzip -a SEVEN    A.TXT"] = 1;
    platform.commandErrors["pkzip -z SEVEN    <C.CMT"] = 1;
    platform.keys = {"a", "Y", "Y", "Y"};
    platform.typedLines = {{"README*"}, {"A.TXT"}, {"C.CMT"}};

    // One failed archive is enough to make the status 1, whatever the others did. The 25 commands
    // below are the directory listing and three for each of eight archives.
    EXPECT_EQ(runKestra(platform), 1);

    // Every command still runs, the batch goes on, and the clock is set back. A failed archive's line says
    // what the other operations did to it all the same.
    EXPECT_EQ(platform.commands.size(), 25u);
    EXPECT_EQ(platform.clockSettings().back(), "time 14:57:03");
    // The failed rows keep the order of the listing. A file that could not be read is named once
    // more below them, since an archive's row gives just the kind of file.
    EXPECT_EQ(platform.screen.text(), bannerScreen() +
                                          "\n1 archive changed, 0 with nothing to do, 7 failed:"
                                          "\nTWO.ZIP: the file to add could not be read; comment replaced"
                                          "\nthree.zip: damaged or ambiguous; A.TXT added"
                                          "\nD\x8Al.zip: may not be written; A.TXT added; comment replaced"
                                          "\nPHOTOS.ZIP: a folder"
                                          "\nFIVE.ZIP: the comment file could not be read; README* erased; A.TXT added"
                                          "\nSIX.ZIP: interrupted; comment replaced"
                                          "\nSEVEN.ZIP: failed with status 1"
                                          "\nThe file to add could not be read: A.TXT"
                                          "\nThe comment file could not be read: C.CMT");
    EXPECT_TRUE(platform.ended);
    EXPECT_FALSE(platform.exists("zipzxqr.fil"));
}

// The comment step succeeds in each archive, yet none counts as changed: an archive with a failure
// is counted as failed and nowhere else. Status 7 is the one here without words of its own and
// falls back to its number.
TEST(RunDriver, EachArchiverStatusOfAFailedEditGivesItsOwnReason) {
    // The archiver's statuses for an archive it can't use or write, each with the reason the end gives.
    const struct Case {
        int status;
        std::string reason;
    } cases[] = {
        {3, "damaged or ambiguous"}, {4, "may not be written"},   {5, "the disk is full"},
        {6, "a symbolic link"},      {7, "failed with status 7"}, {8, "changed since it was listed"},
    };
    ScriptedPlatform platform;
    std::vector<std::string> lines, expected;
    for (const Case& c : cases) {
        const std::string name = "S" + std::to_string(c.status);
        lines.push_back(listingLine(name, "ZIP", "1", " 3-17-87", " 1:05p"));
        // The first eight characters of the listing line are the name with its padding, just as
        // the command has it: "S3" followed by six spaces.
        platform.commandErrors["pkzip -d " + lines.back().substr(0, 8) + " README"] = c.status;
        expected.push_back(name + ".ZIP: " + c.reason + "; comment replaced");
    }
    cannedListing(platform, withHeader(lines));
    platform.keys = {"a", "Y", "n", "Y"};
    // Two typed lines for two yes answers; the add was declined, so no name is asked for it.
    platform.typedLines = {{"README"}, {"C.CMT"}};

    EXPECT_EQ(runKestra(platform), 1);

    std::string end = "\n0 archives changed, 0 with nothing to do, " + std::to_string(expected.size()) + " failed:";
    for (const std::string& row : expected) end += "\n" + row;
    EXPECT_EQ(platform.screen.text(), bannerScreen() + end);
}

TEST(RunDriver, AnArchiveWhereNoMemberMatchedTheEraseHadNothingToDoAndIsNoFailure) {
    ScriptedPlatform platform;
    cannedListing(platform, withHeader({listingLine("ONE", "ZIP", "1", " 3-17-87", " 1:05p"),
                                        listingLine("TWO", "ZIP", "2", "12-05-91", "10:15a")}));
    // TWO's only operation ends with 1, so nothing was done to it and nothing went wrong. ONE has
    // no scripted status and its erase succeeds.
    platform.commandErrors["pkzip -d TWO      README"] = 1;
    platform.keys = {"a", "Y", "n", "n"};
    platform.typedLines = {{"README"}};

    EXPECT_EQ(runKestra(platform), 0);
    EXPECT_EQ(platform.screen.text(), bannerScreen() + "\n1 archive changed, 1 with nothing to do, 0 failed");
}

// Ctrl-C during the batch: nothing more runs, the clock goes back, the
// list file goes, and the end says where the batch stopped and what was
// done to that archive.
TEST(RunDriver, AnInterruptStopsTheBatchWhereItIsAndSaysWhatWasDone) {
    struct Case {
        const char* what;
        std::string interrupted;
        int interruptAt;   // 0 during the command, -1 before it
        int commandStatus; // what the interrupted command ended with
        // Counts the directory listing too. Stopped at TWO's add it is 1 + 3 + 2 = 6, at TWO's
        // comment 1 + 3 + 3 = 7. An interrupt before THREE's first command also gives 7, as that
        // command doesn't run.
        std::size_t commandsRun;
        std::string stopLine;
        // The archive the stop names is in none of these counts, even when all its operations were
        // done: in the second case TWO is finished, but the one changed archive is ONE.
        std::string counts;
    } cases[] = {
        {"during an add, abandoned", "pkzip -a TWO      A.TXT", 0, 130, 6,
         "Stopped by Ctrl-C at archive 2 of 3, two.zip: README erased; its last operation abandoned, that change "
         "not made; nothing more was run.",
         "1 archive changed, 0 with nothing to do, 0 failed"},
        {"during a comment that was done all the same", "pkzip -z TWO      <C.CMT", 0, 0, 7,
         "Stopped by Ctrl-C at archive 2 of 3, two.zip: README erased; A.TXT added; comment replaced; nothing more "
         "was run.",
         "1 archive changed, 0 with nothing to do, 0 failed"},
        {"between two archives", "pkzip -d THREE    README", -1, 0, 7,
         "Stopped by Ctrl-C at archive 3 of 3, THREE.ZIP: nothing more was run.",
         "1 archive changed, 0 with nothing to do, 1 failed:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPlatform platform;
        cannedListing(platform, withHeader({listingLine("ONE", "ZIP", "1", " 3-17-87", " 1:05p"),
                                            listingLine("TWO", "ZIP", "2", "12-05-91", "10:15a"),
                                            listingLine("THREE", "ZIP", "3", " 1-02-03", "12:30a")}));
        platform.listedNames["TWO.ZIP"] = "two.zip";
        platform.commandErrors["pkzip -a ONE      A.TXT"] = 0;
        // Gives the third case a failure from before the stop, to show that it is still counted
        // and reported after an interrupt.
        if (std::string(c.what) == "between two archives") platform.commandErrors["pkzip -z TWO      <C.CMT"] = 4;
        platform.commandErrors[c.interrupted] = c.commandStatus;
        platform.commandInterrupts[c.interrupted] = c.interruptAt;
        platform.keys = {"a", "Y", "Y", "Y"};
        platform.typedLines = {{"README"}, {"A.TXT"}, {"C.CMT"}};

        EXPECT_EQ(runKestra(platform), 130);

        EXPECT_EQ(platform.commands.size(), c.commandsRun);
        EXPECT_EQ(platform.clockSettings().back(), "time 14:57:03");
        EXPECT_EQ(platform.clockSettings()[platform.clockSettings().size() - 2], "date 12-22-2026");
        EXPECT_FALSE(platform.exists("zipzxqr.fil"));
        EXPECT_TRUE(platform.ended);
        // The rows as one text, as they wrap: the stop line is longer than a row.
        std::string screen;
        // Full rows are joined without line breaks, so a sentence that wraps can be found as one
        // string.
        for (int row = 0; row < ScreenModel::rows; ++row) screen += platform.screen.rowText(row);
        const std::size_t stop = screen.find(c.stopLine);
        EXPECT_NE(stop, std::string::npos) << platform.screen.text();
        // In the joined text a row starts at each multiple of the column count, so a remainder of
        // zero means the stop line begins at the left edge.
        EXPECT_EQ(stop % ScreenModel::columns, 0u) << "on a row of its own";
        // The search starts at the stop line, so the counts must come after it.
        EXPECT_NE(screen.find(c.counts, stop), std::string::npos) << platform.screen.text();
        EXPECT_EQ(screen.find("This Program was"), std::string::npos) << "no banner: the run did not end normally";
    }
}

// Archives the host ran side by side with the one the interrupt stopped at are done or abandoned by the
// stop: the run asks once for all of them, from the archive after the one it stopped at, and each is counted
// as any other, the folder flushed for them before the end says so.
TEST(RunDriver, AnInterruptCountsTheArchivesThatWereUnderWayAfterTheOneItStoppedAt) {
    struct Case {
        const char* what;
        // One list for each archive after TWO, holding the statuses of its operations in order. A
        // list shorter than the operations asked for means the rest were kept from running: {0} is
        // an erase that worked and an add that never began, which counts as interrupted. {1, 0} is
        // an erase without a match and an add that worked, which counts as changed.
        std::vector<std::vector<int>> ranAhead;
        std::string stopLine;
        // In the third case ONE and THREE make two changed, FOUR and FIVE two failed. TWO, where
        // the batch stopped, is told of in the stop line and left out here.
        std::string counts;
        std::vector<std::string> failedRows;
    } cases[] = {
        {"none",
         {},
         "Stopped by Ctrl-C at archive 2 of 5, TWO.ZIP: README erased; its last operation abandoned, that "
         "change not made; nothing more was run.",
         "1 archive changed, 0 with nothing to do, 0 failed",
         {}},
        {"one done",
         {{0, 0}},
         "Stopped by Ctrl-C at archive 2 of 5, TWO.ZIP: README erased; its last operation abandoned, that "
         "change not made; archive 3, under way, is counted below; nothing more was run.",
         "2 archives changed, 0 with nothing to do, 0 failed",
         {}},
        {"one done, one abandoned, one kept from its second",
         {{1, 0}, {0, 130}, {0}},
         "Stopped by Ctrl-C at archive 2 of 5, TWO.ZIP: README erased; its last operation abandoned, that "
         "change not made; archives 3 to 5, under way, are counted below; nothing more was run.",
         "2 archives changed, 0 with nothing to do, 2 failed:",
         {"FOUR.ZIP: interrupted; README erased", "FIVE.ZIP: interrupted; README erased"}},
        {"one ended by the termination that stopped the batch",
         {{0, 143}, {129}},
         "Stopped by Ctrl-C at archive 2 of 5, TWO.ZIP: README erased; its last operation abandoned, that "
         "change not made; archives 3 to 4, under way, are counted below; nothing more was run.",
         "1 archive changed, 0 with nothing to do, 2 failed:",
         {"THREE.ZIP: interrupted; README erased", "FOUR.ZIP: interrupted"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPlatform platform;
        cannedListing(platform, withHeader({listingLine("ONE", "ZIP", "1", " 3-17-87", " 1:05p"),
                                            listingLine("TWO", "ZIP", "2", "12-05-91", "10:15a"),
                                            listingLine("THREE", "ZIP", "3", " 1-02-03", "12:30a"),
                                            listingLine("FOUR", "ZIP", "4", " 1-02-03", "12:30a"),
                                            listingLine("FIVE", "ZIP", "5", " 1-02-03", "12:30a")}));
        platform.commandErrors["pkzip -a TWO      A.TXT"] = 130;
        platform.commandInterrupts["pkzip -a TWO      A.TXT"] = 0;
        platform.ranAhead = c.ranAhead;
        // Two operations for each archive, so the run's own commands are the directory listing,
        // two for ONE and two for TWO: five. What ran ahead is not among them.
        platform.keys = {"a", "Y", "Y", "n"};
        platform.typedLines = {{"README"}, {"A.TXT"}};

        EXPECT_EQ(runKestra(platform), 130);

        // Nothing more ran as the run's own, and the archives after TWO (the third, index 2) were asked for
        // once.
        EXPECT_EQ(platform.commands.size(), 5u);
        EXPECT_EQ(std::count_if(platform.events.begin(), platform.events.end(),
                                [](const std::string& event) { return event.starts_with("ended ahead "); }),
                  1);
        const auto asked = std::find(platform.events.begin(), platform.events.end(), "ended ahead from 2");
        EXPECT_NE(asked, platform.events.end());
        if (!c.ranAhead.empty()) {
            // The search starts at the event that asked for the archives, so a flush from before
            // it doesn't count.
            EXPECT_NE(std::find(asked, platform.events.end(), "flush folder"), platform.events.end())
                << "flushed after the count";
        }
        EXPECT_FALSE(platform.exists("zipzxqr.fil"));
        std::string screen;
        for (int row = 0; row < ScreenModel::rows; ++row) screen += platform.screen.rowText(row);
        const std::size_t stop = screen.find(c.stopLine);
        EXPECT_NE(stop, std::string::npos) << platform.screen.text();
        const std::size_t counts = screen.find(c.counts, stop);
        EXPECT_NE(counts, std::string::npos) << platform.screen.text();
        // Moves on with each row found, so the failed rows must stand below the counts in the
        // order given.
        std::size_t after = counts;
        for (const std::string& row : c.failedRows) {
            after = screen.find(row, after);
            EXPECT_NE(after, std::string::npos) << row << "\n" << platform.screen.text();
        }
    }
}

TEST(RunDriver, TheFailedArchivesNamedAreAsManyAsTheScreenHoldsBelowTheBanner) {
    // With a long member erased first, each failed archive's line says so and takes two rows.
    const std::string longMember = "A-MEMBER-WITH-A-NAME-LONG-ENOUGH-TO-FILL-MOST-OF-A-ROW-BY-ITSELF.TXT";
    struct Case {
        int failed;
        bool longReasons;
        // Rows below the line of counts, with an "and N more" row included. The banner takes rows
        // 0 to 6 and the counts row 7, which leaves 15 rows, 8 to 22. Fifteen failures just fit;
        // with 16, 14 are named and the last row says "and 2 more". At two rows each, seven long
        // ones fill 14, so 8 failures end in "and 1 more" and 30 in "and 23 more".
        int nameRows;
        std::string lastRow;
    } cases[] = {
        {1, false, 1, "A1.ZIP: may not be written"},
        {14, false, 14, "A14.ZIP: may not be written"},
        {15, false, 15, "A15.ZIP: may not be written"},
        {16, false, 15, "and 2 more"},
        {500, false, 15, "and 486 more"},
        {8, true, 15, "and 1 more"},
        {30, true, 15, "and 23 more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failed) + (c.longReasons ? " long" : ""));
        ScriptedPlatform platform;
        std::vector<std::string> lines;
        for (int i = 1; i <= c.failed; ++i) {
            // The letter is joined to a string here, not added to a number, so the names run A1,
            // A2 and so on.
            lines.push_back(listingLine('A' + std::to_string(i), "ZIP", "1", " 3-17-87", " 1:05p"));
            platform.commandErrors["pkzip -z " + lines.back().substr(0, 8) + " <C.CMT"] = 4;
        }
        // The listing goes in without its header lines, which finding the archives doesn't need.
        cannedListing(platform, lines);
        platform.keys = {"a", c.longReasons ? "y" : "n", "n", "y"};
        platform.typedLines = {{"C.CMT"}};
        // Goes in front because the erase asks for its name before the comment does.
        if (c.longReasons) platform.typedLines.push_front({longMember});

        EXPECT_EQ(runKestra(platform), 1);

        const ScreenModel& screen = platform.screen;
        // Nothing has scrolled the banner away.
        EXPECT_EQ(screen.trimmedRow(0), closingBanner[0]);
        EXPECT_EQ(screen.trimmedRow(7),
                  "0 archives changed, 0 with nothing to do, " + std::to_string(c.failed) + " failed:");
        EXPECT_EQ(screen.trimmedRow(7 + c.nameRows), c.lastRow);
        // The cursor rests on the row after the last one printed. With all 15 rows used that is
        // 23, the lowest the run may reach without pushing the banner off the top.
        EXPECT_EQ(screen.cursorRow(), 8 + c.nameRows);
        EXPECT_LE(screen.cursorRow(), 23);
        EXPECT_EQ(screen.cursorColumn(), 0);
    }
}

TEST(RunDriver, AFileThatCouldNotBeReadIsNamedOnceAfterTheArchivesItFailedIn) {
    struct Case {
        const char* name;
        std::vector<std::string> keys;
        std::string failingCommand; // of A1; the others' alike
        int status;
        std::string reason;
        std::string note;
    } cases[] = {
        {"add",
         {"a", "n", "y", "n"},
         "pkzip -a #        MISSING.TXT",
         2,
         "the file to add could not be read",
         "The file to add could not be read: MISSING.TXT"},
        {"comment",
         {"a", "n", "n", "y"},
         "pkzip -z #        <MISSING.TXT",
         53,
         "the comment file could not be read",
         "The comment file could not be read: MISSING.TXT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform platform;
        std::vector<std::string> lines;
        for (int i = 1; i <= 3; ++i) {
            const std::string archive = 'A' + std::to_string(i);
            lines.push_back(listingLine(archive, "ZIP", "1", " 3-17-87", " 1:05p"));
            std::string command = c.failingCommand;
            // Replaces as many characters as the name has, so the padding stays right: "A1" takes
            // the place of the # and one of the eight spaces, and seven are left, six to fill the
            // column and one as separator.
            command.replace(command.find('#'), archive.size(), archive);
            platform.commandErrors[command] = c.status;
        }
        cannedListing(platform, lines);
        platform.keys = {c.keys.begin(), c.keys.end()};
        platform.typedLines = {{"MISSING.TXT"}};

        EXPECT_EQ(runKestra(platform), 1);

        const ScreenModel& screen = platform.screen;
        EXPECT_EQ(screen.trimmedRow(7), "0 archives changed, 0 with nothing to do, 3 failed:");
        // Row 8 is A1, the first below the counts. The note about the file follows on row 11 and
        // the cursor is on 12, so it was printed once for three failures.
        for (int row = 8; row <= 10; ++row)
            EXPECT_EQ(screen.trimmedRow(row), "A" + std::to_string(row - 7) + ".ZIP: " + c.reason);
        EXPECT_EQ(screen.trimmedRow(11), c.note);
        EXPECT_EQ(screen.cursorRow(), 12);
    }
}

// The part of the listing that was written holds a real archive line. The run must go by the
// command's status and not open the file, or it would work on an incomplete list.
TEST(RunDriver, AFailedListingEndsTheRunWithItsErrorNumberNotWithNoArchives) {
    ScriptedPlatform platform;
    // The interpreter left a part of the listing behind.
    cannedListing(platform, {listingLine("BACKUP", "ZIP", "1", " 3-17-87", " 1:05p")});
    platform.commandErrors[dirCommand] = 61;
    platform.keys = {"a"};

    EXPECT_EQ(runKestra(platform), 61);

    // The report follows the waiting message on the same screen, after one blank row: nothing is
    // cleared between the two.
    const std::regex report("identified\n\nDisk full in module KESTRA   at address [0-9A-F]{4}:[0-9A-F]{4}$");
    EXPECT_TRUE(std::regex_search(platform.screen.text(), report)) << platform.screen.text();
    EXPECT_EQ(platform.screen.text().find("Sorry"), std::string::npos);
    EXPECT_EQ(platform.commands, std::vector<Text>{dirCommand});
    EXPECT_EQ(std::count(platform.events.begin(), platform.events.end(), "open jxqrtemp.fil"), 0);
    EXPECT_FALSE(platform.exists("zipzxqr.fil"));
    EXPECT_TRUE(platform.restored);
}

// Progress counts archives, not listing lines: README.TXT stands between the two and is skipped,
// so the second is "2 of 2".
TEST(RunDriver, EachArchiveOfTheBatchIsShownAsProgressBeforeItsClockIsSet) {
    ScriptedPlatform platform;
    cannedListing(platform, withHeader({listingLine("ONE", "ZIP", "1", " 3-17-87", " 1:05p"),
                                        listingLine("README", "TXT", "1", " 3-17-87", " 1:05p"),
                                        listingLine("ALONGN~1", "ZIP", "2", "12-05-91", "10:15a")}));
    platform.keys = {"a", "n", "n", "n"};

    EXPECT_EQ(runKestra(platform), 0);

    std::vector<std::string> progressAndClock;
    // Dates are left out, as the time comes first for each archive and is enough to show the
    // order. The last time is the clock being set back, which has no progress before it.
    for (const auto& event : platform.events)
        if (event.starts_with("progress ") || event.starts_with("time ")) progressAndClock.push_back(event);
    EXPECT_EQ(progressAndClock,
              (std::vector<std::string>{"progress 1 of 2 ONE.ZIP", "time 13:05:00", "progress 2 of 2 ALONGN~1.ZIP",
                                        "time 10:15:00", "time 14:57:03"}));
}
