// The batch with its archives side by side, run as a user runs it: the output and the archives are those of
// a batch of one archive at a time, and an interrupt leaves every archive old or new.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/folder_holder.h"

using namespace kestra::e2e;

namespace {

const std::string addedText = "Added to every archive.\r\n";
const std::string commentText = "A comment for all.\r\n";

// Forty archives as a download folder has them: plain and long names, a damaged one, one without the member
// to erase, a folder with an archive's name; dated over the years, afternoon and morning.
void makeMixedFolder(const fs::path& folder) {
    for (int i = 1; i <= 40; ++i) {
        const std::string number = std::to_string(i);
        const std::string name = i % 6 == 0 ? "Long Archive Name " + number + ".zip" : "ARC" + number + ".ZIP";
        const std::time_t when = localTime(1985 + i % 15, 1 + i % 12, 1 + i % 28, i % 24, (7 * i) % 60);
        if (i == 13) {
            writeFile(folder / name, "not an archive\r\n");
            setModified(folder / name, when);
        } else if (i == 27) {
            fs::create_directory(folder / "FOLDER27.ZIP");
        } else {
            std::map<std::string, std::string> members = {{"data" + number + ".txt", std::string(300 * i, 'a')}};
            if (i % 9 != 0) members["README"] = "Read me " + number + "\r\n";
            makeZip(folder / name, members, "old " + number, when);
        }
    }
    writeFile(folder / "ADDFILE.TXT", addedText);
    writeFile(folder / "KESTRA.CMT", commentText);
}

// Every file of the tree below top by its path from top, with its bytes; and every folder by its path, with
// whether it kept the time it was given (kept) or not, so that a folder whose times were not put back shows.
std::map<std::string, std::string> treeOf(const fs::path& top, std::time_t given) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        const std::string path = fs::relative(entry.path(), top).string();
        if (entry.is_directory())
            files[path + "/"] = modified(entry.path()) == given ? "kept" : "changed";
        else
            files[path] = readFile(entry.path());
    }
    return files;
}

std::map<std::string, std::string> filesOf(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) files[entry.path().filename().string()] = readFile(entry.path());
    return files;
}

// Six folders of three archives of the mixed kinds (ARC1.ZIP to ARC18.ZIP, BROKEN8.ZIP in place of the
// eighth) below source, the folder d3 + middle after the third when middle is given (with MIDDLE.ZIP unless
// it is "empty", with a folder in the capture file's place when it is "unlisted"), the file to add and the
// comment at the top; every folder given the time given.
void makeTree(const fs::path& source, const char* middle, std::time_t given) {
    fs::create_directory(source);
    for (int f = 0; f < 6; ++f) {
        const fs::path below = source / ("d" + std::to_string(f));
        fs::create_directory(below);
        for (int a = 0; a < 3; ++a) {
            const int i = 3 * f + a + 1;
            const std::string number = std::to_string(i);
            std::map<std::string, std::string> members = {{"data" + number + ".txt", std::string(300 * i, 'a')}};
            if (i % 4 != 0) members["README"] = "Read me " + number + "\r\n";
            if (i == 8) {
                writeFile(below / "BROKEN8.ZIP", "not an archive\r\n");
            } else {
                makeZip(below / ("ARC" + number + ".ZIP"), members, "old " + number,
                        localTime(1985 + i % 15, 1 + i % 12, 1 + i % 28, i % 24, (7 * i) % 60));
            }
        }
    }
    if (middle != nullptr) {
        const fs::path folder = source / (std::string("d3") + middle);
        fs::create_directory(folder);
        if (std::string(middle) != "empty")
            makeZip(folder / "MIDDLE.ZIP", {{"README", "r\r\n"}}, "", localTime(1991, 4, 1, 9, 30));
        // A folder in the capture file's place: the listing cannot be written.
        if (std::string(middle) == "unlisted") fs::create_directory(folder / "jxqrtemp.fil");
    }
    writeFile(source / "ADDFILE.TXT", addedText);
    writeFile(source / "KESTRA.CMT", commentText);
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_directory()) setModified(entry.path(), given);
    setModified(source, given);
}

