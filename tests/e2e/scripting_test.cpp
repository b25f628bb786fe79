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
        // lstat describes a link itself, so retargeting or replacing a link shows even when what
        // it leads to stays the same.
        lstat(it->path().c_str(), &info);
        // st_mode holds the permission bits along with the kind, so a changed mode counts as a
        // difference too.
        std::string entry = fs::relative(it->path(), root).string() + " " + std::to_string(info.st_mode) + " " +
                            std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " ";
        if (S_ISREG(info.st_mode)) entry += readFile(it->path());
        if (S_ISLNK(info.st_mode)) entry += fs::read_symlink(it->path()).string();
        entries.push_back(entry);
    }
    // The iterator doesn't visit the root itself. Its time is added because a file created and
    // removed again directly in it leaves no other trace.
    struct stat rootInfo {};
    stat(root.c_str(), &rootInfo);
    entries.push_back(". " + std::to_string(rootInfo.st_mtim.tv_sec) + "." + std::to_string(rootInfo.st_mtim.tv_nsec));
    // Directory order is unspecified; without sorting, two states of the same tree could differ.
    std::sort(entries.begin(), entries.end());
    std::string state;
    for (const auto& entry : entries) state += entry + "\n";
    return state;
}

// Runs the tool in the given folder with the arguments as they stand and the input on its standard
// input. Errors stay apart in err unless mergeErrors is set, so a test can require one of the two
// streams to be empty.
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
        // Two archives at each of three depths make the 6 that the recursive tests expect in the
        // summary. NOTES.TXT must not be counted.
        for (const fs::path& at : {tree, tree / "sub", tree / "sub" / "deep"}) {
            makeZip(at / "Tax Documents 2022.zip", {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}}, "old",
                    localTime(1991, 4, 1, 9, 30));
            // The member is in lower case here and in upper case in the other archive, so one
            // --erase value has to match both spellings.
            makeZip(at / "GAMES.ZIP", {{"readme", "r\r\n"}, {"DOOM.EXE", "d"}}, "", localTime(1994, 11, 2, 10, 30));
            writeFile(at / "NOTES.TXT", "no archive");
        }
        makeZip(outside / "AWAY.ZIP", {{"README", "r\r\n"}}, "", localTime(1990, 1, 1, 12, 0));
        // AWAY.ZIP also has a README, so a walk that followed this link would find something to
        // erase and count a seventh archive.
        fs::create_directory_symlink(outside, tree / "sub" / "outlink");
        writeFile(folder / "ADD ME.TXT", "added\r\n");
        writeFile(folder / "KESTRA.CMT", "the new comment\r\n");
    }
    // The base class, and with it folder, is constructed before these members, so their
    // initialisers may use it.
    fs::path tree = folder / "tree";
    fs::path outside = folder / "outside";
};

} // namespace

