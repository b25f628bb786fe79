// When the run asks the host to keep the old archives and to settle what it kept: before any command of a
// folder's batch, naming every listed archive; after its last command, or once a stop has let every command
// end; never in a dry run.

#include <gtest/gtest.h>

#include "run/phases.h"
#include "run/run_driver.h"
#include "tests/run/run_fixtures.h"

using namespace kestra;
using namespace kestra::testing;

namespace {

const std::vector<std::string> threeArchives = {listingLine("ONE", "ZIP", "1", " 3-17-87", " 1:05p"),
                                                listingLine("TWO", "ZIP", "2", "12-05-91", "10:15a"),
                                                listingLine("THREE", "ZIP", "3", " 1-02-03", "12:30a")};

} // namespace

TEST(KeptArchives, TheTypedAnswersBatchKeepsEveryArchiveBeforeItsFirstCommandAndSettlesAfterItsLast) {
    ScriptedPlatform platform;
    cannedListing(platform, withHeader(threeArchives));
    platform.keys = {"a", "Y", "N", "Y"};
    platform.typedLines = {{"README"}, {"C.CMT"}};

    EXPECT_EQ(runKestra(platform), 0);

    // The listing ran before the keep, and nothing was offered that the host might start ahead; the two edits
    // of each of the three archives after it.
    ASSERT_EQ(platform.commands.size(), 7u);
    EXPECT_EQ(platform.keptArchives,
              (std::vector<std::string>{"keep 1, 0 offered: ONE.ZIP TWO.ZIP THREE.ZIP", "settle 7"}));
}

TEST(KeptArchives, EachFolderOfAnUnattendedRunKeepsAndSettlesItsOwnAndADryRunNothing) {
    for (bool dryRun : {false, true}) {
        SCOPED_TRACE(dryRun ? "dry run" : "run");
        ScriptedPlatform platform;
        platform.folderListings["."] = listingOf({threeArchives[0]});
        platform.folderListings["sub"] = listingOf({threeArchives[1], threeArchives[2]});
        Answers answers;
        answers.eraseMember = "README";
        answers.dryRun = dryRun;
        answers.folders = {".", "sub"};
        answers.nameFolders = true;

        EXPECT_EQ(runUnattended(platform, answers), 0);

        if (dryRun)
            EXPECT_TRUE(platform.keptArchives.empty());
        else
            // The second folder is prepared while the first runs: its old files are kept before its own
            // archives are offered, and each folder settles its own at the end of its batch.
            EXPECT_EQ(platform.keptArchives,
                      (std::vector<std::string>{"keep 1, 0 offered: ONE.ZIP", "keep 2, 1 offered: TWO.ZIP THREE.ZIP",
                                                "settle 3", "settle 5"}));
    }
}

TEST(KeptArchives, AStoppedBatchSettlesOnceEveryCommandHasEnded) {
    ScriptedPlatform platform;
    cannedListing(platform, withHeader(threeArchives));
    platform.keys = {"a", "Y", "N", "N"};
    platform.typedLines = {{"README"}};
    platform.commandInterrupts["pkzip -d TWO      README"] = 0;
    platform.ranAhead = {{0}};

    EXPECT_EQ(runKestra(platform), 130);

    // Settled after the host said what ran ahead, and only once.
    EXPECT_EQ(platform.keptArchives,
              (std::vector<std::string>{"keep 1, 0 offered: ONE.ZIP TWO.ZIP THREE.ZIP", "settle 3"}));
    const auto endedAhead = std::find(platform.events.begin(), platform.events.end(), "ended ahead from 2");
    EXPECT_NE(endedAhead, platform.events.end());
}