// The work files of the run left anywhere in a tree as treeOf gives it.
std::vector<std::string> workFilesIn(const std::map<std::string, std::string>& tree) {
    std::vector<std::string> left;
    for (const auto& [path, bytes] : tree) {
        const std::string name = fs::path(path).filename().string();
        // The unlisted folder's own jxqrtemp.fil is a folder, and stays.
        if ((name == "jxqrtemp.fil" && !path.ends_with("/")) || name == "zipzxqr.fil") left.push_back(path);
    }
    return left;
}

// A way to run the tool: its options, the keys typed, and the most descriptors it may hold (0: the test's
// own).
struct Way {
    const char* name;
    std::vector<std::string> options;
    std::optional<std::string> keys;
    rlim_t descriptorLimit = 0;
};

class SideBySide : public EndToEndTest {
protected:
    // Each way over the mixed folder, by default and with --jobs 8: the output, the exit status and the
    // archives are those of --jobs 1.
    void expectTheRunsOfOneArchiveAtATime(const std::vector<Way>& ways) {
        const fs::path source = folder / "source";
        fs::create_directory(source);
        makeMixedFolder(source);
        for (const Way& way : ways) {
            std::map<std::string, RunResult> runs;
            std::map<std::string, std::map<std::string, std::string>> after;
            for (const char* jobs : {"1", "", "8"}) {
                // Copies under one name in turn, so that every path the output shows is the same.
                const fs::path copy = folder / "run";
                ASSERT_EQ(runTool({"cp", "-a", source.string(), copy.string()}).exitCode, 0);
                std::vector<std::string> argv = {(binDir / "kestra").string()};
                if (*jobs != '\0') argv.insert(argv.end(), {"--jobs", jobs});
                argv.insert(argv.end(), way.options.begin(), way.options.end());
                RunOptions options;
                options.folder = copy;
                options.input = way.keys.value_or("");
                options.descriptorLimit = way.descriptorLimit;
                runs[jobs] = runTool(argv, options);
                after[jobs] = filesOf(copy);
                fs::remove_all(copy);
            }
            EXPECT_EQ(runs["1"].exitCode, 1) << way.name << runs["1"].out;
            EXPECT_NE(runs["1"].out.find("FOLDER27.ZIP: a folder"), std::string::npos) << way.name << runs["1"].out;
            for (const char* jobs : {"", "8"}) {
                EXPECT_EQ(runs[jobs].exitCode, runs["1"].exitCode) << way.name << " --jobs " << jobs;
                EXPECT_EQ(runs[jobs].out, runs["1"].out) << way.name << " --jobs " << jobs;
                EXPECT_EQ(after[jobs], after["1"]) << way.name << " --jobs " << jobs;
            }
        }
    }
};

} // namespace

TEST_F(SideBySide, TheOutputAndTheArchivesAreThoseOfOneArchiveAtATime) {
    expectTheRunsOfOneArchiveAtATime({
        {"questions", {}, "xYREADME\nyADDFILE.TXT\nYKESTRA.CMT\n"},
        {"unattended", {"--erase", "README", "--add", "ADDFILE.TXT", "--comment", "KESTRA.CMT"}, std::nullopt},
        {"dry run", {"--dry-run", "--erase", "README", "--comment", "KESTRA.CMT"}, std::nullopt},
    });
}

// With too few descriptors for every start ahead, some commands cannot start side by side while later
// archives have run already: those run in line, and nothing runs twice.
TEST_F(SideBySide, WithFewDescriptorsTheOutputAndTheArchivesAreThoseOfOneArchiveAtATime) {
    expectTheRunsOfOneArchiveAtATime({
        {"unattended", {"--erase", "README", "--comment", "KESTRA.CMT"}, std::nullopt, 32},
        {"questions", {}, "xYREADME\nnYKESTRA.CMT\n", 32},
    });
}

