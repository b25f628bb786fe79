// The tool run by a script: the answers as options, a dry run that leaves
// the tree as it was, -r over a tree, refusals before anything is touched,
// and output for a log.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "tests/e2e/e2e_support.h"

using namespace kestra::e2e;

namespace {

// Every entry below root, links not followed: its path, its kind, its bytes or its link target, and its
// modification time to the nanosecond.
std::string treeState(const fs::path& root) {
    std::vector<std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        lstat(it->path().c_str(), &info);
        std::string entry = fs::relative(it->path(), root).string() + " " + std::to_string(info.st_mode) + " " +
                            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " ";
        if (S_ISREG(info.st_mode)) entry += readFile(it->path());
        if (S_ISLNK(info.st_mode)) entry += fs::read_symlink(it->path()).string();
        entries.push_back(entry);
    }
    struct stat rootInfo {};
    stat(root.c_str(), &rootInfo);
    entries.push_back(". " + std::to_string(rootInfo.st_mtim.tv_sec) + "." + std::to_string(rootInfo.st_mtim.tv_nsec));
    std::sort(entries.begin(), entries.end());
    std::string state;
    for (const auto& entry : entries) state += entry + "\n";
    return state;
}

RunResult runKestraWith(const fs::path& folder, const std::vector<std::string>& arguments,
                        const std::string& input = "", bool mergeErrors = false) {
    std::vector<std::string> argv = {(binDir / "kestra").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOptions options;
    options.folder = folder;
    options.input = input;
    options.mergeErrors = mergeErrors;
    options.environment = berlinEnvironment({});
    return kestra::testing::runProgram(argv, options);
}

// A tree of archives at three depths, a link out of it, and the files the options name beside it.
class Scripting : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        fs::create_directories(tree / "sub" / "deep");
        fs::create_directory(outside);
        for (const fs::path& at : {tree, tree / "sub", tree / "sub" / "deep"}) {
            makeZip(at / "Tax Documents 2022.zip", {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}}, "old",
                    localTime(1991, 4, 1, 9, 30));
            makeZip(at / "GAMES.ZIP", {{"readme", "r\r\n"}, {"DOOM.EXE", "d"}}, "", localTime(1994, 11, 2, 10, 30));
            writeFile(at / "NOTES.TXT", "no archive");
        }
        makeZip(outside / "AWAY.ZIP", {{"README", "r\r\n"}}, "", localTime(1990, 1, 1, 12, 0));
        fs::create_directory_symlink(outside, tree / "sub" / "outlink");
        writeFile(folder / "ADD ME.TXT", "added\r\n");
        writeFile(folder / "KESTRA.CMT", "the new comment\r\n");
    }
    fs::path tree = folder / "tree";
    fs::path outside = folder / "outside";
};

} // namespace

