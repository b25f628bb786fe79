// The unattended run through the scripted platform: the answers from the
// options, each folder a run of its own, the lines that tell each
// operation, and one summary for all.

#include <gtest/gtest.h>

#include "run/phases.h"
#include "run/run_driver.h"
#include "tests/run/run_fixtures.h"

using namespace kestra;
using namespace kestra::testing;

namespace {

// The date and time columns end up as clock settings: " 3-17-87" with " 1:05p" is expected below
// as date 03-17-1987 and time 13:05:00. The archiver commands take the name without the extension,
// padded to its 8 columns.
const std::string backupLine = listingLine("BACKUP", "ZIP", "12345", " 3-17-87", " 1:05p");
const std::string gamesLine = listingLine("GAMES", "ZIP", "999", "11-02-94", "10:30a");

// Asks for two operations on each archive, so one archive gives a -d command and then a -z
// command. With nameFolders set, an archive in sub is told as sub/GAMES.ZIP, while one in "."
// keeps its bare name. Tests change single fields of the result before they run it.
Answers eraseAndComment() {
    Answers answers;
    answers.eraseMember = "README*";
    answers.commentPath = "/tmp/KESTRA.CMT";
    answers.folders = {".", "sub"};
    answers.nameFolders = true;
    return answers;
}

// The work files left in any folder the run entered.
std::vector<std::string> workFilesLeft(const ScriptedPlatform& platform) {
    std::vector<std::string> left;
    // The walk is recursive, so a work file left in a subfolder counts as well as one in the
    // platform's own folder.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(platform.folder))
        if (entry.path().filename() == "jxqrtemp.fil" || entry.path().filename() == "zipzxqr.fil")
            left.push_back(entry.path().string());
    return left;
}

// What the run printed, the screens it cleared included (the log platform clears nothing).
std::string printed(const ScriptedPlatform& platform) {
    // Joins the screens saved before each clear with the one still showing, in order. Empty
    // screens are skipped, so a clear of a blank screen adds no empty line to the expected text.
    std::string text;
    for (const auto& screen : platform.screenBeforeClear)
        if (!screen.empty()) text += screen + "\n";
    return text + platform.screen.text();
}

} // namespace

TEST(Unattended, EachFolderIsARunOfItsOwnAndOneSummaryEndsThem) {
    ScriptedPlatform platform;
    platform.folderListings["."] = listingOf({backupLine});
    platform.folderListings["sub"] = listingOf({gamesLine});
    // The commands use the listed short name GAMES, but the lines for the user show this longer
    // name instead.
    platform.listedNames["sub/GAMES.ZIP"] = "sub/Games 1994.zip";
    // The key must equal the command line to the last blank: GAMES takes three blanks to fill 8
    // columns and one more before the argument. Status 1 from -d is told as no member matched and
    // does not keep -z from running; status 3 from -z makes the archive a failed one.
    platform.commandErrors["pkzip -d GAMES    README*"] = 1;
    platform.commandErrors["pkzip -z GAMES    </tmp/KESTRA.CMT"] = 3;

    // One failed archive is enough for exit status 1, although BACKUP.ZIP was changed.
    EXPECT_EQ(runUnattended(platform, eraseAndComment()), 1);

    // The next folder is listed and offered before this one's archives run.
    EXPECT_EQ(platform.commands, (std::vector<Text>{
                                     "dir > jxqrtemp.fil",
                                     "dir > jxqrtemp.fil",
                                     "pkzip -d BACKUP   README*",
                                     "pkzip -z BACKUP   </tmp/KESTRA.CMT",
                                     "pkzip -d GAMES    README*",
                                     "pkzip -z GAMES    </tmp/KESTRA.CMT",
                                 }));
    // Two archives with two operations each give four positions. The first number goes on counting
    // across the folders instead of starting again at 0 in sub.
    EXPECT_EQ(platform.plannedPositions, (std::vector<std::string>{"0.0", "0.1", "1.0", "1.1"}));
    // Each folder's clock is set for its archives and set back after them.
    EXPECT_EQ(platform.clockSettings(),
              (std::vector<std::string>{"time 13:05:00", "date 03-17-1987", "date 12-22-2026", "time 14:57:03",
                                        "time 10:30:00", "date 11-02-1994", "date 12-22-2026", "time 14:57:03"}));
    // The run goes back to a folder to work on its archives after the next one was listed, but
    // that must not enter it a second time.
    EXPECT_EQ(std::count(platform.events.begin(), platform.events.end(), "enter . keeping times"), 1);
    EXPECT_EQ(std::count(platform.events.begin(), platform.events.end(), "enter sub keeping times"), 1);
    EXPECT_EQ(workFilesLeft(platform), std::vector<std::string>{});
    // No question, no announcement: a line per operation after it, then the summary.
    EXPECT_EQ(printed(platform),
              "BACKUP.ZIP: README* erased\n"
              "BACKUP.ZIP: comment replaced\n"
              "sub/Games 1994.zip: no member matched README*\n"
              "sub/Games 1994.zip: damaged or ambiguous\n"
              "1 archive changed, 0 with nothing to do, 1 failed:\n"
              "sub/Games 1994.zip: damaged or ambiguous");
    EXPECT_TRUE(platform.ended);
}