// A tree of folders of a few archives each, unattended with -r: side by side, the output, the exit status,
// every archive and every folder's times are those of --jobs 1, whatever stands in the middle of the tree.
TEST_F(SideBySide, ATreeRunsAsItRunsOneArchiveAtATime) {
    struct Tree {
        const char* name;
        // The folder of the tree that stands in the middle as the case has it, or none.
        const char* middle;
        // The expected line of the middle folder, where it is one.
        const char* middleLine;
    };
    const Tree trees[] = {
        {"plain tree", nullptr, nullptr},
        {"a folder held by another run", "held",
         "run/d3held/: another run is working in this folder, held by process N (kestra) of user "},
        {"a folder with no archives", "empty", "run/d3empty/: no .ZIP archives\n"},
        {"a folder whose listing fails", "unlisted", nullptr},
    };
    for (const Tree& tree : trees) {
        SCOPED_TRACE(tree.name);
        const fs::path source = folder / "source";
        const std::time_t given = localTime(2001, 1, 1, 0, 0);
        makeTree(source, tree.middle, given);

        std::map<std::string, RunResult> runs;
        std::map<std::string, std::map<std::string, std::string>> after;
        for (const char* jobs : {"1", "", "8"}) {
            const fs::path copy = folder / "run";
            ASSERT_EQ(runTool({"cp", "-a", source.string(), copy.string()}).exitCode, 0);
            std::optional<kestra::testing::FolderHolder> holder;
            if (tree.middle != nullptr && std::string(tree.middle) == "held")
                holder.emplace((copy / "d3held").string(), "kestra");
            std::vector<std::string> argv = {(binDir / "kestra").string(), "-r"};
            if (*jobs != '\0') argv.insert(argv.end(), {"--jobs", jobs});
            argv.insert(argv.end(),
                        {"--erase", "README", "--add", "run/ADDFILE.TXT", "--comment", "run/KESTRA.CMT", "run"});
            RunOptions options;
            options.folder = folder.path();
            runs[jobs] = runTool(argv, options);
            holder.reset();
            // The holder's process number differs from run to run.
            runs[jobs].out =
                std::regex_replace(runs[jobs].out, std::regex("held by process [0-9]+ "), "held by process N ");
            after[jobs] = treeOf(copy, given);
            fs::remove_all(copy);
        }
        fs::remove_all(source);
        const std::string& one = runs["1"].out;
        EXPECT_EQ(runs["1"].exitCode, 1) << one;
        EXPECT_NE(one.find("run/d2/BROKEN8.ZIP: "), std::string::npos) << one;
        if (tree.middleLine != nullptr) {
            EXPECT_NE(one.find(tree.middleLine), std::string::npos) << one;
        }
        if (tree.middle != nullptr && std::string(tree.middle) == "unlisted") {
            EXPECT_NE(one.find("run/d3unlisted/: can't list this folder"), std::string::npos) << one;
        }
        // A folder with no archive changed keeps its times; the held one is not touched.
        EXPECT_EQ(after["1"].at("d3/"), "changed");
        if (tree.middle != nullptr) {
            EXPECT_EQ(after["1"].at(std::string("d3") + tree.middle + "/"), "kept");
        }
        // Every folder after the middle one ran.
        EXPECT_NE(one.find("run/d5/ARC18.ZIP: "), std::string::npos) << one;
        for (const char* jobs : {"1", "", "8"}) EXPECT_EQ(workFilesIn(after[jobs]), std::vector<std::string>{}) << jobs;
        for (const char* jobs : {"", "8"}) {
            EXPECT_EQ(runs[jobs].exitCode, runs["1"].exitCode) << " --jobs " << jobs;
            EXPECT_EQ(runs[jobs].out, one) << " --jobs " << jobs;
            EXPECT_EQ(after[jobs], after["1"]) << " --jobs " << jobs;
        }
    }
}

