// One archiver run per archive: the folder run by default (the bundled interpreter, each archive's edits
// in one pkzip run) and with COMSPEC naming kestra-shell (each edit a pkzip run of its own through it) gives
// the same screen, the same archives and the same dates.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "tests/e2e/e2e_support.h"

using namespace kestra::e2e;

namespace {

// An archive made by Info-ZIP zip with options of its own (stored members, Zip64), dated as given.
void makeZipWith(const fs::path& archive, const std::vector<std::string>& zipOptions,
                 const std::map<std::string, std::string>& members, std::time_t when) {
    TempFolder staging;
    std::vector<std::string> argv = {"zip", "-q", "-X"};
    argv.insert(argv.end(), zipOptions.begin(), zipOptions.end());
    argv.push_back(archive.string());
    for (const auto& [name, bytes] : members) {
        writeFile(staging / name, bytes);
        argv.push_back(name);
    }
    RunOptions options;
    options.folder = staging.path();
    ASSERT_EQ(runTool(argv, options).exitCode, 0);
    setModified(archive, when);
}

// The archives of a download folder, one of each kind, and the files the run takes.
void makeFolder(const fs::path& folder) {
    const std::string bulk(5000, 'b');
    const std::time_t when = localTime(1993, 6, 14, 15, 42);
    makeZip(folder / "PLAIN.ZIP", {{"README", "Read me\r\n"}, {"DATA.TXT", bulk}}, "old", when);
    makeZip(folder / "NOREADME.ZIP", {{"DATA.TXT", bulk}}, "", localTime(1990, 1, 2, 9, 5));
    makeZip(folder / "HASADD.ZIP", {{"README", "Read me\r\n"}, {"ADDFILE.TXT", "An older one.\r\n"}}, "",
            localTime(1991, 3, 4, 23, 59));
    makeZip(folder / "ONLYREAD.ZIP", {{"README", "Read me\r\n"}}, "", localTime(1992, 5, 6, 0, 1));
    makeZipWith(folder / "STORED.ZIP", {"-0"}, {{"README", "Read me\r\n"}, {"DATA.TXT", bulk}},
                localTime(1994, 7, 8, 12, 0));
    makeZipWith(folder / "ZIP64.ZIP", {"-fz"}, {{"README", "Read me\r\n"}, {"DATA.TXT", bulk}},
                localTime(1995, 9, 10, 6, 30));
    // A self-extractor: a stub before the archive, its offsets adjusted.
    makeZip(folder / "STUB.ZIP", {{"README", "Read me\r\n"}, {"DATA.TXT", bulk}}, "", when);
    writeFile(folder / "STUB.ZIP", "MZ" + std::string(510, 's') + readFile(folder / "STUB.ZIP"));
    ASSERT_EQ(runTool({"zip", "-q", "-A", (folder / "STUB.ZIP").string()}).exitCode, 0);
    setModified(folder / "STUB.ZIP", localTime(1996, 11, 12, 18, 18));
    makeZip(folder / "CRLF.ZIP", {{"README", "Read me\r\n"}}, "First line\r\nSecond line\r\n",
            localTime(1997, 2, 3, 4, 5));
    makeZip(folder / "Long Name With Blanks.zip", {{"README", "Read me\r\n"}}, "", localTime(1998, 8, 9, 10, 11));
    writeFile(folder / "DAMAGED.ZIP", "PK\x03\x04 not an archive after all\r\n");
    setModified(folder / "DAMAGED.ZIP", when);
    fs::create_directory(folder / "FOLDER.ZIP");
    writeFile(folder / "ADDFILE.TXT", "Added to every archive.\r\n");
    writeFile(folder / "KESTRA.CMT", "A comment for all.\r\n");
}

// Every file of the folder, its bytes and its date to the minute.
std::map<std::string, std::pair<std::string, std::time_t>> filesOf(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, std::time_t>> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = {entry.is_regular_file() ? readFile(entry.path()) : "<folder>",
                                                   modified(entry.path()) / 60};
    return files;
}

// The three programs beside an archiver that notes each of its runs, one line each, then runs pkzip; any
// user may run them and note a run, so that a run as another user is counted too.
class CountingArchiver {
public:
    CountingArchiver() {
        fs::permissions(folder_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
        for (const char* program : {"kestra", "kestra-shell"}) fs::copy_file(binDir / program, folder_ / program);
        fs::copy_file(binDir / "pkzip", folder_ / "pkzip.real");
        writeFile(log(), "", 0666);
        fs::permissions(log(),
                        fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
        writeFile(folder_ / "pkzip",
                  "#!/bin/sh\nprintf '%s\\n' \"$1\" >>" + log().string() + "\nexec " + (folder_ / "pkzip.real") +
                      " \"$@\"\n",
                  0755);
    }
    std::string kestra() const { return folder_ / "kestra"; }
    std::string shell() const { return folder_ / "kestra-shell"; }
    fs::path log() const { return folder_ / "runs.log"; }
    // The starts noted since the last call, each by its first argument, one a line.
    std::string takeRuns() {
        const std::string noted = readFile(log());
        EXPECT_EQ(::truncate(log().c_str(), 0), 0);
        return noted;
    }

private:
    TempFolder folder_{"kestra-programs"};
};

struct Way {
    const char* name;
    std::vector<std::string> options;
    std::string keys;
    // A line the screen shows.
    std::string shows = "DAMAGED.ZIP: damaged or ambiguous";
};

// How each copy of the folder is run: as the user the tests run as, or as another user for whom the
// folder is made (its own) after the copy, with the archive it may not write.
struct RunAs {
    std::vector<std::string> prefix;
    std::function<void(const fs::path&)> prepare;
};

class OneRun : public EndToEndTest {
protected:
    void expectTheSameAsThreeRuns(const std::vector<Way>& ways, const RunAs& runAs = {}) {
        const fs::path source = folder / "source";
        fs::create_directories(source);
        makeFolder(source);
        // The archives an edit reaches: every one listed.
        const int archives = 11 + (runAs.prepare ? 1 : 0);
        CountingArchiver programs;
        for (const Way& way : ways) {
            for (const char* jobs : {"1", ""}) {
                std::map<std::string, RunResult> runs;
                std::map<std::string, decltype(filesOf(source))> after;
                std::map<std::string, std::string> archiverRuns;
                for (const std::string comspec : {"", "COMSPEC"}) {
                    const fs::path copy = folder / "run";
                    ASSERT_EQ(runTool({"cp", "-a", source.string(), copy.string()}).exitCode, 0);
                    if (runAs.prepare) runAs.prepare(copy);
                    std::vector<std::string> argv = runAs.prefix;
                    argv.push_back(programs.kestra());
                    if (*jobs != '\0') argv.insert(argv.end(), {"--jobs", jobs});
                    argv.insert(argv.end(), way.options.begin(), way.options.end());
                    RunOptions options;
                    options.folder = copy;
                    options.input = way.keys;
                    options.environment = {comspec.empty() ? "COMSPEC" : "COMSPEC=" + programs.shell()};
                    runs[comspec] = runTool(argv, options);
                    after[comspec] = filesOf(copy);
                    archiverRuns[comspec] = programs.takeRuns();
                    fs::remove_all(copy);
                }
                SCOPED_TRACE(std::string(way.name) + ", --jobs " + (*jobs ? jobs : "default"));
                EXPECT_EQ(runs[""].exitCode, runs["COMSPEC"].exitCode);
                EXPECT_EQ(runs[""].out, runs["COMSPEC"].out);
                EXPECT_EQ(after[""], after["COMSPEC"]);
                EXPECT_NE(runs[""].out.find(way.shows), std::string::npos) << runs[""].out;
                // Through the user's interpreter, each edit is an archiver run of its own; by default, one at a
                // time or side by side, the archiver starts once, as the server that forks each archive's one run.
                const std::string& ownRuns = archiverRuns["COMSPEC"];
                EXPECT_GE(std::count(ownRuns.begin(), ownRuns.end(), '\n'), 2 * archives) << ownRuns;
                EXPECT_EQ(ownRuns.find("--serve-forks"), std::string::npos) << ownRuns;
                EXPECT_EQ(archiverRuns[""], "--serve-forks\n") << runs[""].out;
            }
        }
    }
};

} // namespace

TEST_F(OneRun, TheScreenTheArchivesAndTheDatesAreThoseOfARunPerEdit) {
    expectTheSameAsThreeRuns({
        {"questions", {}, "xYREADME\nyADDFILE.TXT\nYKESTRA.CMT\n"},
        {"unattended", {"--erase", "README", "--add", "ADDFILE.TXT", "--comment", "KESTRA.CMT"}, ""},
        {"dry run", {"--dry-run", "--erase", "README", "--add", "ADDFILE.TXT", "--comment", "KESTRA.CMT"}, ""},
    });
}

TEST_F(OneRun, AFileToAddThatCannotBeReadFailsAsInARunPerEdit) {
    // A dangling link: the file to add is named, but nothing can be read through it.
    fs::create_directories(folder / "source");
    fs::create_symlink("/nonexistent/ADDFILE.TXT", fs::path(folder / "source") / "GONE.TXT");
    expectTheSameAsThreeRuns({
        {"questions",
         {},
         "xYREADME\nyGONE.TXT\nYKESTRA.CMT\n",
         "PLAIN.ZIP: the file to add could not be read; README erased; comment replaced"},
    });
}

TEST_F(OneRun, AnArchiveThatMayNotBeWrittenFailsAsInARunPerEdit) {
    // Root writes any file whatever its mode: the runs are made as another user, whose folder it is, and
    // for whom one archive is read-only.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    if (!kestra::testing::haveTool("setpriv")) GTEST_SKIP() << "needs setpriv";
    const uid_t nobody = 65534;
    fs::create_directories(folder / "source");
    makeZip(fs::path(folder / "source") / "READONLY.ZIP", {{"README", "Read me\r\n"}, {"DATA.TXT", "data\r\n"}}, "",
            localTime(1993, 1, 2, 3, 4));
    ASSERT_EQ(::chown(folder.path().c_str(), nobody, nobody), 0);
    RunAs another;
    another.prefix = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    another.prepare = [&](const fs::path& copy) {
        ASSERT_EQ(runTool({"chown", "-R", "65534:65534", copy.string()}).exitCode, 0);
        fs::permissions(copy / "READONLY.ZIP", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    };
    expectTheSameAsThreeRuns(
        {{"questions", {}, "xYREADME\nyADDFILE.TXT\nYKESTRA.CMT\n", "READONLY.ZIP: may not be written"},
         {"unattended",
          {"--erase", "README", "--add", "ADDFILE.TXT", "--comment", "KESTRA.CMT"},
          "",
          "READONLY.ZIP: may not be written"}},
        another);
}