// A platform that holds one folder at a time has each folder entered and listed as its turn comes.
TEST(Unattended, HoldingOneFolderAtATimeEachIsEnteredAtItsTurn) {
    ScriptedPlatform platform;
    platform.foldersHeld = 1;
    platform.folderListings["."] = listingOf({backupLine});
    platform.folderListings["sub"] = listingOf({gamesLine});

    EXPECT_EQ(runUnattended(platform, eraseAndComment()), 0);

    EXPECT_EQ(platform.commands, (std::vector<Text>{
                                     "dir > jxqrtemp.fil",
                                     "pkzip -d BACKUP   README*",
                                     "pkzip -z BACKUP   </tmp/KESTRA.CMT",
                                     "dir > jxqrtemp.fil",
                                     "pkzip -d GAMES    README*",
                                     "pkzip -z GAMES    </tmp/KESTRA.CMT",
                                 }));
    EXPECT_EQ(workFilesLeft(platform), std::vector<std::string>{});
}

TEST(Unattended, ADryRunRunsTheArchiversDryRunsAndKeepsEachFoldersTimes) {
    ScriptedPlatform platform;
    platform.folderListings["."] = listingOf({backupLine});
    Answers answers;
    // The quotes are part of the answer; they reach the command line and the printed line
    // unchanged, and keep the blank in the name from splitting it.
    answers.addPath = "\"/tmp/my notes.txt\"";
    // With the comment taken from input, the -z command expected below has no redirection and ends
    // right after the 8 columns of the name.
    answers.commentOnInput = true;
    answers.commentPath = "";
    answers.dryRun = true;
    answers.folders = {"."};

    EXPECT_EQ(runUnattended(platform, answers), 0);

    // A dry run still starts the archiver, with -n ahead of the operation's switch.
    EXPECT_EQ(platform.commands, (std::vector<Text>{"dir > jxqrtemp.fil", "pkzip -n -a BACKUP   \"/tmp/my notes.txt\"",
                                                    "pkzip -n -z BACKUP  "}));
    // Entering comes before any other event, the listing command included.
    EXPECT_EQ(platform.events.front(), "enter . keeping times");
    EXPECT_EQ(printed(platform),
              "BACKUP.ZIP: would add \"/tmp/my notes.txt\"\n"
              "BACKUP.ZIP: would replace the comment\n"
              "1 archive would be changed, 0 with nothing to do, 0 failed");
}

TEST(Unattended, AFolderAnotherRunHoldsIsNamedAsFailedAndTheOthersRun) {
    ScriptedPlatform platform;
    platform.refusedFolders["."] = "another run is working in this folder, held by process 4242; left as it was";
    platform.folderListings["sub"] = listingOf({gamesLine});

    EXPECT_EQ(runUnattended(platform, eraseAndComment()), 1);

    // Only one listing is run: the refused folder gets no command at all, not even dir.
    EXPECT_EQ(platform.commands, (std::vector<Text>{"dir > jxqrtemp.fil", "pkzip -d GAMES    README*",
                                                    "pkzip -z GAMES    </tmp/KESTRA.CMT"}));
    // The failure line is 79 characters long, just inside the screen's 80 columns. A longer
    // refusal would come back split by a line break, and this search would miss it.
    EXPECT_NE(printed(platform).find("1 archive changed, 0 with nothing to do, 1 failed:\n"
                                     "./: another run is working in this folder, held by process 4242; left as it was"),
              std::string::npos)
        << printed(platform);
}

