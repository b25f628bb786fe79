// The programs as they are installed: kestra in a bin folder, its companions
// in a folder of their own, where kestra finds them from its own folder.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

using namespace kestra::e2e;

namespace {

// The three programs copied into an installed tree under root: kestra in
// usr/bin, kestra-shell and pkzip where the install puts them from there.
fs::path installInto(const fs::path& root) {
    const fs::path bin = root / "usr" / "bin";
    const fs::path companions = bin / KESTRA_COMPANIONS_FROM_BINARY;
    fs::create_directories(bin);
    fs::create_directories(companions);
    fs::copy_file(binDir / "kestra", bin / "kestra");
    for (const char* companion : {"kestra-shell", "pkzip"}) fs::copy_file(binDir / companion, companions / companion);
    return bin / "kestra";
}

class Installed : public EndToEndTest {};

} // namespace

TEST_F(Installed, KestraRunsItsCompanionsFromTheirOwnFolderOffPath) {
    TempFolder root;
    const fs::path kestra = installInto(root.path());
    const fs::path archives = root / "archives";
    fs::create_directory(archives);
    makeZip(archives / "ONE.ZIP", {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}}, "", localTime(1990, 5, 5, 17, 45));
    makeZip(archives / "TWO.ZIP", {{"README", "r\r\n"}, {"sub/README", "s\r\n"}}, "", localTime(1991, 6, 6, 8, 30));

    RunOptions options;
    options.folder = archives;
    options.input = "xYREADME\nnn";
    // Nothing of the build tree along PATH: the companions are found from
    // kestra's own folder or not at all.
    options.environment = {"PATH=/usr/bin:/bin"};
    RunResult run = runTool({kestra.string()}, options);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(memberNames(archives / "ONE.ZIP"), "KEEP.TXT\n");
    EXPECT_EQ(memberNames(archives / "TWO.ZIP"), "sub/README\n");
    EXPECT_EQ(unzipTestProblems(archives / "ONE.ZIP"), "");
    // Its own date, to the minute: the DOS clock set to it runs on meanwhile.
    EXPECT_EQ(modified(archives / "TWO.ZIP") / 60, localTime(1991, 6, 6, 8, 30) / 60);
    EXPECT_EQ(outcomeOf(run.out).changed, 2) << run.out;
}

TEST(Programs, EachPrintsItsNameAndTheProjectVersion) {
    for (const char* program : {"kestra", "kestra-shell", "pkzip"}) {
        RunResult version = runTool({(binDir / program).string(), "--version"});
        EXPECT_EQ(version.exitCode, 0) << program;
        EXPECT_EQ(version.out, std::string(program) + " " KESTRA_PROJECT_VERSION "\n");
    }
}