// Ctrl-C or SIGTERM to the tool in the middle of a tree (and of its fourth folder run alone), one at a time,
// by default and with --jobs 8: it comes while the first archive of the fourth folder is being edited (its
// archiver waits for the test there), when the archives after it may all have been started and ended. The
// run stops there as a batch stops, never as if it had not come; every archive is as it was or as a whole
// run makes it, and is new exactly where the output says what was done to it (in the next folders too,
// where they ran ahead), and every folder is left without a work file, its times put back where nothing in
// it changed.
TEST_F(SideBySide, ASignalInTheMiddleOfATreeStopsItThereAndLeavesEveryFolderClean) {
    const fs::path source = folder / "source";
    const std::time_t given = localTime(2001, 1, 1, 0, 0);
    makeTree(source, nullptr, given);
    // The tool and its interpreter beside an archiver that holds ARC10's edit until the test lets it go.
    const fs::path bin = folder / "bin";
    fs::create_directory(bin);
    for (const char* program : {"kestra", "kestra-shell"}) fs::copy_file(binDir / program, bin / program);
    writeFile(bin / "pkzip",
              "#!/bin/sh\n"
              // Each archive's run starts the script, never a fork of its server form, which it refuses.
              "[ \"$1\" = --serve-forks ] && exit 1\n"
              "case \" $* \" in *\" ARC10 \"*)\n"
              "  : > \"$KESTRA_TEST_HELD\"\n"
              "  while [ ! -e \"$KESTRA_TEST_GO\" ]; do sleep 0.01; done ;;\n"
              "esac\n"
              "exec \"" +
                  (binDir / "pkzip").string() + "\" \"$@\"\n");
    fs::permissions(bin / "pkzip", fs::perms::owner_all);
    const std::vector<std::string> edits = {"--erase",         "README",    "--add",
                                            "run/ADDFILE.TXT", "--comment", "run/KESTRA.CMT"};

    // What a whole run makes of the tree.
    const fs::path copy = folder / "run";
    ASSERT_EQ(runTool({"cp", "-a", source.string(), copy.string()}).exitCode, 0);
    std::vector<std::string> whole = {(binDir / "kestra").string(), "-r"};
    whole.insert(whole.end(), edits.begin(), edits.end());
    whole.push_back("run");
    RunOptions inTop;
    inTop.folder = folder.path();
    ASSERT_EQ(runTool(whole, inTop).exitCode, 1);
    const std::map<std::string, std::string> made = treeOf(copy, given);
    fs::remove_all(copy);
    const std::map<std::string, std::string> found = treeOf(source, given);

    struct Stop {
        int signal;
        const char* line;
        int exitStatus;
    };
    for (const bool tree : {true, false})
        for (const Stop& stop : {Stop{SIGINT, "Stopped by Ctrl-C ", 130}, Stop{SIGTERM, "Stopped by SIGTERM ", 143}})
            for (const char* jobs : {"1", "", "8"}) {
                SCOPED_TRACE(std::string(tree ? "the tree, " : "its fourth folder, ") + stop.line + "--jobs " + jobs);
                ASSERT_EQ(runTool({"cp", "-a", source.string(), copy.string()}).exitCode, 0);
                const fs::path held = folder / "held", go = folder / "go";
                int out[2];
                ASSERT_EQ(::pipe(out), 0);
                const pid_t tool = ::fork();
                ASSERT_GE(tool, 0);
                if (tool == 0) {
                    ::dup2(out[1], STDOUT_FILENO);
                    ::dup2(out[1], STDERR_FILENO);
                    ::close(out[0]);
                    if (::chdir(folder.path().c_str()) != 0) ::_exit(120);
                    ::setenv("KESTRA_TEST_HELD", held.c_str(), 1);
                    ::setenv("KESTRA_TEST_GO", go.c_str(), 1);
                    std::vector<std::string> words = {(bin / "kestra").string()};
                    if (tree) words.push_back("-r");
                    if (*jobs != '\0') words.insert(words.end(), {"--jobs", jobs});
                    words.insert(words.end(), edits.begin(), edits.end());
                    words.push_back(tree ? "run" : "run/d3");
                    std::vector<char*> argv;
                    for (std::string& word : words) argv.push_back(word.data());
                    argv.push_back(nullptr);
                    ::execv(argv[0], argv.data());
                    ::_exit(121);
                }
                ::close(out[1]);
                // The signal to the tool alone, once ARC10's archiver holds its edit; then the edit goes on.
                for (int waited = 0; !fs::exists(held) && waited < 6000; ++waited)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                ASSERT_TRUE(fs::exists(held));
                ::kill(tool, stop.signal);
                writeFile(go, "");
                std::string output;
                char buffer[4096];
                for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
                    output.append(buffer, static_cast<std::size_t>(got));
                ::close(out[0]);
                int status = 0;
                ASSERT_EQ(::waitpid(tool, &status, 0), tool);
                const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                EXPECT_EQ(exitStatus, stop.exitStatus) << output;
                const std::size_t at = output.find(stop.line);
                ASSERT_NE(at, std::string::npos) << output;
                const std::string stopLine = output.substr(at, output.find('\n', at) - at);
                const std::map<std::string, std::string> after = treeOf(copy, given);
                fs::remove_all(copy);
                fs::remove(held);
                fs::remove(go);

                EXPECT_EQ(workFilesIn(after), std::vector<std::string>{}) << output;
                std::map<std::string, bool> folderChanged;
                for (const auto& [path, bytes] : after) {
                    if (!path.ends_with(".ZIP") || path.find("BROKEN") != std::string::npos) continue;
                    SCOPED_TRACE(path);
                    const bool isNew = bytes == made.at(path);
                    EXPECT_TRUE(isNew || bytes == found.at(path));
                    // Alone, the folder's archives are named without it.
                    const std::string name = tree ? "run/" + path : fs::path(path).filename().string();
                    const bool told = output.find("\n" + name + ": comment replaced\n") != std::string::npos ||
                                      output.starts_with(name + ": comment replaced\n") ||
                                      (stopLine.find(", " + name + ": ") != std::string::npos &&
                                       stopLine.find("comment replaced") != std::string::npos);
                    EXPECT_EQ(isNew, told) << output;
                    folderChanged[fs::path(path).parent_path().string() + "/"] |= isNew;
                }
                // One at a time, the first three folders were done before the fourth began, and nothing of a
                // folder after the fourth is done; side by side, where the run itself was when ARC10 held its
                // edit depends on the machine, and each archive is as the output tells it (above).
                if (std::string(jobs) == "1") {
                    if (tree) {
                        for (const char* done : {"d0/", "d1/", "d2/"}) EXPECT_TRUE(folderChanged[done]) << output;
                    }
                    EXPECT_FALSE(folderChanged["d4/"]) << output;
                    EXPECT_FALSE(folderChanged["d5/"]) << output;
                }
                for (const auto& [path, changed] : folderChanged)
                    EXPECT_EQ(after.at(path), changed ? "changed" : "kept");
            }
    fs::remove_all(source);
}