// Four folders take four paths: "." is refused on entry, sub is worked on, jars lists no .ZIP, and
// the listing of bad fails. The summary counts "." and bad as the 2 failed; jars counts nowhere,
// since having no archives is not a failure. Both failures are printed in folder order as they
// happen and again below the summary.
TEST(Unattended, AFolderLeftAsItWasOrNotListedIsNamedAtOnceAndAtTheEndAndTheOthersRun) {
    ScriptedPlatform platform;
    platform.refusedFolders["."] = "can't write in this folder: Permission denied";
    platform.folderListings["sub"] = listingOf({gamesLine});
    platform.folderListings["jars"] = listingOf({listingLine("LIB", "JAR", "999", "11-02-94", "10:30a")});
    platform.folderListingErrors["bad"] = 75;
    Answers answers = eraseAndComment();
    answers.folders = {".", "sub", "jars", "bad"};

    EXPECT_EQ(runUnattended(platform, answers), 1);

    // Three listings for four folders, because the refused one is never listed. They all come
    // before the first archiver command.
    EXPECT_EQ(platform.commands,
              (std::vector<Text>{"dir > jxqrtemp.fil", "dir > jxqrtemp.fil", "dir > jxqrtemp.fil",
                                 "pkzip -d GAMES    README*", "pkzip -z GAMES    </tmp/KESTRA.CMT"}));
    EXPECT_EQ(printed(platform),
              "./: can't write in this folder: Permission denied\n"
              "sub/GAMES.ZIP: README* erased\n"
              "sub/GAMES.ZIP: comment replaced\n"
              "jars/: no .ZIP archives\n"
              "bad/: can't list this folder: the listing ended with status 75\n"
              "1 archive changed, 0 with nothing to do, 2 failed:\n"
              "./: can't write in this folder: Permission denied\n"
              "bad/: can't list this folder: the listing ended with status 75");
    // The list file of every folder listed is gone (a listing that failed leaves what it made).
    for (const std::string& left : workFilesLeft(platform)) EXPECT_FALSE(left.ends_with("zipzxqr.fil")) << left;
    EXPECT_TRUE(platform.ended);
}

TEST(Unattended, AOneFolderRunWithoutArchivesSaysSoByTheFoldersName) {
    ScriptedPlatform platform;
    platform.folderListings["jars/"] = listingOf({listingLine("LIB", "JAR", "999", "11-02-94", "10:30a")});
    Answers answers = eraseAndComment();
    // The slash already at the end must not be doubled: the line reads "jars/:", not "jars//:".
    // The folder is named here even though nameFolders is off, and the exit status stays 0.
    answers.folders = {"jars/"};
    answers.nameFolders = false;

    EXPECT_EQ(runUnattended(platform, answers), 0);

    EXPECT_EQ(printed(platform), "jars/: no .ZIP archives\n0 archives changed, 0 with nothing to do, 0 failed");
}

