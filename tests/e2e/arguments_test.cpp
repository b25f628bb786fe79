// The tool's command line: help, version, a folder to run in, and every
// other argument refused before anything is touched.

#include <gtest/gtest.h>

#include <regex>

#include "tests/e2e/e2e_support.h"

using namespace kestra::e2e;

namespace {

// The version the project declares in its top CMakeLists.txt.
std::string projectVersion() {
    // The group takes the digits and dots that follow the word VERSION, so a declaration such as
    // "project(kestra VERSION 1.2.3" gives "1.2.3". The parenthesis is escaped because it belongs
    // to the text.
    static const std::regex declared(R"(project\(kestra VERSION ([0-9.]+))");
    std::smatch found;
    const std::string text = readFile(std::string(KESTRA_SOURCE_DIR) + "/CMakeLists.txt");
    // No match gives an empty string. The caller must rule that out before it builds the expected
    // line from the result.
    return std::regex_search(text, found, declared) ? found[1].str() : "";
}

// The tool with arguments, its errors kept apart from its output.
RunResult runKestraWith(const fs::path& folder, const std::vector<std::string>& arguments, const std::string& input) {
    // The program's own path comes first and each argument stays an element of its own, so an
    // empty argument can be passed as well.
    std::vector<std::string> argv = {(binDir / "kestra").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    RunOptions options;
    options.folder = folder;
    options.input = input;
    options.environment = berlinEnvironment({});
    return kestra::testing::runProgram(argv, options);
}

// Keys that would erase README from every archive, had the run started.
const std::string eraseReadme = "xYREADME\nnn";

class Arguments : public EndToEndTest {
protected:
    // NOTES.TXT is there to be named as a folder that is none. A and B really exist, so a case
    // that names them is refused for its combination of arguments and not for a missing folder.
    void SetUp() override {
        EndToEndTest::SetUp();
        makeZip(folder / "ONE.ZIP", {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}}, "", localTime(1990, 5, 5, 17, 45));
        writeFile(folder / "NOTES.TXT", "not a folder");
        fs::create_directory(folder / "A");
        fs::create_directory(folder / "B");
    }
};

} // namespace

// The keys are on standard input in each of these runs. A tool that took the option for something
// else and started its questions would erase README, and the comparison at the end would show it.
TEST_F(Arguments, HelpAndVersionPrintAndTouchNothing) {
    const std::string before = readFile(folder / "ONE.ZIP");
    const auto names = folderNames(folder.path());

    RunResult help = runKestraWith(folder.path(), {"--help"}, eraseReadme);
    EXPECT_EQ(runKestraWith(folder.path(), {"-h"}, eraseReadme).out, help.out);
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("usage:\n  kestra ")) << help.out;
    EXPECT_NE(help.out.find("kestra FOLDER"), std::string::npos) << help.out;
    // getline takes the newline off, so the limit of 80 counts the text of the line alone.
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
    // The usage of the unattended run shows every option it takes.
    const std::size_t from = help.out.find("kestra [--erase"), to = help.out.find("[FOLDER...]");
    // find gives npos, the largest value, when the start is missing, so that fails here. The order
    // also keeps the subtraction for the length from wrapping.
    ASSERT_LT(from, to) << help.out;
    const std::string unattendedUsage = help.out.substr(from, to - from);
    for (const char* option :
         {"[--erase PATTERN]", "[--add FILE]", "[--comment FILE]", "[--dry-run]", "[-r]", "[--jobs N]", "[--]"})
        EXPECT_NE(unattendedUsage.find(option), std::string::npos) << option << "\n" << unattendedUsage;

    RunResult version = runKestraWith(folder.path(), {"--version"}, eraseReadme);
    // Stops here when no version was found, since the line expected below would otherwise be built
    // from nothing.
    ASSERT_NE(projectVersion(), "");
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.out, "kestra " + projectVersion() + "\n");
    EXPECT_EQ(version.err, "");

    EXPECT_EQ(readFile(folder / "ONE.ZIP"), before);
    EXPECT_EQ(folderNames(folder.path()), names);
}

