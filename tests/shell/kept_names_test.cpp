/*
 * Checks that a short name shown by a listing goes on meaning the same file after the folder
 * changes. Each step starts the built interpreter afresh, so what a listing assigned has to
 * outlast the process that wrote it. Both tests list a folder holding a "B" file, then add an "A"
 * file that would sort ahead of it and take over its number. The first follows the short name
 * through input redirection, the second through the archiver.
 */
#include <gtest/gtest.h>

#include "tests/shell/shell_test_support.h"
#include "tests/support/child_process.h"

namespace kestra {
namespace {

// The interpreter run in folder as the tool runs it, with the archiver in
// the interpreter's own folder.
testing::RunResult run(const std::string& folder, const std::string& commandLine) {
    testing::RunOptions options;
    options.folder = folder;
    // Nothing of the tester's own environment reaches the child. The current folder is not on this
    // PATH, so cat comes from the system folders.
    options.clearEnvironment = true;
    options.environment = {"PATH=/usr/bin:/bin", "TZ=Europe/Berlin"};
    options.timeoutMilliseconds = 20000;
    return testing::runProgram({std::string(KESTRA_BIN_DIR) + "/kestra-shell", "/C", commandLine}, options);
}

TEST(KeptNames, ARedirectionReadsTheFileTheListingShowed) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "Long Comment B.txt", "listed\n");
    ASSERT_EQ(run(folder.path(), "dir > jxqrtemp.fil").exitCode, 0);
    ASSERT_NE(shell_test::readFile(folder / "jxqrtemp.fil").find("LONGCO~1 TXT"), std::string::npos);
    // Listed now, this one would take ~1.
    shell_test::writeFile(folder / "Long Comment A.txt", "added later\n");

    // The interpreter resolves the short name and opens the file itself; cat just reads its
    // standard input.
    auto listed = run(folder.path(), "cat <LONGCO~1.TXT");
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, "listed\n");
    // Two files now match this pattern, but the last listing showed no ~2, so the name is refused
    // with status 53 and not guessed at.
    auto unknown = run(folder.path(), "cat <longco~2.txt");
    EXPECT_EQ(unknown.exitCode, 53);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("changed since its listing"), std::string::npos) << unknown.err;

    // A new listing numbers the names again: A sorts first and takes ~1, and B moves to ~2.
    ASSERT_EQ(run(folder.path(), "dir > jxqrtemp.fil").exitCode, 0);
    EXPECT_EQ(run(folder.path(), "cat <LONGCO~1.TXT").out, "added later\n");
    EXPECT_EQ(run(folder.path(), "cat <LONGCO~2.TXT").out, "listed\n");
}

TEST(KeptNames, TheArchiverEditsTheListedArchiveOrLeavesAllAsTheyAre) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "notes.txt", "notes\r\n");
    shell_test::writeFile(folder / "comment.txt", "New comment\r\n");
    auto made = run(folder.path(), "pkzip -a \"Long Archive B.zip\" notes.txt");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(run(folder.path(), "dir > jxqrtemp.fil").exitCode, 0);
    std::string original = shell_test::readFile(folder / "Long Archive B.zip");
    // A is a byte-for-byte copy of B, so an edit that went to the wrong archive would succeed and
    // show up only in the comparisons below.
    shell_test::writeFile(folder / "Long Archive A.zip", original);

    auto edited = run(folder.path(), "pkzip -z LONGAR~1 <comment.txt");
    EXPECT_EQ(edited.exitCode, 0) << edited.err;
    std::string commented = shell_test::readFile(folder / "Long Archive B.zip");
    EXPECT_NE(commented, original);
    EXPECT_NE(commented.find("New comment"), std::string::npos);
    EXPECT_EQ(shell_test::readFile(folder / "Long Archive A.zip"), original);

    // Each edit replaces the archive under its own name; the listing holds.
    auto again = run(folder.path(), "pkzip -d LONGAR~1 NOTES.TXT");
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(shell_test::readFile(folder / "Long Archive A.zip"), original);

    // Read again because the two edits above have changed B since the first copy was taken.
    std::string before = shell_test::readFile(folder / "Long Archive B.zip");
    auto refused = run(folder.path(), "pkzip -z LONGAR~2 <comment.txt");
    EXPECT_EQ(refused.exitCode, 3);
    EXPECT_NE(refused.err.find("changed since its listing"), std::string::npos) << refused.err;
    EXPECT_EQ(shell_test::readFile(folder / "Long Archive A.zip"), original);
    EXPECT_EQ(shell_test::readFile(folder / "Long Archive B.zip"), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "LONGAR~2.ZIP"));
    // Adding normally creates a missing archive, as the first step of this test did. A short name
    // the listing never gave must be refused here too, or a new archive would appear under that
    // literal name.
    auto add = run(folder.path(), "pkzip -a LONGAR~2 notes.txt");
    EXPECT_EQ(add.exitCode, 3) << add.err;
    EXPECT_FALSE(std::filesystem::exists(folder / "LONGAR~2.ZIP"));
}

} // namespace
} // namespace kestra