// The folders are entered with their times kept, and "folder changed" is the event that a real
// edit adds. It has to come between the resume of the folder it belongs to and the next resume, so
// the order of the events shows which folder the change was noted for.
TEST(Unattended, AFoldersTimesArePutBackUnlessAnArchiveInItWasChanged) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPlatform&, Answers&)> setUp;
        // The events of entering, of coming back to a folder and of a change noted, in order.
        std::vector<std::string> folderEvents;
    } cases[] = {
        {"a change in the second folder only",
         [](ScriptedPlatform& p, Answers&) {
             // Neither operation changes BACKUP.ZIP: status 1 finds no member and status 3 fails.
             // GAMES.ZIP loses its members to -d before its -z fails, and that one success is
             // enough to mark sub as changed.
             p.commandErrors["pkzip -d BACKUP   README*"] = 1;
             p.commandErrors["pkzip -z BACKUP   </tmp/KESTRA.CMT"] = 3;
             p.commandErrors["pkzip -z GAMES    </tmp/KESTRA.CMT"] = 3;
         },
         {"enter . keeping times", "enter sub keeping times", "resume 0", "resume 1", "folder changed"}},
        {"a dry run",
         [](ScriptedPlatform&, Answers& a) { a.dryRun = true; },
         {"enter . keeping times", "enter sub keeping times", "resume 0", "resume 1"}},
        {"an edit finished as Ctrl-C came",
         [](ScriptedPlatform& p, Answers&) {
             // The erase finds nothing, so the one change can only come from the -z that the
             // interrupt hits. No error is scripted for that command, so its edit counts as made
             // and "." is noted as changed. The run still resumes sub after the stop.
             p.commandErrors["pkzip -d BACKUP   README*"] = 1;
             p.commandInterrupts["pkzip -z BACKUP   </tmp/KESTRA.CMT"] = 0;
         },
         {"enter . keeping times", "enter sub keeping times", "resume 0", "folder changed", "resume 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform platform;
        platform.folderListings["."] = listingOf({backupLine});
        platform.folderListings["sub"] = listingOf({gamesLine});
        Answers answers = eraseAndComment();
        c.setUp(platform, answers);

        runUnattended(platform, answers);

        std::vector<std::string> folderEvents;
        // Commands, clock settings and file events are left out, so only the order among the
        // folder events is compared.
        for (const std::string& event : platform.events)
            if (event.starts_with("enter ") || event.starts_with("resume ") || event == "folder changed")
                folderEvents.push_back(event);
        EXPECT_EQ(folderEvents, c.folderEvents);
    }
}

// A stop is tried at two places, between folders and inside an archiver command, and for three
// causes. The exit statuses follow the usual 128 plus signal number: 130 for Ctrl-C, 143 for
// SIGTERM (15) and 129 for SIGHUP (1).
TEST(Unattended, CtrlCStopsTheRunWithTheSummaryOfWhatWasDone) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPlatform&)> interrupt;
        std::string stopLine;
        int exitStatus = 130;
    } cases[] = {
        {"between folders", [](ScriptedPlatform& p) { p.interruptedBefore = {"sub"}; },
         "Stopped by Ctrl-C between two folders: nothing more was run."},
        {"during an archiver command",
         [](ScriptedPlatform& p) {
             // The interrupt comes together with an error status for the same command, so the
             // operation is told as abandoned and its change as not made. An interrupt without the
             // error would count the edit as finished.
             p.commandInterrupts["pkzip -z BACKUP   </tmp/KESTRA.CMT"] = 0;
             p.commandErrors["pkzip -z BACKUP   </tmp/KESTRA.CMT"] = 130;
         },
         "Stopped by Ctrl-C at archive 1 of 1, BACKUP.ZIP: README* erased; its last operation abandoned, that "
         "change not made; nothing more was run."},
        // A termination or a hang-up stops it alike; the stop line names it, the status is the one it gives.
        {"a termination between folders",
         [](ScriptedPlatform& p) {
             p.interruptedBefore = {"sub"};
             p.interruptCause = "SIGTERM";
             p.interruptExitStatus = 143;
         },
         "Stopped by SIGTERM between two folders: nothing more was run.", 143},
        {"a hang-up during an archiver command",
         [](ScriptedPlatform& p) {
             p.commandInterrupts["pkzip -z BACKUP   </tmp/KESTRA.CMT"] = 0;
             p.commandErrors["pkzip -z BACKUP   </tmp/KESTRA.CMT"] = 129;
             p.interruptCause = "SIGHUP";
             p.interruptExitStatus = 129;
         },
         "Stopped by SIGHUP at archive 1 of 1, BACKUP.ZIP: README* erased; its last operation abandoned, that "
         "change not made; nothing more was run.",
         129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform platform;
        platform.folderListings["."] = listingOf({backupLine});
        platform.folderListings["sub"] = listingOf({gamesLine});
        c.interrupt(platform);

        EXPECT_EQ(runUnattended(platform, eraseAndComment()), c.exitStatus);

        const std::string screen = printed(platform);
        // The screen model wraps at 80 columns; the log platform would not.
        std::string unwrapped = screen;
        // Removing the line breaks joins the wrapped rows again, so a stop line longer than 80
        // characters can be found in one piece. The untouched screen is kept for the failure
        // message.
        std::erase(unwrapped, '\n');
        EXPECT_NE(unwrapped.find(c.stopLine), std::string::npos) << screen;
        EXPECT_NE(screen.find(" archive"), std::string::npos) << screen;
        // The -d command is the first one GAMES.ZIP would get, so its absence shows that no work
        // on sub began after the stop.
        EXPECT_EQ(std::count(platform.commands.begin(), platform.commands.end(), "pkzip -d GAMES    README*"), 0);
        EXPECT_EQ(workFilesLeft(platform), std::vector<std::string>{});
        // The clock is back as the run found it, where it was set.
        if (!platform.clockSettings().empty()) {
            // The time is the last setting when the clock is put back, after the date. A stop
            // between the folders can come before any archive has set the clock, hence the
            // condition.
            EXPECT_EQ(platform.clockSettings().back(), "time 14:57:03");
        }
        EXPECT_TRUE(platform.ended);
    }
}

// The refusal needs no listing: a name takes 8 columns whatever its length, so the longest command
// line is known from the answers alone.
TEST(Unattended, ACommandLineOverTheInterpretersLimitIsRefusedForAnyListedName) {
    Answers answers;
    // "pkzip -d " and the 8 columns of the name and a blank take 18 characters.
    answers.eraseMember = Text(maxCommandLineLength - 18, 'A');
    // 106 characters after the 18 fixed ones make exactly 124, which is still accepted.
    EXPECT_EQ(answersRefusal(answers), "");
    answers.dryRun = true;
    // The dry run puts "-n " into the same command, and 124 plus 3 is 127, over the limit.
    EXPECT_NE(answersRefusal(answers).find("the command line of --erase would be 127 characters, over the "
                                           "interpreter's 124"),
              std::string::npos);
    Answers comment;
    // This path alone is longer than a whole command line may be, so the refusal has to name
    // --comment.
    comment.commentPath = "/" + Text(maxCommandLineLength, 'c');
    EXPECT_NE(answersRefusal(comment).find("--comment"), std::string::npos);
}

