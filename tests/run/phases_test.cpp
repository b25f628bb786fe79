/*
 * Drives the phases of a run against a scripted platform and compares what they left behind:
 * files, screen text, clock settings and commands. Data passes through one RunState. Discovery
 * turns the captured listing into the list file, the count and the kept lines; the choices add the
 * answers; the batch then reads the list file back, sets the clock from each line and runs the
 * archiver. A test that calls runBatch itself must therefore call discoverArchives first and fill
 * in the choices by hand, while runKestra goes through the phases from scripted keys and typed
 * lines.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "run/phases.h"
#include "run/run_driver.h"
#include "tests/run/run_fixtures.h"

using namespace kestra;
using namespace kestra::testing;

// Position alone decides: eight name columns, one more column, then ZIP at 10 to 12. "SHORT
// ZIP" is exactly 12 characters and is taken, while "SHORT    ZI" ends one short and must be
// passed over without reading beyond its end. The size column isn't looked at, so a <DIR> entry
// with ZIP in the right place counts as an archive, and lower case zip doesn't.
TEST(Discovery, SelectsExactlyTheLinesWithZipAtPositions10To12) {
    struct Case {
        std::string line;
        bool selected;
    } cases[] = {
        {listingLine("BACKUP", "ZIP", "12345", " 3-17-87", " 1:05p"), true},
        {listingLine("NOTES", "TXT", "10", " 3-17-87", " 1:05p"), false},
        {listingLine("ZIPPER", "", "10", " 3-17-87", " 1:05p"), false},
        {listingLine("ZIP", "TXT", "10", " 3-17-87", " 1:05p"), false},
        {listingLine("LOWER", "zip", "10", " 3-17-87", " 1:05p"), false},
        {listingLine("FOLDER", "ZIP", "<DIR>", " 3-17-87", " 1:05p"), true},
        {"SHORT    ZI", false},
        {"SHORT    ZIP", true},
        {"", false},
        {"ZIP", false},
        {"  ZIP    ZIP whatever else", true},
        {" Volume in drive C has no label", false},
    };
    for (const auto& c : cases) {
        ScriptedPlatform platform;
        cannedListing(platform, {c.line});
        RunState state;
        discoverArchives(platform, state);
        EXPECT_EQ(state.archiveCount, c.selected ? 1 : 0) << '"' << c.line << '"';
        // The list file exists only when a line was selected, while the capture file is gone in
        // both cases.
        EXPECT_EQ(platform.exists("zipzxqr.fil"), c.selected) << '"' << c.line << '"';
        EXPECT_FALSE(platform.exists("jxqrtemp.fil"));
    }
}

// The name column goes into the archiver's command line as it stands: a
// column no listing shows there never makes an archive line.
TEST(Discovery, OnlyNameColumnsOfShortNameCharactersAreArchives) {
    // The literal that begins with \x81 is split because B and E are hex digits too, and unsplit
    // they would be read as part of the escape.
    struct Case {
        // Eight characters here, with the blank that is added after them, put ZIP at positions 10
        // to 12, so that the name column alone decides. Trailing blanks are padding and allowed; a
        // blank between two words, as in "TWO WORD", is not, nor is a column of nothing but
        // blanks.
        std::string nameColumn;
        bool selected;
    } cases[] = {
        {"BACKUP  ", true},
        {"PROJEC~1", true},
        {"!#$%&'()", true},
        {"-@^_`{}~", true},
        {"12345678", true},
        {"T>OUT.TX", false},
        {"T<IN    ", false},
        {"A|MORE  ", false},
        {"../elsew", false},
        {"..      ", false},
        {"C:\\X    ", false},
        {"SUB/A   ", false},
        {"TWO WORD", false},
        {"A\tB     ", false},
        {"\"Q\"     ", false},
        {"A.B     ", false},
        {"A*      ", false},
        {"A?      ", false},
        {"A;B     ", false},
        {"A=B     ", false},
        {"A+B     ", false},
        {"A,B     ", false},
        {"lower   ", false},
        {"\x81"
         "BER  ",
         false},
        {"        ", false},
    };
    for (const auto& c : cases) {
        const std::string line = c.nameColumn + " ZIP     12345  3-17-87   1:05p";
        ScriptedPlatform platform;
        cannedListing(platform, {line});
        RunState state;
        discoverArchives(platform, state);
        EXPECT_EQ(state.archiveCount, c.selected ? 1 : 0) << '"' << c.nameColumn << '"';
        EXPECT_EQ(platform.exists("zipzxqr.fil"), c.selected) << '"' << c.nameColumn << '"';
    }
}

// The names are out of alphabetical order and a TXT line stands between the first two, so sorting,
// or a gap left by the skipped line, would show in the comparison of the whole file.
TEST(Discovery, ListFileHoldsTheSelectedLinesUnchangedAndInOrder) {
    ScriptedPlatform platform;
    const std::vector<std::string> archives = {
        listingLine("ZEBRA", "ZIP", "1", " 3-17-87", " 1:05p"),
        listingLine("ALPHA", "ZIP", "22", "12-05-91", "10:15a"),
        listingLine("MIDDLE", "ZIP", "333", " 1-01-80", "12:00a"),
    };
    cannedListing(platform, withHeader({archives[0], listingLine("X", "TXT", "1", " 1-01-80", "12:00a"), archives[1],
                                        archives[2]}));
    RunState state;
    discoverArchives(platform, state);
    EXPECT_EQ(state.archiveCount, 3);
    EXPECT_EQ(platform.readFile("zipzxqr.fil"), archives[0] + "\r\n" + archives[1] + "\r\n" + archives[2] + "\r\n");
    EXPECT_EQ(platform.screen.text(), "Please wait while the directory is read and .ZIP files are identified");
}

// One archive more than 32767, the largest signed 16-bit number. The count must stop there: one
// that wrapped round would be negative, and could pass for a folder without archives.
TEST(Discovery, AFolderOfMoreArchivesThanTheCountHoldsIsNotTakenForNone) {
    ScriptedPlatform platform;
    std::vector<std::string> lines(32768, listingLine("A", "ZIP", "1", " 3-17-87", " 1:05p"));
    cannedListing(platform, lines);
    RunState state;
    discoverArchives(platform, state);
    EXPECT_EQ(state.archiveCount, 32767);
    // Only the count is capped. All 32768 lines still reach the list file, each with two more
    // characters for its CR LF.
    EXPECT_EQ(platform.readFile("zipzxqr.fil").size(), 32768 * (lines[0].size() + 2));
    EXPECT_EQ(platform.screen.text().find("Sorry"), std::string::npos);
}

TEST(Discovery, ReadsTheCaptureFileByItsLineRules) {
    ScriptedPlatform platform;
    // A lone LF is part of a line; 1Ah ends the file.
    platform.commandEffects[dirCommand] = [](ScriptedPlatform& p) {
        // A lone CR ends the A line. B and C are one line, selected by B's columns, because the LF
        // between them doesn't end it. D is ended by the 1Ah and still counts, and E after it
        // isn't read: three archives. The literal is split before E since \x1AE would be read as a
        // single escape.
        p.writeFile("jxqrtemp.fil",
                    "A        ZIP\rB        ZIP\nC        ZIP\r\nD        ZIP\x1A"
                    "E        ZIP\r\n");
    };
    RunState state;
    discoverArchives(platform, state);
    EXPECT_EQ(state.archiveCount, 3);
    // Whatever ended a line in the capture file, CR LF ends it here, and the LF inside the second
    // line is copied as it is.
    EXPECT_EQ(platform.readFile("zipzxqr.fil"), "A        ZIP\r\nB        ZIP\nC        ZIP\r\nD        ZIP\r\n");
}

// The codes are positions counted from 1 in a blank, Y, y, N, n, with 0 for a key that isn't among
// them. An empty text gives 1 like the blank, so 1 is no answer either; yes is 2 or 3 and no is 4
// or 5. The arrow key needs its explicit length of 2, since a plain literal would end at its
// leading zero byte.
TEST(Choices, ChoiceCodeIsThePositionInTheChoiceSet) {
    struct Case {
        Text key;
        ChoiceCode code;
    } cases[] = {{"", 1},    {" ", 1}, {"Y", 2},  {"y", 3},    {"N", 4},
                 {"n", 5},   {"x", 0}, {"\r", 0}, {"\x03", 0}, {std::string("\0H", 2), 0},
                 {"\x1B", 0}};
    for (const auto& c : cases) EXPECT_EQ(choiceCodeOf(c.key), c.code) << '"' << c.key << '"';
}

TEST(Choices, StrayKeysChangeNothingUntilAnAnswer) {
    ScriptedPlatform platform;
    // x, Enter, a blank, Ctrl-C, an arrow key, nothing, then N; then y with
    // its prompt; then n.
    platform.keys = {"x", "\r", " ", "\x03", std::string("\0H", 2), "", "N", "y", "n"};
    // One typed line is enough, because only the question answered with y goes on to ask for a
    // name.
    platform.typedLines = {{"  c:\\Tools\\Add Me.txt  "}};
    RunState state;
    askOperationChoices(platform, state);
    // The state keeps the code of the very key, not a plain yes or no: N is 4, y is 3 and n is 5.
    // Code that tests for yes has to accept both 2 and 3.
    EXPECT_EQ(state.eraseChoice, 4);
    EXPECT_EQ(state.addChoice, 3);
    EXPECT_EQ(state.commentChoice, 5);
    EXPECT_EQ(state.eraseMember, "");
    // The blanks around the typed path are kept in the state. The screen text below lacks the
    // trailing ones only because rows are compared without them.
    EXPECT_EQ(state.addPath, "  c:\\Tools\\Add Me.txt  ");
    EXPECT_EQ(state.commentPath, "");
    EXPECT_EQ(state.keyText, "");
    EXPECT_EQ(platform.screen.text(),
              "Do you wish to Erase a file from within the .Zip'ed files <Y> or <N>?\n"
              "Do you wish to Add a file to the .ZIP'ed files <Y> or <N>?\n"
              "Name of File to Add to Zip files (Show PATH if needed)\n"
              "(C:\\BIN\\ADDFILE.TXT for example)?  c:\\Tools\\Add Me.txt\n"
              "Do you wish to Change the Comment within the .Zip'ed files <Y> or <N>?");
}

// Each case breaks off at a different name prompt, by a typed line whose second member is true.
// What was typed so far stays on the row, with *Break* directly after it, and the exit status is
// 130.
TEST(Choices, BreakAtEachPromptEndsTheRunWithTheListFileLeftAndTheClockUntouched) {
    struct Case {
        std::deque<Text> keys;
        std::deque<ScriptedPlatform::TypedLine> lines;
        std::string lastRow;
    } cases[] = {
        {{"a", "Y"}, {{"READ", true}}, "Name of file to Erase from Zip files? READ*Break*"},
        {{"a", "n", "Y"}, {{"C:\\X", true}}, "(C:\\BIN\\ADDFILE.TXT for example)?C:\\X*Break*"},
        {{"a", "n", "n", "y"}, {{"", true}}, "Complete Path for locating KESTRA.CMT (ex: C:\\BIN\\KESTRA.CMT) *Break*"},
    };
    for (const auto& c : cases) {
        ScriptedPlatform platform;
        cannedListing(platform, {listingLine("BACKUP", "ZIP", "1", " 3-17-87", " 1:05p")});
        platform.keys = c.keys;
        platform.typedLines = c.lines;
        EXPECT_EQ(runKestra(platform), 130);
        EXPECT_EQ(platform.screen.trimmedRow(platform.screen.cursorRow()), c.lastRow);
        EXPECT_TRUE(platform.exists("zipzxqr.fil"));
        EXPECT_TRUE(platform.clockSettings().empty());
        // The one command is the directory listing; no archiver command ran.
        EXPECT_EQ(platform.commands.size(), 1u);
        EXPECT_FALSE(platform.ended);
        EXPECT_TRUE(platform.restored);
    }
}

TEST(Choices, BreakFollowsTheTypedTextEvenAtTheEndOfARow) {
    ScriptedPlatform platform;
    cannedListing(platform, {listingLine("BACKUP", "ZIP", "1", " 3-17-87", " 1:05p")});
    platform.keys = {"a", "Y"};
    // The prompt's 38 characters and 37 typed end at column 75.
    const std::string typed(37, 'T');
    platform.typedLines = {{typed, true}};
    EXPECT_EQ(runKestra(platform), 130);
    // Five columns are left after column 75, so *Brea fills 76 to 80 and k* goes on to the next
    // row.
    EXPECT_TRUE(platform.screen.text().ends_with("Name of file to Erase from Zip files? " + typed + "*Brea\nk*"))
        << platform.screen.text();
}

// Hour 12 is the special case: 12:30a becomes 00:30 and 12:30p stays 12:30, while 1:05p becomes
// 13:05. A leading blank in the hour or month becomes a zero. The texts are derived without a
// check of their range, so month 13 comes through as 13-01-05 and is refused only when the clock
// is set.
TEST(BatchClock, ListedTimesAndDatesBecomeClockTexts) {
    struct Case {
        std::string line;
        std::string timeText;
        std::string dateText;
        bool clockAccepts;
    } cases[] = {
        {listingLine("A", "ZIP", "1", " 3-17-87", " 5:07a"), "05:07", "03-17-87", true},
        {listingLine("A", "ZIP", "1", "12-05-91", "10:15a"), "10:15", "12-05-91", true},
        {listingLine("A", "ZIP", "1", "12-05-91", "12:30a"), "00:30", "12-05-91", true},
        {listingLine("A", "ZIP", "1", " 3-17-87", " 1:05p"), "13:05", "03-17-87", true},
        {listingLine("A", "ZIP", "1", " 3-17-87", "11:59p"), "23:59", "03-17-87", true},
        {listingLine("A", "ZIP", "1", " 3-17-87", "12:30p"), "12:30", "03-17-87", true},
        {listingLine("A", "ZIP", "1", " 3-17-87", "12:00a"), "00:00", "03-17-87", true},
        // A line that ends after its date is taken as listed at midnight.
        {listingLine("A", "ZIP", "1", " 3-17-87", "").substr(0, 31), "00:00", "03-17-87", true},
        // Blanks where the time belongs on a full line: the clock refuses it.
        {listingLine("A", "ZIP", "1", " 3-17-87", "      "), "  12:0", "03-17-87", false},
        {listingLine("A", "ZIP", "1", " 1-01-99", " 9:00a"), "09:00", "01-01-99", true},
        {listingLine("A", "ZIP", "1", " 6-30-05", " 9:00p"), "21:00", "06-30-05", true},
        {listingLine("A", "ZIP", "1", "13-01-05", " 9:00p"), "21:00", "13-01-05", false},
    };
    for (const auto& c : cases) {
        RunState state;
        state.lineText = c.line;
        deriveClockTexts(state);
        EXPECT_EQ(state.timeText, c.timeText) << '"' << c.line << '"';
        EXPECT_EQ(state.dateText, c.dateText) << '"' << c.line << '"';
        ScriptedPlatform platform;
        bool accepted = true;
        // Time first, then date, as the batch does it. A refusal of either ends the attempt with
        // error 5, so for month 13 the time has already been set when the date fails.
        try {
            platform.setTime(state.timeText);
            platform.setDate(state.dateText);
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.errorNumber(), 5);
            accepted = false;
        }
        EXPECT_EQ(accepted, c.clockAccepts) << '"' << c.line << '"';
    }
}

TEST(BatchPlan, TheBatchOffersEachArchiveAsItsLoopWillRunIt) {
    ScriptedPlatform platform;
    cannedListing(platform, {listingLine("FIRST", "ZIP", "1", " 3-17-87", " 1:05p"),
                             listingLine("SECOND", "ZIP", "1", "12-05-91", "12:30a"),
                             listingLine("THIRD", "ZIP", "1", " 6-30-05", "").substr(0, 31)});
    platform.keys = {"a", "y", "y", "y"};
    platform.typedLines = {{"README"}, {"ADD.TXT"}, {"C:\\C.CMT"}};

    EXPECT_EQ(runKestra(platform), 0);

    // Within an archive the order is erase, add, comment. The name keeps the blanks that pad it to
    // eight columns, and the comment file is given by redirection.
    auto commandsOf = [](const Text& name) {
        return std::vector<Text>{"pkzip -d " + name + " README", "pkzip -a " + name + " ADD.TXT",
                                 "pkzip -z " + name + " <C:\\C.CMT"};
    };
    std::vector<std::vector<Text>> expected;
    std::vector<Text> run = {dirCommand};
    for (const auto& [clock, name] : std::vector<std::pair<Text, Text>>{
             {"03-17-87 13:05", "FIRST   "}, {"12-05-91 00:30", "SECOND  "}, {"06-30-05 00:00", "THIRD   "}}) {
        // An offer starts with the date and time the clock will show, followed by the archive's
        // command lines, so the host knows both before the loop gets there.
        expected.push_back({clock});
        for (const Text& line : commandsOf(name)) {
            expected.back().push_back(line);
            run.push_back(line);
        }
    }
    // Offered in the order and with the texts the loop then uses, and each asked for by its place.
    EXPECT_EQ(platform.offered, expected);
    // The positions compared below are archive and command, both counted from 0: "1.2" is the
    // comment command of SECOND.
    EXPECT_EQ(platform.commands, run);
    EXPECT_EQ(platform.plannedPositions,
              (std::vector<std::string>{"0.0", "0.1", "0.2", "1.0", "1.1", "1.2", "2.0", "2.1", "2.2"}));
}

// A long batch is planned a window ahead of the archive being worked on, never all at once; every archive is
// offered before its commands run.
TEST(BatchPlan, ALongBatchIsOfferedAWindowAheadOfTheArchiveWorkedOn) {
    ScriptedPlatform platform;
    std::vector<std::string> lines;
    for (int i = 0; i < 600; ++i)
        lines.push_back(listingLine("A" + std::to_string(1000 + i), "ZIP", "1", " 3-17-87", " 1:05p"));
    cannedListing(platform, lines);
    RunState state;
    discoverArchives(platform, state);
    // Only the comment choice is yes, so each archive has a single command and 600 archives give
    // 600 positions.
    state.commentChoice = 2;
    state.commentPath = "C.CMT";
    std::map<int, std::size_t> offeredAt;
    // The effects run when their command does, and note how many archives had been offered by
    // then. The names A1000 to A1599 have five characters, so three blanks of padding and one
    // separating blank stand before the redirection.
    for (int i : {0, 299, 599})
        platform.commandEffects["pkzip -z A" + std::to_string(1000 + i) + "    <C.CMT"] =
            [&offeredAt, i](ScriptedPlatform& p) { offeredAt[i] = p.offered.size(); };

    runBatch(platform, state);

    ASSERT_EQ(offeredAt.size(), 3u);
    EXPECT_GT(offeredAt[0], 1u);
    // This also limits the window: if the first archive sees W offers, archive 299 must see 299 +
    // W, which can't exceed the 600 there are. A window that puts W above 301 would fail the next
    // check, and the number of archives would have to grow with it.
    EXPECT_LT(offeredAt[0], 600u);
    // The same lead all along, up to the end of the batch.
    EXPECT_EQ(offeredAt[299], 299 + offeredAt[0]);
    EXPECT_EQ(offeredAt[599], 600u);
    EXPECT_EQ(platform.offered.size(), 600u);
    EXPECT_EQ(platform.plannedPositions.size(), 600u);
    EXPECT_EQ(platform.plannedPositions.back(), "599.0");
}

// The loop runs the plan's commands only for the very line it reads: an archive whose line is not the one
// planned runs as read, its commands asked for by their lines and never by a place in the plan.
TEST(BatchPlan, ALineReadThatIsNotThePlannedOneRunsAsReadOutsideThePlan) {
    // The plan is made from state.archiveLines, but the loop reads the list file. Changing one
    // entry in memory makes the two disagree for the second archive alone.
    ScriptedPlatform platform;
    cannedListing(platform, {listingLine("FIRST", "ZIP", "1", " 3-17-87", " 1:05p"),
                             listingLine("SECOND", "ZIP", "1", "12-05-91", "12:30a"),
                             listingLine("THIRD", "ZIP", "1", " 6-30-05", " 2:00p")});
    RunState state;
    discoverArchives(platform, state);
    ASSERT_EQ(state.archiveLines.size(), 3u);
    state.eraseChoice = 2;
    state.eraseMember = "README";
    // The plan is made from another second line than the list file holds.
    state.archiveLines[1] = listingLine("OTHER", "ZIP", "1", " 1-02-03", " 9:00a");

    runBatch(platform, state);

    EXPECT_EQ(platform.offered, (std::vector<std::vector<Text>>{{"03-17-87 13:05", "pkzip -d FIRST    README"},
                                                                {"01-02-03 09:00", "pkzip -d OTHER    README"},
                                                                {"06-30-05 14:00", "pkzip -d THIRD    README"}}));
    EXPECT_EQ(platform.commands, (std::vector<Text>{dirCommand, "pkzip -d FIRST    README", "pkzip -d SECOND   README",
                                                    "pkzip -d THIRD    README"}));
    // There is no "1.0": SECOND ran by its command line, and the third archive still has its own
    // place, 2, so one mismatch doesn't shift the places after it.
    EXPECT_EQ(platform.plannedPositions, (std::vector<std::string>{"0.0", "2.0"}));
    // The clock of the line read.
    EXPECT_EQ(platform.clockSettings()[2], "time 00:30:00");
    // Each archive sets the time and then the date, so entries 2 and 3 are the second archive's:
    // 00:30 from SECOND, not the 09:00 planned for OTHER.
    EXPECT_EQ(platform.clockSettings()[3], "date 12-05-1991");
}

// February 30 turns into a date text without complaint and is refused only by the clock, after
// 14:00 has been set. GOOD is finished by then, LATER is not reached, and the error number 5
// becomes the exit status.
TEST(BatchClock, ARefusedDateStopsTheRunAtThatArchiveBeforeAnyCommand) {
    ScriptedPlatform platform;
    cannedListing(platform, {listingLine("GOOD", "ZIP", "1", " 3-17-87", " 1:05p"),
                             listingLine("BAD", "ZIP", "1", " 2-30-05", " 2:00p"),
                             listingLine("LATER", "ZIP", "1", " 3-17-87", " 1:05p")});
    platform.keys = {"a", "n", "n", "y"};
    platform.typedLines = {{"C:\\C.CMT"}};

    EXPECT_EQ(runKestra(platform), 5);

    EXPECT_EQ(platform.commands, (std::vector<Text>{dirCommand, "pkzip -z GOOD     <C:\\C.CMT"}));
    // The time of the refused archive stays on the clock; it is not set back,
    // and the refused date never reaches the clock.
    EXPECT_EQ(platform.clockSettings(),
              (std::vector<std::string>{"time 13:05:00", "date 03-17-1987", "time 14:00:00"}));
    EXPECT_TRUE(platform.exists("zipzxqr.fil"));
    EXPECT_TRUE(platform.screen.text().find("Illegal function call in module KESTRA   at address ") !=
                std::string::npos);
}

// Between discovery and the batch anyone who may write to the folder may
// put another list file in its place, or change it: the batch reads only
// the file discovery wrote, and no line of another reaches a command.
TEST(BatchList, AListFileChangedAfterDiscoveryStopsTheBatchBeforeAnyCommand) {
    // Both names are ones that discovery refuses, so they could get into a command only if the
    // batch took its lines from the changed file without noticing.
    const std::string hostile = listingLine("T>OUT.TX", "ZIP", "1", " 3-17-87", " 1:05p") + "\r\n" +
                                listingLine("../elsew", "ZIP", "1", " 3-17-87", " 1:05p") + "\r\n";
    struct Case {
        const char* name;
        std::function<void(ScriptedPlatform&)> meanwhile;
    } cases[] = {
        {"ReplacedByRename",
         [&](ScriptedPlatform& p) {
             p.writeFile("planted", hostile);
             // After the rename the name leads to a different file, whereas the second case writes
             // to the list file's own name. The batch has to notice both.
             std::filesystem::rename(p.pathOf("planted"), p.pathOf("zipzxqr.fil"));
         }},
        {"RewrittenInPlace", [&](ScriptedPlatform& p) { p.writeFile("zipzxqr.fil", hostile); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform platform;
        cannedListing(platform, {listingLine("BACKUP", "ZIP", "1", " 3-17-87", " 1:05p")});
        RunState state;
        discoverArchives(platform, state);
        ASSERT_EQ(state.archiveCount, 1);
        state.eraseChoice = 2;
        state.eraseMember = "README";
        c.meanwhile(platform);
        // Stays 0 if runBatch doesn't throw, so a batch that simply carries on fails the
        // comparison with 75.
        int failure = 0;
        try {
            runBatch(platform, state);
        } catch (const Failure& f) {
            failure = f.errorNumber();
        }
        EXPECT_EQ(failure, 75);
        EXPECT_EQ(platform.commands, std::vector<Text>{dirCommand});
        EXPECT_TRUE(platform.clockSettings().empty());
    }
}

// "pkzip -d " is 9 characters, the padded name 8 and the blank after it 1, which makes 18. A
// member name of 106 gives 124 and runs; 107 gives 125 and ends the run with status 5.
TEST(ArchiverCommands, CommandLinesUpTo124CharactersRun) {
    struct Case {
        std::size_t memberLength;
        int exitCode;
    } cases[] = {{106, 0}, {107, 5}};
    for (const auto& c : cases) {
        ScriptedPlatform platform;
        cannedListing(platform, {listingLine("BACKUP", "ZIP", "1", " 3-17-87", " 1:05p")});
        const std::string member(c.memberLength, 'M');
        platform.keys = {"a", "Y", "n", "n"};
        platform.typedLines = {{member}};

        EXPECT_EQ(runKestra(platform), c.exitCode);

        const bool ran = c.exitCode == 0;
        EXPECT_EQ(platform.commands.size(), ran ? 2u : 1u);
        // The note line is on the screen either way, the member name on the
        // row after "Erasing " since it does not fit the rest of that row.
        const std::string screen = ran ? platform.screenAtCommand[1] : platform.screen.text();
        EXPECT_EQ(screen.substr(0, 8 + 80), "Erasing\n" + member.substr(0, 80));
        // Time and date are set before the command and set again after a finished batch, which
        // makes four. The refused command line leaves just the first two.
        EXPECT_EQ(platform.clockSettings().size(), ran ? 4u : 2u);
    }
}

// A yes is enough to run the command even when the typed answer is empty: the line then ends after
// the blank, or after the < of the comment command. ARCHIVES fills all eight columns, while B is
// padded with seven blanks.
TEST(ArchiverCommands, NameColumnAndEmptyAnswersAreUsedAsTheyStand) {
    ScriptedPlatform platform;
    cannedListing(platform, {listingLine("ARCHIVES", "ZIP", "1", " 3-17-87", " 1:05p"),
                             listingLine("B", "ZIP", "1", " 3-17-87", " 1:05p")});
    platform.keys = {"a", "y", "Y", "Y"};
    platform.typedLines = {{""}, {""}, {""}};

    EXPECT_EQ(runKestra(platform), 0);

    EXPECT_EQ(platform.commands,
              (std::vector<Text>{dirCommand, "pkzip -d ARCHIVES ", "pkzip -a ARCHIVES ", "pkzip -z ARCHIVES <",
                                 "pkzip -d B        ", "pkzip -a B        ", "pkzip -z B        <"}));
    // Entry 6 is the last command, the comment of B. Only B's three notes are on the screen, so
    // those of ARCHIVES were gone by then.
    EXPECT_EQ(platform.screenAtCommand[6], "Erasing\nadding\nUpdating Comment");
}