TEST_F(SideBySide, CtrlCLeavesEveryArchiveOldOrNewAndStartsNothingMore) {
    // Archives large enough that several edits are under way when the interrupt comes.
    std::string bulk;
    for (long long i = 0; bulk.size() < 3'000'000; ++i) bulk += std::to_string(i * 7919) + "\n";
    std::map<std::string, std::string> originals;
    for (int i = 1; i <= 40; ++i) {
        const std::string name = "BIG" + std::to_string(i) + ".ZIP";
        makeZip(folder / name, {{"README", "Read me\r\n"}, {"bulk.txt", bulk + std::to_string(i)}}, "",
                localTime(1990, 1, 1, 12, 0));
        originals[name] = readFile(folder / name);
    }
    writeFile(folder / "ADDFILE.TXT", addedText);

    // The tool in a process group of its own, as at a terminal: Ctrl-C reaches it and every command.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t tool = ::fork();
    ASSERT_GE(tool, 0);
    if (tool == 0) {
        ::setpgid(0, 0);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::close(out[0]);
        if (::chdir(folder.path().c_str()) != 0) ::_exit(120);
        const std::string kestra = (binDir / "kestra").string();
        ::execl(kestra.c_str(), kestra.c_str(), "--jobs", "8", "--erase", "README", "--add", "ADDFILE.TXT",
                static_cast<char*>(nullptr));
        ::_exit(121);
    }
    ::setpgid(tool, tool);
    ::close(out[1]);
    // The interrupt once the fourth archive has been reported, with more of them under way.
    std::string output;
    bool sent = false;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got <= 0) break;
        output.append(buffer, static_cast<std::size_t>(got));
        std::size_t reported = 0;
        for (std::size_t at = output.find(" added\n"); at != std::string::npos; at = output.find(" added\n", at + 1))
            ++reported;
        if (!sent && reported >= 4) {
            ::kill(-tool, SIGINT);
            sent = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(tool, &status, 0), tool);
    ASSERT_TRUE(sent) << output;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status << output;
    EXPECT_NE(output.find("Stopped by Ctrl-C at archive "), std::string::npos) << output;

    // The stop line names the archive the batch stopped at and says what was done to it; every other archive
    // an edit reached is told in a line of its own, and counted.
    const std::size_t stop = output.find("Stopped by Ctrl-C at archive ");
    const std::string stopLine = output.substr(stop, output.find('\n', stop) - stop);
    const std::string stopped = stopLine.substr(stopLine.find(", ") + 2, stopLine.find(':') - stopLine.find(", ") - 2);
    // A line of the output that starts with start and ends with end.
    const auto hasLine = [&](const std::string& start, const std::string& end) {
        for (std::size_t at = 0; at < output.size();) {
            const std::size_t next = std::min(output.find('\n', at), output.size());
            const std::string_view line(output.data() + at, next - at);
            if (line.starts_with(start) && line.ends_with(end)) return true;
            at = next + 1;
        }
        return false;
    };
    int changed = 0, bothDone = 0;
    for (const auto& [name, bytes] : originals) {
        SCOPED_TRACE(name);
        const fs::path archive = folder / name;
        const bool told = hasLine(name + ": ", "README erased");
        if (readFile(archive) == bytes) {
            EXPECT_FALSE(told);
            continue;
        }
        ++changed;
        EXPECT_EQ(unzipTestProblems(archive), "");
        // One whole edit or both, never a half-written archive.
        const std::string members = memberNames(archive);
        EXPECT_TRUE(members == "bulk.txt\n" || members == "bulk.txt\nADDFILE.TXT\n") << members;
        const bool added = members == "bulk.txt\nADDFILE.TXT\n";
        if (name == stopped) {
            EXPECT_NE(stopLine.find("README erased"), std::string::npos) << stopLine;
            EXPECT_EQ(stopLine.find("ADDFILE.TXT added") != std::string::npos, added) << stopLine;
            continue;
        }
        EXPECT_TRUE(told) << output;
        EXPECT_EQ(hasLine(name + ": ", "ADDFILE.TXT added"), added) << output;
        if (added)
            ++bothDone;
        else
            EXPECT_TRUE(hasLine(name + ": interrupted; README erased", "")) << output;
    }
    EXPECT_GE(changed, 4) << output;
    EXPECT_LT(changed, 40) << output;
    EXPECT_NE(output.find("\n" + std::to_string(bothDone) + (bothDone == 1 ? " archive" : " archives") +
                          " changed, 0 with nothing to do, "),
              std::string::npos)
        << output;
    // No work file or temporary left behind.
    for (const auto& name : folderNames(folder.path()))
        EXPECT_TRUE(originals.count(name) == 1 || name == "ADDFILE.TXT") << name;
}
