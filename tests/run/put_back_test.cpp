// The put-back through the scripted platform: the kept archives read, each checked and put back or left in
// turn, the manifest settled after the last, the lines and counts of a batch; and a stop between two
// archives, which settles what was done and says where it stopped.

#include <gtest/gtest.h>

#include "run/phases.h"
#include "run/run_driver.h"
#include "tests/run/run_fixtures.h"

using namespace kestra;
using namespace kestra::testing;

namespace {

// An archive's place here is the number in the events and the key of the scripted checks. The
// second and third share a folder, so messages about either name '/k/2'.
const std::vector<KeptArchive> threeKept = {{"A.ZIP", "/k/1"}, {"sub/B.ZIP", "/k/2"}, {"sub/C.ZIP", "/k/2"}};

// The events of the put-back, the clock's and the screen's left out.
std::vector<std::string> putBackEvents(const ScriptedPlatform& platform) {
    std::vector<std::string> events;
    // Only the clearing of the screen is dropped. Any other event stays in order, so an unexpected
    // one makes the comparison fail.
    for (const std::string& event : platform.events)
        if (event != "clear") events.push_back(event);
    return events;
}

// Lines as the 80 columns of the screen hold them, a long one on several rows.
std::string onScreen(const std::string& lines) {
    std::string rows;
    std::size_t column = 0;
    for (char c : lines) {
        // The row is broken when an 81st character arrives, not when the 80th is written, so a
        // line of exactly 80 characters leaves no empty row behind it. A row broken just after a
        // blank loses that blank, as it does on the screen.
        if (c != '\n' && column == 80) {
            // The screen's rows end without their trailing blanks.
            rows.erase(rows.find_last_not_of(' ') + 1);
            rows += '\n';
            column = 0;
        }
        rows += c;
        column = c == '\n' ? 0 : column + 1;
    }
    return rows;
}

} // namespace

TEST(PutBack, EachArchiveIsCheckedThenPutBackOrLeftInOrderAndTheManifestSettledAfterTheLast) {
    struct Case {
        const char* what;
        bool dryRun;
        // Keyed by the archive's place; a place without an entry is found as the batch left it and
        // can be put back.
        std::map<std::size_t, KeptArchiveCheck> checks;
        // The reason with which putting back the archive at that place fails. The attempt is still
        // an event, so "put back 2" is expected in the case where the third archive is refused.
        std::map<std::size_t, std::string> refusals;
        std::string settleRefusal;
        std::vector<std::string> events;
        std::string screen;
        int status;
    };
    // An archive is checked just before it is handled, not all of them in advance, and the
    // manifest is settled once, after the last. A dry run has the same checks and the same
    // settling but neither "put back" nor "let go", even for an archive whose old file is still in
    // place.
    const std::vector<std::string> allPutBack = {"read kept archives", "check 0", "put back 0", "check 1",
                                                 "put back 1",         "check 2", "put back 2", "settle put-back"};
    const std::vector<Case> cases = {
        {"every archive as the batch left it",
         false,
         {},
         {},
         "",
         allPutBack,
         "A.ZIP: put back\nsub/B.ZIP: put back\nsub/C.ZIP: put back\n3 archives put back, 0 with nothing to do, "
         "0 failed",
         0},
        {"a dry run says what it would do and puts nothing back",
         true,
         {{1, {KeptArchiveFound::oldFile, ""}}},
         {},
         "",
         {"read kept archives", "check 0", "check 1", "check 2", "settle put-back"},
         "A.ZIP: would be put back\nsub/C.ZIP: would be put back\n2 archives would be put back, 1 with nothing "
         "to do, 0 failed",
         0},
        {"one the batch never replaced: its old file let go, nothing to do",
         false,
         {{0, {KeptArchiveFound::oldFile, ""}}},
         {},
         "",
         {"read kept archives", "check 0", "let go 0", "check 1", "put back 1", "check 2", "put back 2",
          "settle put-back"},
         "sub/B.ZIP: put back\nsub/C.ZIP: put back\n2 archives put back, 1 with nothing to do, 0 failed",
         0},
        {"one replaced since, one another program holds: left and named, the others put back",
         false,
         {{0, {KeptArchiveFound::replacedSince, ""}}},
         {{2, "another program holds it"}},
         "",
         {"read kept archives", "check 0", "check 1", "put back 1", "check 2", "put back 2", "settle put-back"},
         "A.ZIP: left as it is, replaced since the batch\nsub/B.ZIP: put back\nsub/C.ZIP: left as it is, "
         "another program holds it\n1 archive put back, 0 with nothing to do, 2 failed:\nA.ZIP: replaced since "
         "the batch; its old file stays in '/k/1'\nsub/C.ZIP: another program holds it; its old file stays in "
         "'/k/2'",
         1},
        {"a manifest that can't be written: said, and status 1",
         false,
         {},
         {},
         "--put-back '/k': can't write the manifest: No space left on device",
         allPutBack,
         "A.ZIP: put back\nsub/B.ZIP: put back\nsub/C.ZIP: put back\n3 archives put back, 0 with nothing to do, "
         "0 failed",
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPlatform platform;
        platform.keptToPutBack = threeKept;
        platform.keptChecks = c.checks;
        platform.putBackRefusals = c.refusals;
        platform.settleRefusal = c.settleRefusal;

        // The status is 1 as soon as one archive fails or the manifest can't be settled, and 0
        // otherwise. Having nothing to do is no failure.
        EXPECT_EQ(runPutBack(platform, "/k", c.dryRun), c.status);

        EXPECT_EQ(putBackEvents(platform), c.events);
        EXPECT_EQ(platform.screen.text(), onScreen(c.screen));
        // A refusal to settle is told to the user apart from the screen, whose lines and counts
        // stay those of a full success.
        EXPECT_EQ(platform.toldUser, c.settleRefusal.empty() ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"kestra: " + c.settleRefusal});
        EXPECT_TRUE(platform.ended);
    }
}