// The next folders' archives may have run ahead when the run stops: each is counted in its own folder, as
// the batch counts those under way after the one it stopped at, the stop line says how many, and every
// folder entered is left without its list file.
TEST(Unattended, AStopCountsWhatTheNextFoldersRanAheadInTheirOwnFolders) {
    struct Case {
        const char* name;
        std::function<void(ScriptedPlatform&)> interrupt;
        // One inner list for each archive that ran ahead, holding the statuses of its operations
        // in order. {1, 0} gives "no member matched" and then "comment replaced"; {0, 0} gives
        // "erased" and "comment replaced".
        std::vector<std::vector<int>> ranAhead;
        // The whole screen, not just a part of it. In the first case the total is 1 although
        // BACKUP.ZIP lost members too: the archive the run stopped at is told by the stop line,
        // and only GAMES.ZIP is counted.
        std::string expected;
        // "folder changed" comes once for each operation that changed an archive, so the {0, 0}
        // case has it twice in a row. The number after "ended ahead from" is 1 when GAMES.ZIP ran
        // ahead and 0 when BACKUP.ZIP did.
        std::vector<std::string> folderEvents;
    } cases[] = {
        {"during an archiver command",
         [](ScriptedPlatform& p) {
             p.commandInterrupts["pkzip -z BACKUP   </tmp/KESTRA.CMT"] = 0;
             p.commandErrors["pkzip -z BACKUP   </tmp/KESTRA.CMT"] = 130;
         },
         {{1, 0}},
         "BACKUP.ZIP: README* erased\n"
         "Stopped by Ctrl-C at archive 1 of 1, BACKUP.ZIP: README* erased; its last operation abandoned, that change "
         "not made; 1 archive of the next folders, under way, is counted below; nothing more was run.\n"
         "sub/GAMES.ZIP: no member matched README*\n"
         "sub/GAMES.ZIP: comment replaced\n"
         "1 archive changed, 0 with nothing to do, 0 failed",
         {"enter . keeping times", "enter sub keeping times", "resume 0", "folder changed", "ended ahead from 1",
          "delete zipzxqr.fil", "resume 1", "folder changed", "flush folder", "delete zipzxqr.fil"}},
        {"between folders",
         [](ScriptedPlatform& p) { p.interruptedBefore = {"sub"}; },
         {{0, 0}},
         "Stopped by Ctrl-C between two folders: 1 archive of the next folders, under way, is counted below; "
         "nothing more was run.\n"
         "BACKUP.ZIP: README* erased\n"
         "BACKUP.ZIP: comment replaced\n"
         "1 archive changed, 0 with nothing to do, 0 failed",
         {"enter . keeping times", "ended ahead from 0", "resume 0", "folder changed", "folder changed", "flush folder",
          "delete zipzxqr.fil"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPlatform platform;
        platform.folderListings["."] = listingOf({backupLine});
        platform.folderListings["sub"] = listingOf({gamesLine});
        // Has to be set before the run starts, as do the interrupts.
        platform.ranAhead = c.ranAhead;
        c.interrupt(platform);

        EXPECT_EQ(runUnattended(platform, eraseAndComment()), 130);

        // The screen model wraps at 80 columns; the log platform would not.
        std::string screen = printed(platform);
        std::string expected = c.expected;
        // Both sides lose their line breaks, the real ones between lines as well as the wraps, so
        // the comparison checks the text and its order but not where lines end.
        std::erase(screen, '\n');
        std::erase(expected, '\n');
        EXPECT_EQ(screen, expected) << printed(platform);
        // Keeps more than the folder test above does: the end of the work run ahead, the flush and
        // the removal of the list file are part of the order that a stop must keep.
        std::vector<std::string> folderEvents;
        for (const std::string& event : platform.events)
            if (event.starts_with("enter ") || event.starts_with("resume ") || event == "folder changed" ||
                event.starts_with("ended ahead") || event == "flush folder" || event == "delete zipzxqr.fil")
                folderEvents.push_back(event);
        EXPECT_EQ(folderEvents, c.folderEvents);
        EXPECT_EQ(workFilesLeft(platform), std::vector<std::string>{});
        EXPECT_TRUE(platform.ended);
    }
}
