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
        fs::create_directory(source);
        // Six folders of three archives of the mixed kinds, the case's folder after the third.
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
        if (tree.middle != nullptr) {
            const fs::path middle = source / (std::string("d3") + tree.middle);
            fs::create_directory(middle);
            if (std::string(tree.middle) != "empty")
                makeZip(middle / "MIDDLE.ZIP", {{"README", "r\r\n"}}, "", localTime(1991, 4, 1, 9, 30));
            // A folder in the capture file's place: the listing cannot be written.
            if (std::string(tree.middle) == "unlisted") fs::create_directory(middle / "jxqrtemp.fil");
        }
        writeFile(source / "ADDFILE.TXT", addedText);
        writeFile(source / "KESTRA.CMT", commentText);
        const std::time_t given = localTime(2001, 1, 1, 0, 0);
        for (const auto& entry : fs::recursive_directory_iterator(source))
            if (entry.is_directory()) setModified(entry.path(), given);
        setModified(source, given);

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
        for (const auto& [path, bytes] : after["1"]) {
            const std::string name = fs::path(path).filename().string();
            EXPECT_TRUE(name != "jxqrtemp.fil" || path.ends_with("/")) << path;
            EXPECT_NE(name, "zipzxqr.fil") << path;
        }
        for (const char* jobs : {"", "8"}) {
            EXPECT_EQ(runs[jobs].exitCode, runs["1"].exitCode) << " --jobs " << jobs;
            EXPECT_EQ(runs[jobs].out, one) << " --jobs " << jobs;
            EXPECT_EQ(after[jobs], after["1"]) << " --jobs " << jobs;
        }
    }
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