TEST(PutBack, EveryFindingThatLeavesAnArchiveIsNamedWithItsReason) {
    // The text in a check is the system's reason and follows a colon in the two findings that
    // carry one. KeptArchiveFound::oldFile is absent because it counts as nothing to do, not as a
    // failure. A new finding that leaves an archive in place needs a row here.
    const std::pair<KeptArchiveCheck, std::string> findings[] = {
        {{KeptArchiveFound::folderUnopened, "Permission denied"}, "its folder can't be opened: Permission denied"},
        {{KeptArchiveFound::folderReplaced, ""}, "its folder is another folder since the batch"},
        {{KeptArchiveFound::folderHeld, ""}, "another run is working in its folder"},
        {{KeptArchiveFound::keptFolderGone, ""}, "its old file is gone from '/k'"},
        {{KeptArchiveFound::oldFileGone, ""}, "its old file in '/k' is gone or changed since the batch"},
        {{KeptArchiveFound::notNoted, ""}, "the batch stopped before it noted its new archive"},
        {{KeptArchiveFound::removedDuringBatch, ""}, "it was removed during the batch"},
        {{KeptArchiveFound::unexamined, "Input/output error"}, "can't be examined: Input/output error"},
        {{KeptArchiveFound::removedSince, ""}, "removed since the batch"},
        {{KeptArchiveFound::replacedSince, ""}, "replaced since the batch"},
        {{KeptArchiveFound::changedSince, ""}, "changed since the batch"},
    };
    for (bool dryRun : {false, true}) {
        for (const auto& [check, reason] : findings) {
            SCOPED_TRACE(reason + (dryRun ? ", dry run" : ""));
            ScriptedPlatform platform;
            platform.keptToPutBack = {{"A.ZIP", "/k/1"}};
            platform.keptChecks[0] = check;

            // A dry run fails as well, so its status already tells that an archive would be left.
            EXPECT_EQ(runPutBack(platform, "/k", dryRun), 1);

            // Left as it is: never put back, its old file kept.
            EXPECT_EQ(putBackEvents(platform),
                      (std::vector<std::string>{"read kept archives", "check 0", "settle put-back"}));
            // The reason appears twice: at once on the archive's own line, and again after the
            // counts together with the folder of its old file. The count reads "0 archives" but "1
            // archive".
            EXPECT_EQ(platform.screen.text(),
                      onScreen("A.ZIP: left as it is, " + reason + "\n0 archives " + (dryRun ? "would be " : "") +
                               "put back, 0 with nothing to do, 1 failed:\nA.ZIP: " + reason +
                               "; its old file stays in '/k/1'"));
        }
    }
}