TEST_F(Scripting, ADryRunOverATreeSaysWhatWouldHappenAndLeavesEveryFileAsItWas) {
    const std::string before = treeState(folder.path());
    RunResult run = runKestraWith(folder.path(), {"--dry-run", "-r", "--erase", "readme", "--add", "ADD ME.TXT",
                                                  "--comment", "KESTRA.CMT", "tree"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(treeState(folder.path()), before);
    // Each archive by its real name, what would happen, and pkzip's own lines under it.
    for (const std::string at : {"tree/", "tree/sub/", "tree/sub/deep/"}) {
        EXPECT_NE(run.out.find(at + "Tax Documents 2022.zip: would erase readme\n"
                                    "  Tax Documents 2022.zip: would delete README\n"),
                  std::string::npos)
            << run.out;
        EXPECT_NE(run.out.find(at + "GAMES.ZIP: would replace the comment\n"
                                    "  GAMES.ZIP: would replace the comment (0 bytes now, 17 bytes new)\n"),
                  std::string::npos)
            << run.out;
    }
    EXPECT_NE(run.out.find("  GAMES.ZIP: would add ADD ME.TXT (7 bytes)\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("AWAY"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("6 archives would be changed, 0 with nothing to do, 0 failed\n")) << run.out;
}

TEST_F(Scripting, RecursiveEditsExactlyTheArchivesBelowAndFollowsNoLinkOutOfTheTree) {
    const std::string away = readFile(outside / "AWAY.ZIP");
    writeFile(folder / "OTHER.ZIP", "not below");
    RunResult run = runKestraWith(folder.path(), {"-r", "--erase=README", "--comment", "-", "tree"}, "piped\r\n");
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    for (const fs::path& at : {tree, tree / "sub", tree / "sub" / "deep"}) {
        SCOPED_TRACE(at.string());
        EXPECT_EQ(memberNames(at / "Tax Documents 2022.zip"), "KEEP.TXT\n");
        EXPECT_EQ(memberNames(at / "GAMES.ZIP"), "DOOM.EXE\n");
        EXPECT_EQ(archiveComment(at / "GAMES.ZIP"), "piped\r\n");
        EXPECT_EQ(unzipTestProblems(at / "GAMES.ZIP"), "");
        // Each keeps its own date, to the minute: the DOS clock set to it runs
        // on while the archiver works.
        EXPECT_EQ(modified(at / "GAMES.ZIP") / 60, localTime(1994, 11, 2, 10, 30) / 60);
        for (const auto& name : folderNames(at)) EXPECT_FALSE(name.ends_with(".fil")) << name;
    }
    EXPECT_EQ(readFile(outside / "AWAY.ZIP"), away);
    EXPECT_EQ(readFile(folder / "OTHER.ZIP"), "not below");
    EXPECT_TRUE(run.out.ends_with("6 archives changed, 0 with nothing to do, 0 failed\n")) << run.out;
}

TEST_F(Scripting, ABadAnswerInAnyOptionIsOneLineAndStatus2WithNothingChanged) {
    fs::create_directory(folder / "A FOLDER");
    writeFile(folder / "HUGE.CMT", std::string(65536, 'c'));
    writeFile(folder / "QUOTE\".TXT", "q");
    const std::string longPath = std::string(120, 'p');
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        std::string error;
    } cases[] = {
        {{"--add", "MISSING.TXT", "tree"}, "", "kestra: --add 'MISSING.TXT': No such file or directory\n"},
        {{"--add", "A FOLDER", "tree"}, "", "kestra: --add 'A FOLDER': not a regular file\n"},
        {{"--add", "QUOTE\".TXT", "tree"}, "", "double quote"},
        {{"--comment", "MISSING.CMT", "tree"}, "", "kestra: --comment 'MISSING.CMT': No such file or directory\n"},
        {{"--comment", "HUGE.CMT", "tree"}, "", "is longer than 65,535 bytes"},
        {{"--comment", "-", "tree"}, std::string(65536, 'c'), "is longer than 65,535 bytes"},
        {{"--erase", "", "tree"}, "", "kestra: --erase needs a value that is not empty\n"},
        {{"--erase", longPath, "tree"}, "", "over the interpreter's 124"},
        {{"--erase", "README", "tree", "MISSING"}, "", "kestra: can't enter 'MISSING': No such file or directory\n"},
    };
    const std::string before = treeState(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        RunResult run = runKestraWith(folder.path(), c.arguments, c.input);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(treeState(folder.path()), before);
    }
}

TEST_F(Scripting, PipedOutputHoldsNoEscapeByteAndTheHelpListsEveryOption) {
    RunResult run = runKestraWith(tree, {"--erase", "README", "--add", "../ADD ME.TXT"}, "", true);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Tax Documents 2022.zip: README erased\n  Tax Documents 2022.zip: deleted README\n"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(memberNames(tree / "sub" / "GAMES.ZIP"), "DOOM.EXE\nreadme\n");

    RunResult help = runKestraWith(tree, {"--help"});
    for (const char* option : {"--erase", "--add", "--comment", "--dry-run", "-r", "--", "-h", "--help", "--version"})
        EXPECT_NE(help.out.find(std::string(" ") + option), std::string::npos) << option;
}

TEST_F(Scripting, ALogNamesEveryFailedArchive) {
    // More failed archives than a screen's rows below the banner: a log has no screen to fit.
    const fs::path many = folder / "many";
    fs::create_directory(many);
    for (int i = 1; i <= 31; ++i) writeFile(many / ("BROKEN" + std::to_string(i) + ".ZIP"), "no archive at all");
    RunResult run = runKestraWith(folder.path(), {"--erase", "README", "many"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::size_t counts = run.out.find("0 archives changed, 0 with nothing to do, 31 failed:\n");
    ASSERT_NE(counts, std::string::npos) << run.out;
    const std::string summary = run.out.substr(counts);
    for (int i = 1; i <= 31; ++i)
        EXPECT_NE(summary.find("\nBROKEN" + std::to_string(i) + ".ZIP: "), std::string::npos) << i << "\n" << summary;
    EXPECT_EQ(summary.find(" more"), std::string::npos) << summary;
}