// Takes the state of the whole folder before and after, so the tree, the outside folder and the
// files named by options are all held to no change, times included.
TEST_F(Scripting, ADryRunOverATreeSaysWhatWouldHappenAndLeavesEveryFileAsItWas) {
    const std::string before = treeState(folder.path());
    RunResult run = runKestraWith(folder.path(), {"--dry-run", "-r", "--erase", "readme", "--add", "ADD ME.TXT",
                                                  "--comment", "KESTRA.CMT", "tree"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(treeState(folder.path()), before);
    // Each archive by its real name, what would happen, and pkzip's own lines under it.
    for (const std::string at : {"tree/", "tree/sub/", "tree/sub/deep/"}) {
        // The first line repeats the name as the option gave it, readme; the line below it shows
        // the member's own spelling, README.
        EXPECT_NE(run.out.find(at + "Tax Documents 2022.zip: would erase readme\n"
                                    "  Tax Documents 2022.zip: would delete README\n"),
                  std::string::npos)
            << run.out;
        // The new comment is 15 characters plus CR and LF, hence 17 bytes; GAMES.ZIP was made with
        // an empty comment, hence 0 now.
        EXPECT_NE(run.out.find(at + "GAMES.ZIP: would replace the comment\n"
                                    "  GAMES.ZIP: would replace the comment (0 bytes now, 17 bytes new)\n"),
                  std::string::npos)
            << run.out;
    }
    // "added" plus CR and LF makes 7 bytes.
    EXPECT_NE(run.out.find("  GAMES.ZIP: would add ADD ME.TXT (7 bytes)\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("AWAY"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("6 archives would be changed, 0 with nothing to do, 0 failed\n")) << run.out;
}

// Edits all three depths for real, with the comment read from standard input through "-", and then
// looks at the two files that must stay out of reach: one behind the link, one beside the tree.
TEST_F(Scripting, RecursiveEditsExactlyTheArchivesBelowAndFollowsNoLinkOutOfTheTree) {
    const std::string away = readFile(outside / "AWAY.ZIP");
    // It has the right extension but lies in the working folder, not below tree. A run that
    // strayed there would meet a file that is no archive, and the count of 0 failed would not
    // hold.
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
        // The tool's working files end in .fil; none may be left at any depth.
        for (const auto& name : folderNames(at)) EXPECT_FALSE(name.ends_with(".fil")) << name;
    }
    EXPECT_EQ(readFile(outside / "AWAY.ZIP"), away);
    EXPECT_EQ(readFile(folder / "OTHER.ZIP"), "not below");
    EXPECT_TRUE(run.out.ends_with("6 archives changed, 0 with nothing to do, 0 failed\n")) << run.out;
}

// Each row holds one unusable answer beside a tree that could be edited. Status 2, empty standard
// output and an unchanged folder together show that the answers are checked before the work
// starts.
TEST_F(Scripting, ABadAnswerInAnyOptionIsOneLineAndStatus2WithNothingChanged) {
    fs::create_directory(folder / "A FOLDER");
    // One byte more than the 65,535 the messages name as the limit; the same size is also sent
    // through standard input.
    writeFile(folder / "HUGE.CMT", std::string(65536, 'c'));
    writeFile(folder / "QUOTE\".TXT", "q");
    // 120 characters are under the 124 in the message on their own, so the refusal has to count
    // more than the typed name.
    const std::string longPath = std::string(120, 'p');
    // The error is searched for as a part of the output: some rows give the whole line with its
    // newline, others only the telling words. In the last row the good folder comes before the
    // missing one and must still not be touched.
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
    // Taken after the files made above, and once for all rows, so a change left by an early row
    // also fails the later ones.
    const std::string before = treeState(folder.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        RunResult run = runKestraWith(folder.path(), c.arguments, c.input);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        // Exactly one newline: neither a second message nor a usage text may follow.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(treeState(folder.path()), before);
    }
}

TEST_F(Scripting, PipedOutputHoldsNoEscapeByteAndTheHelpListsEveryOption) {
    // Standard error is merged in, so an escape byte on either stream would be found. No folder is
    // named, so the run works in tree, its current folder.
    RunResult run = runKestraWith(tree, {"--erase", "README", "--add", "../ADD ME.TXT"}, "", true);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Tax Documents 2022.zip: README erased\n  Tax Documents 2022.zip: deleted README\n"),
              std::string::npos)
        << run.out;
    // Without -r the folders below stay as they were: readme is still there and nothing was added.
    EXPECT_EQ(memberNames(tree / "sub" / "GAMES.ZIP"), "DOOM.EXE\nreadme\n");

    RunResult help = runKestraWith(tree, {"--help"});
    // The leading space matters for the short options: "-r" also occurs inside "--dry-run" and
    // "-h" inside "--help", which would satisfy the search without an entry of their own.
    for (const char* option : {"--erase", "--add", "--comment", "--dry-run", "-r", "--", "-h", "--help", "--version"})
        EXPECT_NE(help.out.find(std::string(" ") + option), std::string::npos) << option;
}

namespace {

// An interpreter that stands in for kestra-shell and, at the listing of the folder `at`, renames `swapped` away
// and puts a link to `target` in its place: the swap staged between the walk and the entry, then the command
// handed on.
fs::path swappingInterpreter(const fs::path& where, const fs::path& at, const fs::path& swapped, const fs::path& target,
                             const std::string& shell) {
    const fs::path script = where / "swapping-interpreter";
    // The case pattern joins the physical working folder and the start of the command, so `at`
    // must be given with its links resolved. The mv runs inside that folder, so `swapped` has to
    // be absolute, while a relative `target` is resolved from where the link lies. The paths stand
    // in single quotes and may not contain one. exec lets the real shell's output and status
    // through unchanged.
    writeFile(script,
              "#!/bin/sh\n"
              "case \"$(pwd -P):$2\" in\n"
              "'" +
                  at.string() + ":dir'*) mv '" + swapped.string() + "' '" + swapped.string() +
                  ".away' && "
                  "ln -s '" +
                  target.string() + "' '" + swapped.string() +
                  "';;\n"
                  "esac\n"
                  "exec '" +
                  shell + "' \"$@\"\n");
    // Others need read as well as execute permission, since sh has to read the script when another
    // user runs it.
    fs::permissions(script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    return script;
}

// Times of the entry itself, links not followed, with the nanoseconds that a comparison in whole
// seconds would lose.
std::timespec modifiedExactly(const fs::path& path) {
    struct stat info {};
    lstat(path.c_str(), &info);
    return info.st_mtim;
}

bool sameTime(const std::timespec& a, const std::timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

// The first folder's listing triggers the swap of the second, which the walk has already found.
// The run must finish the first, refuse the second, and reach neither the link's target nor the
// folder under its new name.
TEST_F(Scripting, AFolderSwappedForALinkAfterTheWalkIsRefusedAndTheArchiveOutsideTheTreeIsUntouched) {
    const fs::path top = folder / "top";
    fs::create_directories(top / "a");
    fs::create_directories(top / "b");
    fs::create_directories(fs::path(folder / "victim"));
    makeZip(top / "a" / "A.ZIP", {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}}, "", localTime(1991, 4, 1, 9, 30));
    makeZip(top / "b" / "B.ZIP", {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}}, "", localTime(1991, 4, 1, 9, 30));
    // It has a README like the others, so an edit through the link would change its bytes.
    makeZip(fs::path(folder / "victim") / "SECRET.ZIP", {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}}, "",
            localTime(1990, 1, 1, 12, 0));
    const std::string secret = readFile(fs::path(folder / "victim") / "SECRET.ZIP");
    const std::string b = readFile(top / "b" / "B.ZIP");
    // Once the work in top/a has begun, top/b is renamed away and a link to the victim put in its place.
    const fs::path interpreter = swappingInterpreter(folder.path(), fs::canonical(top / "a"), top / "b", "../victim",
                                                     (binDir / "kestra-shell").string());

    // The command line is built here because runKestraWith has no way to pass a COMSPEC.
    std::vector<std::string> argv = {(binDir / "kestra").string(), "-r", "--erase", "README", "top"};
    RunOptions options;
    options.folder = folder.path();
    options.environment = berlinEnvironment({"COMSPEC=" + interpreter.string()});
    RunResult run = kestra::testing::runProgram(argv, options);

    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    // Shows that the swap took place; without it, the untouched files below would prove nothing.
    ASSERT_TRUE(fs::is_symlink(top / "b"));
    EXPECT_EQ(readFile(fs::path(folder / "victim") / "SECRET.ZIP"), secret);
    EXPECT_EQ(modified(fs::path(folder / "victim") / "SECRET.ZIP"), localTime(1990, 1, 1, 12, 0));
    // The real folder was only renamed, and its archive must not be edited at the new place
    // either.
    EXPECT_EQ(readFile(top / "b.away" / "B.ZIP"), b);
    EXPECT_EQ(memberNames(top / "a" / "A.ZIP"), "KEEP.TXT\n");
    EXPECT_EQ(run.out.find("SECRET"), std::string::npos) << run.out;
    const std::string refusal =
        "top/b/: not the folder found at the start (a link or another folder stands in its place); left as it was\n";
    EXPECT_NE(run.out.find("top/a/A.ZIP: README erased\n"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("1 archive changed, 0 with nothing to do, 1 failed:\n" + refusal)) << run.out;
    // Finding only SECRET.ZIP shows that no listing or other working file was written through the
    // link.
    for (const auto& name : folderNames(fs::path(folder / "victim"))) EXPECT_EQ(name, "SECRET.ZIP");
}

// Run by a user who may not write, list or enter every folder of the tree, as from cron over a shared tree:
// each folder ends in a line of its own, the others run, and the summary counts the failed ones.
TEST_F(EndToEndTest, EveryFolderOfAnUnattendedRunIsAccountedForAndTheRunGoesOnPastTheFailedOnes) {
    // Root is needed to give the tree away and to switch users; as root, the modes set below would
    // not stop the run.
    if (::geteuid() != 0 || !kestra::testing::haveTool("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to run as another user";
    const fs::path top = folder / "top";
    const std::map<std::string, std::string> withReadme = {{"README", "r\r\n"}, {"KEEP.TXT", "k\r\n"}};
    // In taken, a folder has the very name the listing is written to, so the redirection can't
    // create its file and the listing fails.
    for (const char* below : {"good", "jars", "nomatch", "readonly", "swapped", "taken/jxqrtemp.fil", "unreadable"})
        fs::create_directories(top / below);
    fs::create_directories(fs::path(folder / "victim"));
    makeZip(top / "good" / "GOOD.ZIP", withReadme, "", localTime(1991, 4, 1, 9, 30));
    // ZIP archives by their content, but not by their extension.
    makeZip(top / "jars" / "lib.jar", withReadme, "", localTime(1991, 4, 1, 9, 30));
    makeZip(top / "jars" / "tool-1.0-py3-none-any.whl", withReadme, "", localTime(1991, 4, 1, 9, 30));
    makeZip(top / "nomatch" / "OTHER.ZIP", {{"KEEP.TXT", "k\r\n"}}, "", localTime(1991, 4, 1, 9, 30));
    makeZip(top / "readonly" / "RO.ZIP", withReadme, "", localTime(1991, 4, 1, 9, 30));
    makeZip(top / "swapped" / "S.ZIP", withReadme, "", localTime(1991, 4, 1, 9, 30));
    makeZip(top / "taken" / "T.ZIP", withReadme, "", localTime(1991, 4, 1, 9, 30));
    makeZip(top / "unreadable" / "U.ZIP", withReadme, "", localTime(1991, 4, 1, 9, 30));
    makeZip(fs::path(folder / "victim") / "SECRET.ZIP", withReadme, "", localTime(1990, 1, 1, 12, 0));
    const std::string archive = readFile(top / "readonly" / "RO.ZIP");
    const std::string secret = readFile(fs::path(folder / "victim") / "SECRET.ZIP");
    ASSERT_EQ(::chown(folder.path().c_str(), 65534, 65534), 0);
    // With everything owned by the user who runs the tool, only the modes set below decide what is
    // refused. lchown changes an entry itself and would not reach through a link.
    for (const auto& entry : fs::recursive_directory_iterator(folder.path()))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    const std::vector<std::string> folders = {
        "", "good", "jars", "nomatch", "readonly", "swapped", "taken", "taken/jxqrtemp.fil", "unreadable"};
    // An old date set after the archives were made, since creating them moves a folder's time.
    // Anything written later would bring a date of today.
    for (const std::string& below : folders) setModified(top / below, localTime(2001, 1, 1, 0, 0));
    std::map<std::string, std::timespec> before;
    // Read back from the file system, so the later comparison uses the time as it was stored. The
    // chmod calls below don't alter a modification time.
    for (const std::string& below : folders) before[below] = modifiedExactly(top / below);
    // 0555 lets the folder be entered and listed but not written; 0333, on the next one, lets it
    // be entered and written but not listed.
    ASSERT_EQ(::chmod((top / "readonly").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((top / "unreadable").c_str(), 0333), 0);
    const ProgramsForAnyUser programs;
    // The listing of good sets off the swap, after the walk has seen swapped and before its turn
    // comes.
    const fs::path interpreter =
        swappingInterpreter(folder.path(), fs::canonical(top / "good"), top / "swapped", "../victim",
                            (fs::path(programs.kestra()).parent_path() / "kestra-shell").string());

    RunOptions options;
    options.folder = folder.path();
    options.environment = {"COMSPEC=" + interpreter.string()};
    RunResult run = runTool({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", programs.kestra(), "-r",
                             "--erase", "README", "top"},
                            options);
    ::chmod((top / "unreadable").c_str(), 0755);

    EXPECT_EQ(run.exitCode, 1) << run.out;
    const std::string swappedReason =
        "not the folder found at the start (a link or another folder stands in its place); left as it was";
    // One line for each folder, at its turn, in the walk's order.
    std::vector<std::string> lines = {
        "top/: no .ZIP archives\n",
        "top/good/GOOD.ZIP: README erased\n",
        "top/jars/: no .ZIP archives\n",
        "top/nomatch/OTHER.ZIP: no member matched README\n",
        "top/readonly/: can't write in this folder: Permission denied\n",
        "top/swapped/: " + swappedReason + "\n",
        "top/taken/: can't list this folder: the listing ended with status 75\n",
        "top/taken/jxqrtemp.fil/: no .ZIP archives\n",
        "top/unreadable/: can't list this folder: Permission denied\n",
    };
    std::size_t at = 0;
    for (const std::string& line : lines) {
        // The search resumes behind the previous match, so the lines must come in this order.
        // After a miss the position stays where it was, and the remaining lines are still checked.
        const std::size_t found = run.out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << run.out;
        if (found != std::string::npos) at = found + line.size();
    }
    // The nine lines above add up: one archive changed, one without a match, four failed folders,
    // and three folders with no archives that enter none of the counts.
    EXPECT_TRUE(
        run.out.ends_with("1 archive changed, 1 with nothing to do, 4 failed:\n"
                          "top/readonly/: can't write in this folder: Permission denied\n"
                          "top/swapped/: " +
                          swappedReason +
                          "\n"
                          "top/taken/: can't list this folder: the listing ended with status 75\n"
                          "top/unreadable/: can't list this folder: Permission denied\n"))
        << run.out;
    EXPECT_EQ(memberNames(top / "good" / "GOOD.ZIP"), "KEEP.TXT\n");
    EXPECT_EQ(readFile(top / "readonly" / "RO.ZIP"), archive);
    EXPECT_EQ(memberNames(top / "taken" / "T.ZIP"), "KEEP.TXT\nREADME\n");
    EXPECT_EQ(memberNames(top / "unreadable" / "U.ZIP"), "KEEP.TXT\nREADME\n");
    // The archive is looked up under the folder's new name, because the old one is now a link to
    // the victim.
    EXPECT_EQ(memberNames(top / "swapped.away" / "S.ZIP"), "KEEP.TXT\nREADME\n");
    EXPECT_EQ(readFile(fs::path(folder / "victim") / "SECRET.ZIP"), secret);
    // A folder in which no archive changed keeps its times; the one with a change shows it.
    for (const std::string& below : folders) {
        SCOPED_TRACE(below);
        // The swap itself moved the times of the folder above the swapped one.
        if (below == "" || below == "good" || below == "swapped") continue;
        // Equal to the nanosecond: a listing file created and removed in the folder would show
        // here unless the time was put back afterwards.
        EXPECT_TRUE(sameTime(modifiedExactly(top / below), before[below]));
    }
    EXPECT_FALSE(sameTime(modifiedExactly(top / "good"), before["good"]));
    // taken is left out because it holds a folder ending in .fil by design; readonly and
    // unreadable were refused.
    for (const char* below : {"", "good", "jars", "nomatch"})
        for (const auto& name : folderNames(top / below)) EXPECT_FALSE(name.ends_with(".fil")) << name;
}

// A folder without archives is no failure: it gets a line of its own and status 0, although the
// .jar in it is a real ZIP archive with a README.
TEST_F(Scripting, AFolderWithNoZipArchiveSaysSoAndTheHelpSaysOnlyTheZipExtensionCounts) {
    fs::create_directory(fs::path(folder / "jars"));
    makeZip(fs::path(folder / "jars") / "lib.jar", {{"README", "r\r\n"}}, "", localTime(1991, 4, 1, 9, 30));
    // The slash typed after the name must not be doubled in the line shown.
    RunResult run = runKestraWith(folder.path(), {"--comment", "KESTRA.CMT", "jars/"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The whole output is compared, so any further line would fail the test.
    EXPECT_EQ(run.out, "jars/: no .ZIP archives\n0 archives changed, 0 with nothing to do, 0 failed\n");

    RunResult help = runKestraWith(folder.path(), {"--help"});
    EXPECT_NE(help.out.find(".jar, .whl"), std::string::npos) << help.out;
}

TEST_F(Scripting, AFileAnOptionNamesIsShownByItsPathWithItsFolderResolved) {
    // A link, then "..": the system goes up from where the link leads, and so does the path shown.
    fs::create_directory_symlink(tree / "sub" / "deep", folder / "real");
    // real leads to tree/sub/deep, so real/../LICENSE is tree/sub/LICENSE. Shortening the text
    // alone would give LICENSE in the working folder, where there is no such file.
    writeFile(tree / "sub" / "LICENSE", "license\r\n");
    RunResult run = runKestraWith(folder.path(), {"--add", "real/../LICENSE", "tree"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // Only the folder part is resolved; the file's own name is joined on as it was typed.
    const std::string shown = (fs::canonical(tree / "sub") / "LICENSE").string();
    EXPECT_NE(run.out.find("GAMES.ZIP: " + shown + " added\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(".."), std::string::npos) << run.out;
    // The member is stored under its bare name, without the folders of the path, and comes after
    // those already there.
    EXPECT_EQ(memberNames(tree / "GAMES.ZIP"), "DOOM.EXE\nreadme\nLICENSE\n");
}

TEST_F(Scripting, ALogNamesEveryFailedArchive) {
    // More failed archives than a screen's rows below the banner: a log has no screen to fit.
    const fs::path many = folder / "many";
    fs::create_directory(many);
    // None of these files holds any archive bytes, so each of the 31 has to fail.
    for (int i = 1; i <= 31; ++i) writeFile(many / ("BROKEN" + std::to_string(i) + ".ZIP"), "no archive at all");
    RunResult run = runKestraWith(folder.path(), {"--erase", "README", "many"});
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    const std::size_t counts = run.out.find("0 archives changed, 0 with nothing to do, 31 failed:\n");
    ASSERT_NE(counts, std::string::npos) << run.out;
    // Cut from the counts line on, so a name printed earlier in the log can't stand in for one
    // absent from the summary.
    const std::string summary = run.out.substr(counts);
    // The leading newline ties the name to the start of a line, and the extension after the number
    // keeps BROKEN1 from being found in BROKEN11.
    for (int i = 1; i <= 31; ++i)
        EXPECT_NE(summary.find("\nBROKEN" + std::to_string(i) + ".ZIP: "), std::string::npos) << i << "\n" << summary;
    EXPECT_EQ(summary.find(" more"), std::string::npos) << summary;
}
