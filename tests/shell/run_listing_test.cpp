// The interpreter and the archiver as the tool runs them, with the run's
// listing handed down: a name means the file the listing showed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include "dos/run_listing.h"
#include "tests/support/handed_listing.h"
#include "tests/shell/shell_test_support.h"
#include "tests/support/child_process.h"

namespace kestra {
namespace {

namespace fs = std::filesystem;
using testing::HandedListing;

// The interpreter run in folder as the tool runs it, with the archiver in
// the interpreter's own folder; handed, when given, the listing variable.
testing::RunResult run(const std::string& folder, const std::string& commandLine, const std::string& handed = "") {
    testing::RunOptions options;
    options.folder = folder;
    options.clearEnvironment = true;
    options.environment = {"PATH=/usr/bin:/bin", "TZ=Europe/Berlin"};
    if (!handed.empty()) options.environment.push_back(handed);
    options.timeoutMilliseconds = 20000;
    return testing::runProgram({std::string(KESTRA_BIN_DIR) + "/kestra-shell", "/C", commandLine}, options);
}

TEST(HandedDownListing, ARedirectionReadsTheFileTheListingShowed) {
    shell_test::TempFolder folder;
    HandedListing listing(folder.path());
    shell_test::writeFile(folder / "Long Comment B.txt", "listed\n");
    ASSERT_EQ(run(folder.path(), "dir > jxqrtemp.fil", listing.variable()).exitCode, 0);
    ASSERT_NE(shell_test::readFile(folder / "jxqrtemp.fil").find("LONGCO~1 TXT"), std::string::npos);
    // Listed now, this one would take ~1.
    shell_test::writeFile(folder / "Long Comment A.txt", "added later\n");

    auto listed = run(folder.path(), "cat <LONGCO~1.TXT", listing.variable());
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out, "listed\n");
    auto unknown = run(folder.path(), "cat <longco~2.txt", listing.variable());
    EXPECT_EQ(unknown.exitCode, 53);
    EXPECT_EQ(unknown.out, "");
    EXPECT_NE(unknown.err.find("the folder's listing showed no LONGCO~2.TXT"), std::string::npos) << unknown.err;
    // An output redirection to a listed name writes the listed file.
    ASSERT_EQ(run(folder.path(), "echo appended >>longco~1.txt", listing.variable()).exitCode, 0);
    EXPECT_EQ(shell_test::readFile(folder / "Long Comment B.txt"), "listed\nappended\n");