// An existing folder does not save a command line with a bad option, and --help or --version
// complains of the other argument whichever side it stands on. After "--" a word with a dash is a
// folder name, so "-x" there fails as a missing folder and not as an unknown option.
TEST_F(Arguments, AnyOtherArgumentIsOneLineOnStandardErrorAndStatus2BeforeAnythingIsTouched) {
    struct Case {
        std::vector<std::string> arguments;
        // The whole of standard error with its newline, since it is compared for equality.
        std::string error;
    } cases[] = {
        {{"-x"}, "kestra: unknown option '-x' (see kestra --help)\n"},
        {{"--helpme"}, "kestra: unknown option '--helpme' (see kestra --help)\n"},
        {{"-"}, "kestra: unknown option '-' (see kestra --help)\n"},
        {{"A", "-x"}, "kestra: unknown option '-x' (see kestra --help)\n"},
        {{"--version", "extra"}, "kestra: --version takes no other argument, not 'extra' (see kestra --help)\n"},
        {{"A", "--version"}, "kestra: --version takes no other argument, not 'A' (see kestra --help)\n"},
        {{"--help", "A"}, "kestra: --help takes no other argument, not 'A' (see kestra --help)\n"},
        {{"-h", "--version"}, "kestra: -h takes no other argument, not '--version' (see kestra --help)\n"},
        {{"A", "B"},
         "kestra: one folder at most for the questions, not 'A' and 'B'; more need --erase, --add or --comment "
         "(see kestra --help)\n"},
        {{"--dry-run"}, "kestra: --dry-run needs --erase, --add or --comment (see kestra --help)\n"},
        {{"-r", "A"}, "kestra: -r needs --erase, --add or --comment (see kestra --help)\n"},
        {{"--erase"}, "kestra: --erase needs a value (see kestra --help)\n"},
        {{"--erase", "X", "--erase=Y"}, "kestra: --erase given twice (see kestra --help)\n"},
        {{"--", "-x"}, "kestra: can't enter '-x': No such file or directory\n"},
        {{"MISSING"}, "kestra: can't enter 'MISSING': No such file or directory\n"},
        {{"NOTES.TXT"}, "kestra: can't enter 'NOTES.TXT': Not a directory\n"},
        {{""}, "kestra: can't enter '': No such file or directory\n"},
    };
    const std::string before = readFile(folder / "ONE.ZIP");
    const auto names = folderNames(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        RunResult run = runKestraWith(folder.path(), c.arguments, eraseReadme);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, c.error);
        // Not a byte for the screen: the terminal was never set up.
        EXPECT_EQ(run.out, "");
        // Compared within the loop, so that the trace names the arguments that did the damage.
        EXPECT_EQ(readFile(folder / "ONE.ZIP"), before);
        EXPECT_EQ(folderNames(folder.path()), names);
    }
}

TEST_F(Arguments, AFolderArgumentRunsThereAndLeavesTheCurrentFolderAlone) {
    TempFolder elsewhere;
    writeFile(elsewhere / "ADDFILE.TXT", "added\r\n");
    // For a folder /tmp/x this gives "../x", which leads there from the other temporary folder
    // only while both have the same parent.
    const std::string relative = "../" + fs::path(folder.path()).filename().string();
    for (const std::string& argument : {folder.path(), relative}) {
        SCOPED_TRACE(argument);
        // Made anew for each argument, because the pass before has already erased README and added
        // the file.
        makeZip(folder / "ONE.ZIP", {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}}, "", localTime(1990, 5, 5, 17, 45));
        // A path typed at a prompt names a file where the user stands.
        RunResult run = runKestraWith(elsewhere.path(), {argument}, "xYREADME\nyADDFILE.TXT\nn");
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        EXPECT_EQ(memberNames(folder / "ONE.ZIP"), "KEEP.TXT\nADDFILE.TXT\n");
        EXPECT_EQ(unzipTestProblems(folder / "ONE.ZIP"), "");
        // ADDFILE.TXT is missing from this list on purpose: it went into the archive, not into the
        // folder. No work file may remain either.
        EXPECT_EQ(folderNames(folder.path()), (std::vector<std::string>{"A", "B", "NOTES.TXT", "ONE.ZIP"}));
        EXPECT_EQ(folderNames(elsewhere.path()), std::vector<std::string>{"ADDFILE.TXT"});
    }
}

// The command line holds the path that works from the run's folder; one that
// is absolute, or typed when no folder was named, is run as typed.
TEST_F(Arguments, TypedRelativePathsAreTakenFromTheFolderKestraStartsIn) {
    // The archive lies two levels down, so a path typed from here needs "../../" in front to work
    // from the archive's folder.
    TempFolder base;
    fs::create_directories(base / "downloads/new");
    fs::create_directories(base / "my assets");
    writeFile(base / "my assets/LICENSE", "licence\r\n");
    writeFile(base / "comment.txt", "New comment\r\n");
    struct Case {
        std::string argument;
        // Any key, no to the erase, then yes with a path for the add and for the comment.
        std::string answers;
        std::string shown; // the note line of the add
    } cases[] = {
        {"downloads/new", "xnY\"my assets/LICENSE\"\nYcomment.txt\n", "adding \"../../my assets/LICENSE\""},
        {base / "downloads/new", "xnY\"my assets/LICENSE\"\nYcomment.txt\n", "adding \"../../my assets/LICENSE\""},
        {"downloads/new", "xnY\"" + base / "my assets/LICENSE" + "\"\nY" + base / "comment.txt" + "\n",
         "adding \"" + base / "my assets/LICENSE" + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument);
        // A fresh archive for each case, without the LICENSE and the comment that the case before
        // put in.
        makeZip(base / "downloads/new/ONE.ZIP", {{"KEEP.TXT", "k\r\n"}}, "", localTime(1990, 5, 5, 17, 45));
        RunResult run = runKestraWith(base.path(), {c.argument}, c.answers);
        EXPECT_EQ(run.exitCode, 0) << run.out;
        // The newline is part of the search, so the note must end right after the path.
        EXPECT_NE(run.out.find(c.shown + "\n"), std::string::npos) << run.out;
        // The member is stored as LICENSE, without the folders of the path that led to it.
        EXPECT_EQ(memberNames(base / "downloads/new/ONE.ZIP"), "KEEP.TXT\nLICENSE\n");
        EXPECT_EQ(archiveComment(base / "downloads/new/ONE.ZIP"), "New comment\r\n");
    }
}
