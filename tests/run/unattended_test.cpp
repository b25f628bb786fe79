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

std::string listingOf(const std::vector<std::string>& entries) {
    std::string bytes;
    for (const auto& line : withHeader(entries)) bytes += line + "\r\n";
    return bytes;
}

const std::string backupLine = listingLine("BACKUP", "ZIP", "12345", " 3-17-87", " 1:05p");
const std::string gamesLine = listingLine("GAMES", "ZIP", "999", "11-02-94", "10:30a");

Answers eraseAndComment() {
    Answers answers;
    answers.eraseMember = "README*";
    answers.commentPath = "/tmp/KESTRA.CMT";
    answers.folders = {".", "sub"};
    answers.nameFolders = true;
    return answers;
}

// What the run printed, the screens it cleared included (the log platform clears nothing).
std::string printed(const ScriptedPlatform& platform) {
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
    platform.listedNames["sub/GAMES.ZIP"] = "sub/Games 1994.zip";
    platform.commandErrors["pkzip -d GAMES    README*"] = 1;
    platform.commandErrors["pkzip -z GAMES    </tmp/KESTRA.CMT"] = 3;

    EXPECT_EQ(runUnattended(platform, eraseAndComment()), 1);

    EXPECT_EQ(platform.commands, (std::vector<Text>{
                                     "dir > jxqrtemp.fil",
                                     "pkzip -d BACKUP   README*",
                                     "pkzip -z BACKUP   </tmp/KESTRA.CMT",
                                     "dir > jxqrtemp.fil",
                                     "pkzip -d GAMES    README*",
                                     "pkzip -z GAMES    </tmp/KESTRA.CMT",
                                 }));
    // Each folder's clock is set for its archives and set back after them.
    EXPECT_EQ(platform.clockSettings(),
              (std::vector<std::string>{"time 13:05:00", "date 03-17-1987", "date 12-22-2026", "time 14:57:03",
                                        "time 10:30:00", "date 11-02-1994", "date 12-22-2026", "time 14:57:03"}));
    EXPECT_EQ(std::count(platform.events.begin(), platform.events.end(), "enter ."), 1);
    EXPECT_EQ(std::count(platform.events.begin(), platform.events.end(), "enter sub"), 1);
    EXPECT_FALSE(platform.exists("jxqrtemp.fil"));
    EXPECT_FALSE(platform.exists("zipzxqr.fil"));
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

TEST(Unattended, ADryRunRunsTheArchiversDryRunsAndKeepsEachFoldersTimes) {
    ScriptedPlatform platform;
    platform.folderListings["."] = listingOf({backupLine});
    Answers answers;
    answers.addPath = "\"/tmp/my notes.txt\"";
    answers.commentOnInput = true;
    answers.commentPath = "";
    answers.dryRun = true;
    answers.folders = {"."};

    EXPECT_EQ(runUnattended(platform, answers), 0);

    EXPECT_EQ(platform.commands, (std::vector<Text>{"dir > jxqrtemp.fil", "pkzip -n -a BACKUP   \"/tmp/my notes.txt\"",
                                                    "pkzip -n -z BACKUP  "}));
    EXPECT_EQ(platform.events.front(), "enter . keeping times");
    EXPECT_EQ(printed(platform),
              "BACKUP.ZIP: would add \"/tmp/my notes.txt\"\n"
              "BACKUP.ZIP: would replace the comment\n"
              "1 archive would be changed, 0 with nothing to do, 0 failed");
}

TEST(Unattended, AFolderAnotherRunHoldsIsNamedAsFailedAndTheOthersRun) {
    ScriptedPlatform platform;
    platform.heldFolders = {"."};
    platform.folderListings["sub"] = listingOf({gamesLine});

    EXPECT_EQ(runUnattended(platform, eraseAndComment()), 1);

    EXPECT_EQ(platform.commands, (std::vector<Text>{"dir > jxqrtemp.fil", "pkzip -d GAMES    README*",
                                                    "pkzip -z GAMES    </tmp/KESTRA.CMT"}));
    EXPECT_NE(printed(platform).find("1 archive changed, 0 with nothing to do, 1 failed:\n"
                                     "./: another run is working in this folder; left as it was"),
              std::string::npos)
        << printed(platform);
}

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
        std::erase(unwrapped, '\n');
        EXPECT_NE(unwrapped.find(c.stopLine), std::string::npos) << screen;
        EXPECT_NE(screen.find(" archive"), std::string::npos) << screen;
        EXPECT_EQ(std::count(platform.commands.begin(), platform.commands.end(), "pkzip -d GAMES    README*"), 0);
        EXPECT_FALSE(platform.exists("zipzxqr.fil"));
        // The clock is back as the run found it.
        EXPECT_EQ(platform.clockSettings().back(), "time 14:57:03");
        EXPECT_TRUE(platform.ended);
    }
}

TEST(Unattended, ACommandLineOverTheInterpretersLimitIsRefusedForAnyListedName) {
    Answers answers;
    // "pkzip -d " and the 8 columns of the name and a blank take 18 characters.
    answers.eraseMember = Text(maxCommandLineLength - 18, 'A');
    EXPECT_EQ(answersRefusal(answers), "");
    answers.dryRun = true;
    EXPECT_NE(answersRefusal(answers).find("the command line of --erase would be 127 characters, over the "
                                           "interpreter's 124"),
              std::string::npos);
    Answers comment;
    comment.commentPath = "/" + Text(maxCommandLineLength, 'c');
    EXPECT_NE(answersRefusal(comment).find("--comment"), std::string::npos);
}