TEST(PutBack, AStopBetweenTwoArchivesSettlesWhatWasDoneAndSaysWhereItStopped) {
    struct Case {
        const char* what;
        // Places where the stop is noticed before the archive is checked, so no "check" event
        // exists for it.
        std::set<std::size_t> before;
        // Places where the stop comes during the check: "check 1" is recorded, but no "put back 1"
        // follows it.
        std::set<std::size_t> whileLocking;
        std::map<std::size_t, KeptArchiveCheck> checks;
        Text cause;
        // 128 plus the signal's number: 130 for Ctrl-C (2), 143 for SIGTERM (15) and 129 for
        // SIGHUP (1).
        int exitStatus;
        std::vector<std::string> events;
        std::string screen;
    };
    const std::vector<Case> cases = {
        {"Ctrl-C before the first",
         {0},
         {},
         {},
         "Ctrl-C",
         130,
         {"read kept archives", "settle put-back"},
         "Stopped by Ctrl-C at archive 1 of 3: nothing more was put back.\n0 archives put back, 0 with nothing "
         "to do, 0 failed"},
        {"Ctrl-C before the second",
         {1},
         {},
         {},
         "Ctrl-C",
         130,
         {"read kept archives", "check 0", "put back 0", "settle put-back"},
         "A.ZIP: put back\nStopped by Ctrl-C at archive 2 of 3: nothing more was put back.\n1 archive put back, "
         "0 with nothing to do, 0 failed"},
        {"SIGTERM while the second's lock is awaited",
         {},
         {1},
         {},
         "SIGTERM",
         143,
         {"read kept archives", "check 0", "put back 0", "check 1", "settle put-back"},
         "A.ZIP: put back\nStopped by SIGTERM at archive 2 of 3: nothing more was put back.\n1 archive put back, "
         "0 with nothing to do, 0 failed"},
        {"SIGHUP before the last, after one left",
         {2},
         {},
         {{0, {KeptArchiveFound::changedSince, ""}}},
         "SIGHUP",
         129,
         {"read kept archives", "check 0", "check 1", "put back 1", "settle put-back"},
         "A.ZIP: left as it is, changed since the batch\nsub/B.ZIP: put back\nStopped by SIGHUP at archive 3 of "
         "3: nothing more was put back.\n1 archive put back, 0 with nothing to do, 1 failed:\nA.ZIP: changed "
         "since the batch; its old file stays in '/k/1'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPlatform platform;
        platform.keptToPutBack = threeKept;
        platform.keptChecks = c.checks;
        platform.interruptedBeforeKept = c.before;
        platform.interruptedPuttingBack = c.whileLocking;
        platform.interruptCause = c.cause;
        platform.interruptExitStatus = c.exitStatus;

        // The stop's status takes precedence over the 1 for a failed archive, as the SIGHUP case
        // shows with one archive left.
        EXPECT_EQ(runPutBack(platform, "/k", false), c.exitStatus);

        // The manifest is settled after a stop too, even when no archive was reached.
        EXPECT_EQ(putBackEvents(platform), c.events);
        // The message counts archives from 1, so place 1 reads "archive 2 of 3". Archives that
        // weren't finished are in none of the counts: a stop at the second gives 1, 0 and 0 out of
        // 3.
        EXPECT_EQ(platform.screen.text(), onScreen(c.screen));
        EXPECT_TRUE(platform.ended);
    }
}