    // A new listing is the one the names then mean.
    ASSERT_EQ(run(folder.path(), "dir > jxqrtemp.fil", listing.variable()).exitCode, 0);
    EXPECT_EQ(run(folder.path(), "cat <LONGCO~1.TXT", listing.variable()).out, "added later\n");
    EXPECT_EQ(run(folder.path(), "cat <LONGCO~2.TXT", listing.variable()).out, "listed\nappended\n");
}

TEST(HandedDownListing, TheArchiverEditsTheListedArchiveThroughEveryOperationOrLeavesAllAsTheyAre) {
    shell_test::TempFolder folder;
    HandedListing listing(folder.path());
    shell_test::writeFile(folder / "notes.txt", "notes\r\n");
    shell_test::writeFile(folder / "comment.txt", "New comment\r\n");
    auto made = run(folder.path(), "pkzip -a \"Long Archive B.zip\" notes.txt");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    ASSERT_EQ(run(folder.path(), "dir > jxqrtemp.fil", listing.variable()).exitCode, 0);
    std::string original = shell_test::readFile(folder / "Long Archive B.zip");
    shell_test::writeFile(folder / "Long Archive A.zip", original);

    // Each edit replaces the archive under its own name; the name goes on
    // meaning it, edit after edit.
    for (const char* command : {"pkzip -z LONGAR~1 <comment.txt", "pkzip -a LONGAR~1 COMMENT.TXT",
                                "pkzip -d LONGAR~1 NOTES.TXT", "pkzip -z longar~1.zip <COMMENT.TXT"}) {
        auto edited = run(folder.path(), command, listing.variable());
        EXPECT_EQ(edited.exitCode, 0) << command << ": " << edited.err;
    }
    std::string edited = shell_test::readFile(folder / "Long Archive B.zip");
    EXPECT_NE(edited.find("New comment"), std::string::npos);
    EXPECT_NE(edited.find("comment.txt"), std::string::npos);
    EXPECT_EQ(edited.find("notes.txt"), std::string::npos);
    EXPECT_EQ(shell_test::readFile(folder / "Long Archive A.zip"), original);

    // Not listed, an alias is no file at all: nothing is made under it.
    for (const char* command : {"pkzip -z LONGAR~2 <comment.txt", "pkzip -a LONGAR~2 notes.txt"}) {
        auto refused = run(folder.path(), command, listing.variable());
        EXPECT_EQ(refused.exitCode, 3) << command;
        EXPECT_NE(refused.err.find("the folder's listing showed no LONGAR~2.ZIP"), std::string::npos) << refused.err;
    }
    // Another file put under the listed name.
    fs::rename(folder / "Long Archive A.zip", folder / "Long Archive B.zip");
    auto replaced = run(folder.path(), "pkzip -z LONGAR~1 <comment.txt", listing.variable());
    EXPECT_EQ(replaced.exitCode, 8);
    EXPECT_NE(replaced.err.find("LONGAR~1.ZIP was listed for 'Long Archive B.zip', which is another file since"),
              std::string::npos)
        << replaced.err;
    EXPECT_EQ(shell_test::readFile(folder / "Long Archive B.zip"), original);
    EXPECT_EQ(std::vector<std::string>({"Long Archive B.zip", "comment.txt", "jxqrtemp.fil", "notes.txt"}), [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }());
    // The listed file gone: changed since the listing too, and nothing is made under its name.
    fs::remove(folder / "Long Archive B.zip");
    for (const char* command : {"pkzip -z LONGAR~1 <comment.txt", "pkzip -a LONGAR~1 notes.txt"}) {
        auto gone = run(folder.path(), command, listing.variable());
        EXPECT_EQ(gone.exitCode, 8) << command;
        EXPECT_NE(gone.err.find("LONGAR~1.ZIP was listed for 'Long Archive B.zip', which is gone since"),
                  std::string::npos)
            << gone.err;
        EXPECT_FALSE(fs::exists(folder / "Long Archive B.zip")) << command;
    }
}

// What the environment names as the listing and is none: the interpreter
// writes nothing into it and lists nothing; the archiver touches nothing.
TEST(HandedDownListing, ADescriptorThatIsNoListingOfThisFolderIsRefusedAndNeverWritten) {
    shell_test::TempFolder folder, other;
    shell_test::writeFile(folder / "comment.txt", "New comment\r\n");
    auto made = run(folder.path(), "pkzip -a \"Long Archive.zip\" comment.txt");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string original = shell_test::readFile(folder / "Long Archive.zip");
    shell_test::writeFile(folder / "ONE.ZIP", original);
    shell_test::writeFile(folder / "notes.txt", std::string(200, 'n'));
    HandedListing ofAnother(other.path());
    HandedListing cut(folder.path());
    ASSERT_EQ(::ftruncate(cut.fd(), 20), 0);
    HandedListing forged(folder.path());
    ASSERT_EQ(::pwrite(forged.fd(), "FORGED!!", 8, 0), 8);
    int named = ::open((folder / "notes.txt").c_str(), O_RDWR);
    ASSERT_GE(named, 0);

    struct Case {
        std::string variable;
        std::string why;
    };
    const std::string name = runListingVariable;
    const Case cases[] = {
        {name + "=three", "that names no descriptor"},
        {name + "=", "that names no descriptor"},
        {name + "=900", "no descriptor of that number is open"},
        {name + "=" + std::to_string(named), "it is not the run's own listing file"},
        {cut.variable(), "it is cut short"},
        {forged.variable(), "it is not a well-formed listing"},
        {ofAnother.variable(), "it lists another folder than this one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        const std::string expected = "the listing handed down as " + c.variable + " can't be used: " + c.why;
        auto dir = run(folder.path(), "dir", c.variable);
        EXPECT_EQ(dir.exitCode, 75);
        EXPECT_EQ(dir.out, "");
        EXPECT_NE(dir.err.find(expected), std::string::npos) << dir.err;
        auto captured = run(folder.path(), "dir > jxqrtemp.fil", c.variable);
        EXPECT_EQ(captured.exitCode, 75);
        EXPECT_FALSE(fs::exists(folder / "jxqrtemp.fil"));
        for (const char* command : {"pkzip -z LONGAR~1 <comment.txt", "pkzip -z ONE <comment.txt",
                                    "pkzip -a ONE.ZIP comment.txt", "pkzip -d one README"}) {
            auto refused = run(folder.path(), command, c.variable);
            EXPECT_NE(refused.exitCode, 0) << command;
            EXPECT_LT(refused.exitCode, 128) << command << ": no crash";
            EXPECT_NE(refused.err.find(expected), std::string::npos) << command << ": " << refused.err;
        }
        EXPECT_EQ(shell_test::readFile(folder / "Long Archive.zip"), original);
        EXPECT_EQ(shell_test::readFile(folder / "ONE.ZIP"), original);
        EXPECT_EQ(shell_test::readFile(folder / "notes.txt"), std::string(200, 'n'));
    }
    ::close(named);
}

// Started by hand, no listing handed down: the folder is read as it is,
// and a name that two files could hold is refused.
TEST(HandedDownListing, WithoutOneANameTwoFilesCouldHoldIsRefused) {
    shell_test::TempFolder folder;
    shell_test::writeFile(folder / "comment.txt", "New comment\r\n");
    ASSERT_EQ(run(folder.path(), "pkzip -a backup.zip comment.txt").exitCode, 0);
    fs::copy_file(folder / "backup.zip", folder / "BACKUP.zip");
    const std::string original = shell_test::readFile(folder / "backup.zip");
    shell_test::writeFile(folder / "Notes.txt", "one\n");
    shell_test::writeFile(folder / "NOTES.TXT", "two\n");

    auto archive = run(folder.path(), "pkzip -z BACKUP <comment.txt");
    EXPECT_EQ(archive.exitCode, 3);
    EXPECT_NE(archive.err.find("BACKUP.ZIP could mean 'BACKUP.zip' or 'backup.zip'"), std::string::npos) << archive.err;
    auto input = run(folder.path(), "cat <notes.txt");
    EXPECT_EQ(input.exitCode, 53);
    EXPECT_EQ(input.out, "");
    auto added = run(folder.path(), "pkzip -a backup.zip Notes.Txt");
    EXPECT_EQ(added.exitCode, 3);
    EXPECT_EQ(shell_test::readFile(folder / "backup.zip"), original);
    EXPECT_EQ(shell_test::readFile(folder / "BACKUP.zip"), original);
    // A name no 8.3 form could stand for is the file it names.
    shell_test::writeFile(folder / "notes for Notes.txt", "three\n");
    EXPECT_EQ(run(folder.path(), "cat <\"notes for Notes.txt\"").out, "three\n");
}

} // namespace
} // namespace kestra
