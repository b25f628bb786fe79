// A batch taken back: kestra --keep-old KEPT keeps each archive's old file by a hard link, and kestra
// --put-back KEPT puts each back where its archive is still the file the batch made, byte for byte and date
// for date; an archive changed since is left and named, and a KEPT that can't be used is refused before
// anything is touched.

#include <sys/file.h>

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"
#include "tests/support/folder_holder.h"

using namespace kestra::e2e;

namespace {

// A name out of ASCII, with a blank and the manifest's escape character in it.
const std::string uberName =
    "\xC3\x9C"
    "BER 100%.zip";

// What the put-back must give back of each file: its bytes, its modification time to the nanosecond, its
// mode and owner.
struct FileState {
    std::string bytes;
    std::int64_t modified = 0;
    mode_t mode = 0;
    uid_t owner = 0;
    // Compares the four fields in turn, so a single nanosecond or mode bit off makes two states
    // differ.
    friend bool operator==(const FileState&, const FileState&) = default;
};

// gtest prints a failed comparison through this. The bytes are given by their count, so an archive
// isn't dumped on the screen; two states that differ in owner, or in bytes of equal length,
// therefore print alike. The stream is set back to decimal after the mode, or the sizes printed
// next would come out octal.
std::ostream& operator<<(std::ostream& out, const FileState& state) {
    return out << state.bytes.size() << " bytes, modified " << state.modified << ", mode " << std::oct << state.mode
               << std::dec;
}

// Every regular file below top by its path from top.
std::map<std::string, FileState> filesBelow(const fs::path& top) {
    std::map<std::string, FileState> files;
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        struct stat st {};
        // lstat looks at the entry itself, so a symbolic link is passed over like a folder, not
        // read through to its target.
        if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Seconds and nanoseconds are joined into one number: 2 s and 5 ns give 2000000005. The LL
        // factor keeps the product in 64 bits.
        files[fs::relative(entry.path(), top).string()] = {
            readFile(entry.path()), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec, st.st_mode, st.st_uid};
    }
    return files;
}

// The folder's own modification time, in nanoseconds. It moves when an entry is made, renamed or
// removed in the folder, so it shows a file that came and went between two looks, which comparing
// filesBelow would miss.
std::int64_t folderModified(const fs::path& folder) {
    struct stat st {};
    ::lstat(folder.c_str(), &st);
    return st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec;
}

// The archive names the manifest of a folder of kept archives names, in its order, unescaped.
std::vector<std::string> manifestArchives(const fs::path& kept) {
    std::vector<std::string> names;
    // Splitting at blanks works because a blank inside a name is escaped in the manifest. The
    // number is read to get past it and then dropped, so equal names from two folders come out as
    // two equal entries.
    std::istringstream lines(readFile(kept / "kestra-kept.txt"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string kind, number, name;
        words >> kind >> number >> name;
        // Other lines, such as the heading "kestra kept archives 1", begin with another word and
        // are skipped.
        if (kind != "archive") continue;
        std::string plain;
        for (std::size_t i = 0; i < name.size(); ++i) {
            // An escape is a percent sign and two hex digits: "100%25.zip" gives "100%.zip". The
            // bound asks for both digits to be there; a percent sign nearer the end is taken as it
            // stands.
            if (name[i] == '%' && i + 2 < name.size()) {
                // Goes byte by byte: "%C3" is 195, cast to the single byte 0xC3, so a UTF-8 letter
                // is put together again from its two escapes.
                plain += static_cast<char>(std::stoi(name.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                plain += name[i];
            }
        }
        names.push_back(plain);
    }
    return names;
}

// How a batch is run: typed answers or options, one at a time or side by side, the default interpreter or
// COMSPEC naming the bundled one.
struct BatchWay {
    const char* name;
    // True feeds the three edits to kestra as input; false passes them as options. The options
    // below go on the command line in both cases.
    bool typed;
    std::vector<std::string> options;
    bool comspec;
};

class KeepOld : public EndToEndTest {
protected:
    // Also called by a test itself, to build the folders again after removing them. It doesn't
    // make the kept folder: that is left to the batch, and a test checks that a dry run doesn't
    // create it.
    void SetUp() override {
        EndToEndTest::SetUp();
        fs::create_directories(archives);
        fs::create_directories(answers);
        writeFile(answers / "ADDFILE.TXT", "Added to every archive.\r\n");
        writeFile(answers / "KESTRA.CMT", "The new comment.\r\n");
        // One member for the batch to erase and one that has to stay.
        const std::map<std::string, std::string> members = {{"README", "Read me.\r\n"}, {"DATA.TXT", "Data.\r\n"}};
        makeZip(archives / "ALPHA.ZIP", members, "old comment", localTime(1987, 3, 17, 13, 5));
        makeZip(archives / "Bravo Long Name.zip", members, "", localTime(1994, 2, 14, 0, 30));
        makeZip(archives / uberName, members, "", localTime(2003, 1, 2, 12, 30));
        // With no README there is nothing to erase here, yet the added file and the comment still
        // change the archive, so the batch keeps its old file too. Its mode, set below, is one the
        // put-back has to restore.
        makeZip(archives / "NOREADME.ZIP", {{"DATA.TXT", "Data.\r\n"}}, "", localTime(1991, 12, 5, 22, 40));
        // Odd seconds and nanoseconds, which no listing shows, come back too.
        struct timespec times[2] = {{localTime(1999, 9, 9, 9, 9) + 37, 123456789},
                                    {localTime(1999, 9, 9, 9, 9) + 37, 123456789}};
        ::utimensat(AT_FDCWD, (archives / "ALPHA.ZIP").c_str(), times, 0);
        ::chmod((archives / "NOREADME.ZIP").c_str(), 0640);
        // Not an archive: it fails, and the batch keeps nothing of it.
        writeFile(archives / "BROKEN.ZIP", "not an archive\r\n");
        setModified(archives / "BROKEN.ZIP", localTime(1990, 1, 1, 10, 0));
    }

    // Runs the three edits over the archive folder with the old files going to kept. Because of
    // BROKEN.ZIP a full run is expected to end with status 1, not 0, even when the other four
    // archives went well.
    RunResult batch(const BatchWay& way, std::vector<std::string> extra = {}) {
        RunOptions options;
        std::vector<std::string> argv = {(binDir / "kestra").string(), "--keep-old", kept.string()};
        argv.insert(argv.end(), way.options.begin(), way.options.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (way.typed) {
            // Each Y is followed by the answer it opens and a line end: the member to erase, the
            // file to add, the comment file. They are the same three edits as the options below,
            // so both ways have to leave the same result.
            options.input =
                "xYREADME\nY" + (answers / "ADDFILE.TXT").string() + "\nY" + (answers / "KESTRA.CMT").string() + "\n";
        } else {
            const std::vector<std::string> given = {"--erase",   "README",
                                                    "--add",     (answers / "ADDFILE.TXT").string(),
                                                    "--comment", (answers / "KESTRA.CMT").string()};
            argv.insert(argv.end(), given.begin(), given.end());
        }
        argv.push_back(archives.string());
        if (way.comspec) options.environment.push_back("COMSPEC=" + (binDir / "kestra-shell").string());
        return runTool(argv, options);
    }

    // The archive folder is not passed: kestra has to learn from what is in kept where each old
    // file belongs.
    RunResult putBack(std::vector<std::string> extra = {}) {
        std::vector<std::string> argv = {(binDir / "kestra").string(), "--put-back", kept.string()};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runTool(argv);
    }

    // These paths are built from the base class's folder, which exists by then because a base is
    // constructed before the members of the derived class.
    fs::path archives = folder / "archives";
    fs::path answers = folder / "answers";
    // Read by batch and putBack at each call, so a test can point both at another folder by
    // assigning to it.
    fs::path kept = folder / "kept";
};

// The order counts: other tests take entry 0 as the plain run one at a time and entry 1 as the one
// side by side, and the first test knows by its address that entry 0 needs no new SetUp.
const BatchWay batchWays[] = {
    {"options, one at a time", false, {"--jobs", "1"}, false},
    {"options, side by side", false, {"--jobs", "4"}, false},
    {"typed answers, one at a time", true, {"--jobs", "1"}, false},
    {"typed answers, side by side", true, {"--jobs", "4"}, false},
    {"options, COMSPEC naming kestra-shell", false, {}, true},
    {"typed answers, COMSPEC naming kestra-shell", true, {}, true},
};

} // namespace

TEST_F(KeepOld, ABatchPutBackLeavesEveryArchiveByteForByteAndDateForDateAsItWas) {
    for (const BatchWay& way : batchWays) {
        SCOPED_TRACE(way.name);
        // gtest has already called SetUp for the first way. The later ones need it again, since
        // the end of each round removes the folders.
        if (&way != &batchWays[0]) SetUp();
        const auto before = filesBelow(archives);

        RunResult run = batch(way);
        ASSERT_EQ(run.exitCode, 1) << run.out;
        // Guards the comparison after the put-back: had the batch changed nothing, that one would
        // hold without any put-back.
        EXPECT_NE(filesBelow(archives), before) << run.out;
        // Only what the batch replaced is kept: the archive it failed in is not, and each kept file is the
        // old one itself (a hard link, no copy).
        std::vector<std::string> named = manifestArchives(kept);
        // The manifest's order need not be that of the names, least of all with archives done side
        // by side. In byte order uberName comes last, as its first byte, 0xC3, is above the ASCII
        // letters.
        std::sort(named.begin(), named.end());
        EXPECT_EQ(named, (std::vector<std::string>{"ALPHA.ZIP", "Bravo Long Name.zip", "NOREADME.ZIP", uberName}));
        // The top folder's old files are under "1". A missing one gives an empty FileState from
        // the temporary map, so the check fails with the name instead of throwing.
        for (const std::string& name : named) EXPECT_EQ(filesBelow(kept)["1/" + name], before.at(name)) << name;

        RunResult back = putBack();
        // Status 0 here, after the batch's 1: BROKEN.ZIP was not kept, so the put-back has four
        // archives to see to and none that fails.
        EXPECT_EQ(back.exitCode, 0) << back.out;
        EXPECT_NE(back.out.find("ALPHA.ZIP: put back\n"), std::string::npos) << back.out;
        EXPECT_NE(back.out.find("4 archives put back, 0 with nothing to do, 0 failed\n"), std::string::npos)
            << back.out;
        // The whole tree is compared, so a temporary file left beside the archives would fail this
        // as well as a wrong byte or date.
        EXPECT_EQ(filesBelow(archives), before);
        for (const std::string& name : named) {
            EXPECT_EQ(unzipTestProblems(archives / name), "") << name;
            EXPECT_EQ(kestra::testing::pythonTestProblems(archives / name), "") << name;
        }
        // Nothing is left of the batch in KEPT once all is put back.
        EXPECT_TRUE(fs::is_empty(kept)) << folderNames(kept).size();
        // The next way starts from nothing. kept goes too: after a failed check it could still
        // hold a manifest, and the next batch would be refused because of it.
        fs::remove_all(archives);
        fs::remove_all(answers);
        fs::remove_all(kept);
    }
}

TEST_F(KeepOld, ATreeIsKeptFolderByFolderAndPutBackWhole) {
    fs::create_directories(archives / "sub");
    // The same name as an archive in the folder above, so the two old files could not lie side by
    // side in one folder of kept.
    makeZip(archives / "sub" / "ALPHA.ZIP", {{"README", "Sub.\r\n"}}, "", localTime(1989, 5, 6, 7, 8));
    const auto before = filesBelow(archives);

    RunResult run = batch({"options, -r", false, {"-r"}, false});
    ASSERT_EQ(run.exitCode, 1) << run.out;
    // One numbered folder for each folder of archives, and a single manifest for both.
    EXPECT_EQ(folderNames(kept), (std::vector<std::string>{"1", "2", "kestra-kept.txt"}));
    RunResult back = putBack();
    EXPECT_EQ(back.exitCode, 0) << back.out;
    // Several folders: each archive named after its folder, as the batch names them.
    EXPECT_NE(back.out.find((archives / "sub" / "ALPHA.ZIP").string() + ": put back\n"), std::string::npos) << back.out;
    // The four from the top folder and the one in sub.
    EXPECT_NE(back.out.find("5 archives put back, 0 with nothing to do, 0 failed\n"), std::string::npos) << back.out;
    EXPECT_EQ(filesBelow(archives), before);
    EXPECT_TRUE(fs::is_empty(kept));
}

TEST_F(KeepOld, AnArchiveChangedReplacedOrRemovedSinceTheBatchIsLeftAndNamed) {
    const auto before = filesBelow(archives);
    ASSERT_EQ(batch(batchWays[0]).exitCode, 1);
    // Edited in place, replaced by another file, removed.
    {
        // Appending keeps the same file under the name but alters its size and date, which is to
        // be told as "changed". The block closes the stream, so the bytes are on disk before
        // kestra looks.
        std::ofstream append(archives / "ALPHA.ZIP", std::ios::binary | std::ios::app);
        append << "more";
    }
    writeFile(archives / "replacement", "another file\r\n");
    // The rename puts a different file under the old name, which is to be told as "replaced",
    // apart from an edit in place.
    fs::rename(archives / "replacement", archives / "Bravo Long Name.zip");
    fs::remove(archives / "NOREADME.ZIP");
    const auto changed = filesBelow(archives);

    RunResult dry = putBack({"--dry-run"});
    EXPECT_EQ(dry.exitCode, 1) << dry.out;
    // The one left to put back is uberName, the only archive of the four not touched above.
    EXPECT_NE(dry.out.find("1 archive would be put back, 0 with nothing to do, 3 failed:\n"), std::string::npos)
        << dry.out;
    EXPECT_EQ(filesBelow(archives), changed);

    // The second round shows that a refusal is lasting and harmless: the archive put back in the
    // first is gone from the manifest, so the count falls from 1 to 0, while the same three fail
    // again with their old files still kept.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE("put-back " + std::to_string(attempt));
        RunResult back = putBack();
        EXPECT_EQ(back.exitCode, 1) << back.out;
        const std::string stays = "; its old file stays in '" + (kept / "1").string() + "'\n";
        // The line end in front ties the match to the start of a line, so the name can't be found
        // in the middle of some other message.
        EXPECT_NE(back.out.find("\nALPHA.ZIP: changed since the batch" + stays), std::string::npos) << back.out;
        EXPECT_NE(back.out.find("\nBravo Long Name.zip: replaced since the batch" + stays), std::string::npos)
            << back.out;
        EXPECT_NE(back.out.find("\nNOREADME.ZIP: removed since the batch" + stays), std::string::npos) << back.out;
        EXPECT_NE(back.out.find(std::string(attempt == 1 ? "1 archive" : "0 archives") +
                                " put back, 0 with nothing to do, 3 failed:\n"),
                  std::string::npos)
            << back.out;
        // What changed since is as it was changed; the one the batch left is put back.
        auto now = filesBelow(archives);
        for (const char* name : {"ALPHA.ZIP", "Bravo Long Name.zip"}) EXPECT_EQ(now[name], changed.at(name)) << name;
        EXPECT_FALSE(fs::exists(archives / "NOREADME.ZIP"));
        EXPECT_EQ(now[uberName], before.at(uberName));
        // The three old files stay kept, and the manifest names them alone.
        std::vector<std::string> named = manifestArchives(kept);
        std::sort(named.begin(), named.end());
        EXPECT_EQ(named, (std::vector<std::string>{"ALPHA.ZIP", "Bravo Long Name.zip", "NOREADME.ZIP"}));
        for (const std::string& name : named) EXPECT_EQ(filesBelow(kept)["1/" + name], before.at(name)) << name;
    }
}

TEST_F(KeepOld, ADryRunKeepsNothingAndADryPutBackChangesNothing) {
    const auto before = filesBelow(archives);
    RunResult dry = batch(batchWays[0], {"--dry-run"});
    // A dry run reports BROKEN.ZIP's failure in its status just as a real run does.
    EXPECT_EQ(dry.exitCode, 1) << dry.out;
    EXPECT_EQ(filesBelow(archives), before);
    EXPECT_FALSE(fs::exists(kept));

    ASSERT_EQ(batch(batchWays[1]).exitCode, 1);
    const auto batched = filesBelow(archives);
    // Covers the manifest as well as the old files, so a dry put-back that dropped a settled entry
    // would be noticed.
    const auto keptFiles = filesBelow(kept);
    RunResult dryBack = putBack({"--dry-run"});
    EXPECT_EQ(dryBack.exitCode, 0) << dryBack.out;
    EXPECT_NE(dryBack.out.find("ALPHA.ZIP: would be put back\n"), std::string::npos) << dryBack.out;
    EXPECT_NE(dryBack.out.find("4 archives would be put back, 0 with nothing to do, 0 failed\n"), std::string::npos)
        << dryBack.out;
    EXPECT_EQ(filesBelow(archives), batched);
    EXPECT_EQ(filesBelow(kept), keptFiles);
}

TEST_F(KeepOld, AKeptFolderThatCantBeUsedIsRefusedBeforeAnythingIsTouched) {
    struct Case {
        const char* what;
        // Builds what the case needs and returns the folder to pass as KEPT. It runs before the
        // snapshots are taken, so what it creates counts as having been there.
        std::function<fs::path(const fs::path& archives, const fs::path& test)> keptFolder;
        std::vector<std::string> options;
        bool typed;
        std::string says;
    };
    // A hard link can't cross file systems, so a folder here can't take the old files of archives
    // elsewhere. The object lives to the end of the test, as a case's lambda refers to it.
    TempFolder shm("kestra-keep-old", "/dev/shm");
    struct stat shmStat {
    }, ownStat{};
    ::stat(shm.path().c_str(), &shmStat);
    ::stat(folder.path().c_str(), &ownStat);
    // Where /dev/shm is the test folder's file system too, that case is left out.
    const bool otherFileSystem = shmStat.st_dev != ownStat.st_dev;
    std::vector<Case> cases = {
        {"inside the archive folder",
         [](const fs::path& a, const fs::path&) { return a / "kept"; },
         {},
         false,
         "inside a folder the batch works on"},
        {"inside the archive folder, typed answers",
         [](const fs::path& a, const fs::path&) { return a / "kept"; },
         {},
         true,
         "inside a folder the batch works on"},
        {"the archive folder itself",
         [](const fs::path& a, const fs::path&) { return a; },
         {},
         false,
         "inside a folder the batch works on"},
        {"below it in a hidden folder, with -r",
         [](const fs::path& a, const fs::path&) {
             fs::create_directories(a / ".hidden");
             return a / ".hidden" / "kept";
         },
         {"-r"},
         false,
         "inside a folder the batch works on"},
        {"a symbolic link",
         [](const fs::path&, const fs::path& t) {
             // The link's target exists and would do as a folder, so the refusal is about the link
             // itself and not about a dangling one.
             fs::create_directories(t / "elsewhere");
             fs::create_symlink(t / "elsewhere", t / "link");
             return t / "link";
         },
         {},
         false,
         "a symbolic link"},
        {"a folder holding another batch's manifest",
         [](const fs::path&, const fs::path& t) {
             fs::create_directories(t / "used");
             // The heading alone, without a single entry, is enough for the folder to count as
             // taken.
             writeFile(t / "used" / "kestra-kept.txt", "kestra kept archives 1\n");
             return t / "used";
         },
         {},
         false,
         "holds the old archives of another batch"},
    };
    if (otherFileSystem)
        cases.push_back({"on another file system",
                         [&](const fs::path&, const fs::path&) { return shm / "kept"; },
                         {},
                         false,
                         "on another file system than the archives"});
    // Giving a folder to another user takes root, so without it the case is left out.
    if (::geteuid() == 0)
        cases.push_back({"another user's folder",
                         [](const fs::path&, const fs::path& t) {
                             fs::create_directories(t / "theirs");
                             // EXPECT and not ASSERT: a failed ASSERT returns without a value,
                             // which a lambda returning a path can't do.
                             EXPECT_EQ(::chown((t / "theirs").c_str(), 65534, 65534), 0);
                             return t / "theirs";
                         },
                         {},
                         false,
                         "belongs to another user"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path given = c.keptFolder(archives, folder.path());
        // symlink_status doesn't follow a link, so the link counts as existing in its own right.
        const bool existed = fs::exists(fs::symlink_status(given));
        const auto before = filesBelow(archives);
        const auto modifiedBefore = folderModified(archives);
        kept = given;

        RunResult run = batch({c.what, c.typed, c.options, false});

        // Status 2 marks a run refused at the start, apart from the 1 of a batch in which some
        // archive failed.
        EXPECT_EQ(run.exitCode, 2) << run.out;
        EXPECT_TRUE(run.out.starts_with("kestra: --keep-old '" + given.string() + "': " + c.says)) << run.out;
        // With the prefix checked above, one line end means the refusal is the whole output: in
        // the typed case no question was put before it.
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        EXPECT_EQ(filesBelow(archives), before);
        // Equal file lists would not show a probe file made and removed again; the folder's time
        // does.
        EXPECT_EQ(folderModified(archives), modifiedBefore);
        EXPECT_EQ(fs::exists(fs::symlink_status(given)), existed);
    }
}

TEST_F(KeepOld, AnInterruptStopsThePutBackBetweenTwoArchivesAndAPutBackAgainDoesTheRest) {
    const auto before = filesBelow(archives);
    ASSERT_EQ(batch(batchWays[0]).exitCode, 1);
    const std::vector<std::string> order = manifestArchives(kept);
    // Stops here on a wrong count, since the entries are used by index below.
    ASSERT_EQ(order.size(), 4u);
    // Every archive after the first is held, as an archiver at work holds it: the put-back waits there, and
    // the interrupt comes while it waits.
    std::vector<int> held;
    for (std::size_t i = 1; i < order.size(); ++i) {
        // flock locks belong to the open file, which a forked child shares. Closing on exec leaves
        // this process the sole holder, so that closing the descriptors further down really frees
        // the archives.
        held.push_back(::open((archives / order[i]).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(held.back(), LOCK_EX), 0);
    }
    int out[2];
    // Both ends close on exec, but the copies dup2 makes on 1 and 2 don't inherit that, so kestra
    // keeps its output and no stray end of the pipe.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        const std::string program = (binDir / "kestra").string();
        const std::string keptPath = kept.string();
        ::execl(program.c_str(), program.c_str(), "--put-back", keptPath.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    bool signalled = false;
    // The read ends with 0 once no writer is left, which is why the parent's own write end had to
    // be closed first.
    for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        output.append(buffer, static_cast<std::size_t>(got));
        // Searches the whole output so far, as one read may end in the middle of the line. The
        // flag keeps a later read from sending a second interrupt.
        if (!signalled && output.find(": put back\n") != std::string::npos) {
            ::kill(child, SIGINT);
            signalled = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Frees the three archives for the second put-back.
    for (int fd : held) ::close(fd);

    // 128 + 2, the number of SIGINT, returned by a normal exit: kestra handles the signal and
    // reports, and does not die of it.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << output;
    EXPECT_NE(output.find(order[0] + ": put back\n"), std::string::npos) << output;
    EXPECT_NE(output.find("Stopped by Ctrl-C at archive 2 of 4: nothing more was put back.\n"), std::string::npos)
        << output;
    EXPECT_NE(output.find("1 archive put back, 0 with nothing to do, 0 failed\n"), std::string::npos) << output;
    // The first entry is settled and gone; the other three stay in their order for the next
    // put-back.
    EXPECT_EQ(manifestArchives(kept), std::vector<std::string>(order.begin() + 1, order.end()));

    RunResult again = putBack();
    EXPECT_EQ(again.exitCode, 0) << again.out;
    EXPECT_NE(again.out.find("3 archives put back, 0 with nothing to do, 0 failed\n"), std::string::npos) << again.out;
    EXPECT_EQ(filesBelow(archives), before);
    EXPECT_TRUE(fs::is_empty(kept));
}

// A batch that died (a crash, SIGKILL) between keeping an archive and noting its new file leaves that entry
// pending: the put-back leaves an archive that is not its old file as it is, and lets go of the old file of
// one the batch never replaced.
TEST_F(KeepOld, AnEntryTheBatchDidNotSettleIsNeverPutBackOverAnotherFile) {
    const auto before = filesBelow(archives);
    ASSERT_EQ(batch(batchWays[0]).exitCode, 1);
    // ALPHA.ZIP replaced by the batch, NOREADME.ZIP as if never replaced: the archive is its old file again.
    fs::rename(kept / "1" / "NOREADME.ZIP", archives / "NOREADME.ZIP");
    // The rename above moved the old file over the batch's new one; the link gives it its second
    // name in kept again, so both names lead to one file, as before a replacement.
    fs::create_hard_link(archives / "NOREADME.ZIP", kept / "1" / "NOREADME.ZIP");
    std::istringstream lines(readFile(kept / "kestra-kept.txt"));
    std::string manifest;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("archive 1 ALPHA.ZIP ") || line.starts_with("archive 1 NOREADME.ZIP "))
            line = line.substr(0, line.find(" new ")) + " pending";
        // Cuts the line at " new " and ends it with " pending" instead: "archive 1 ALPHA.ZIP ...
        // new ..." becomes "archive 1 ALPHA.ZIP ... pending". The entries of the other two
        // archives go through as they were.
        manifest += line + "\n";
    }
    writeFile(kept / "kestra-kept.txt", manifest);
    const auto alphaByTheBatch = filesBelow(archives).at("ALPHA.ZIP");

    RunResult back = putBack();

    EXPECT_EQ(back.exitCode, 1) << back.out;
    // Four entries in all: the two settled ones are put back, NOREADME.ZIP is already its old
    // file, and ALPHA.ZIP is a file the manifest doesn't know, so it is left.
    EXPECT_NE(back.out.find("2 archives put back, 1 with nothing to do, 1 failed:\nALPHA.ZIP: the batch stopped "
                            "before it noted its new archive; its old file stays in '" +
                            (kept / "1").string() + "'\n"),
              std::string::npos)
        << back.out;
    auto now = filesBelow(archives);
    EXPECT_EQ(now.at("ALPHA.ZIP"), alphaByTheBatch);
    EXPECT_EQ(now.at("NOREADME.ZIP"), before.at("NOREADME.ZIP"));
    // NOREADME.ZIP's entry and its second name in kept are gone, while ALPHA.ZIP keeps both, so
    // its old file can still be had by hand.
    EXPECT_EQ(manifestArchives(kept), std::vector<std::string>{"ALPHA.ZIP"});
    EXPECT_EQ(folderNames(kept / "1"), std::vector<std::string>{"ALPHA.ZIP"});
}

// Ctrl-C during a batch stops it after the edit under way: the manifest names what the batch replaced up to
// there, every one of them, and nothing else; the put-back then gives every archive back.
TEST_F(KeepOld, ABatchStoppedByCtrlCIsPutBackWhole) {
    const auto before = filesBelow(archives);
    // An interpreter of the user's own that has the tool interrupted during the comment of NOREADME.ZIP.
    TempFolder tools("kestra-tools");
    // The script signals its parent first and then becomes kestra-shell through exec with the same
    // arguments, so the comment under way is still written after the interrupt has arrived.
    writeFile(tools / "shell",
              "#!/bin/sh\ncase \"$2\" in *'-z NOREADME'*) kill -INT $PPID;; esac\nexec " +
                  (binDir / "kestra-shell").string() + " \"$@\"\n",
              0755);
    RunOptions options;
    options.environment = {"COMSPEC=" + std::string(tools / "shell")};
    RunResult run = runTool({(binDir / "kestra").string(), "--keep-old", kept.string(), "--erase", "README",
                             "--comment", (answers / "KESTRA.CMT").string(), archives.string()},
                            options);
    ASSERT_EQ(run.exitCode, 130) << run.out;
    // The archives changed are those named as done before the stop, NOREADME.ZIP's comment included.
    std::vector<std::string> changed;
    // The map runs in name order, so changed comes out sorted and can be compared with the sorted
    // manifest below. A file that was not there before makes at() throw, which fails the test.
    for (const auto& [name, state] : filesBelow(archives))
        if (state != before.at(name)) changed.push_back(name);
    // Shows that the interrupt came where it was meant to, and that the edit it fell into was
    // completed.
    ASSERT_NE(std::find(changed.begin(), changed.end(), "NOREADME.ZIP"), changed.end()) << run.out;
    std::vector<std::string> named = manifestArchives(kept);
    std::sort(named.begin(), named.end());
    EXPECT_EQ(named, changed) << run.out;

    RunResult back = putBack();
    EXPECT_EQ(back.exitCode, 0) << back.out;
    EXPECT_EQ(filesBelow(archives), before);
    EXPECT_TRUE(fs::is_empty(kept));
}

TEST_F(KeepOld, APutBackFromAFolderWithoutAUsableManifestIsRefusedBeforeAnythingIsTouched) {
    ASSERT_EQ(batch(batchWays[0]).exitCode, 1);
    const auto batched = filesBelow(archives);
    // Kept so that each case below can start from the batch's own manifest, whatever the case
    // before wrote over it.
    const std::string manifest = readFile(kept / "kestra-kept.txt");
    fs::create_directories(folder / "empty");
    fs::create_symlink(kept, folder / "link");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        // Spoils the manifest where the case asks for it; it is called after the manifest has been
        // restored and before the snapshot of kept.
        std::function<void()> before;
        std::string says;
    };
    // In the case out of shape the bad line comes after the sound ones: the manifest has to be
    // read to its end before the first archive is put back, or some would already have been moved.
    std::vector<Case> cases = {
        {"no manifest", {"--put-back", std::string(folder / "empty")}, [] {}, "holds no manifest of kept archives"},
        {"a symbolic link", {"--put-back", std::string(folder / "link")}, [] {}, "a symbolic link"},
        {"a manifest out of shape",
         {"--put-back", kept.string()},
         [&] { writeFile(kept / "kestra-kept.txt", manifest + "remove everything\n"); },
         "kestra-kept.txt can't be read, line "},
        {"another option with it", {"--put-back", kept.string(), "--erase", "README"}, [] {}, ""},
        {"a folder with it", {"--put-back", kept.string(), archives.string()}, [] {}, ""},
    };
    if (::geteuid() == 0)
        cases.push_back({"another user's manifest",
                         {"--put-back", kept.string()},
                         [&] { EXPECT_EQ(::chown((kept / "kestra-kept.txt").c_str(), 65534, 65534), 0); },
                         "kestra-kept.txt: belongs to another user"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(kept / "kestra-kept.txt", manifest);
        c.before();
        const auto keptBefore = filesBelow(kept);
        std::vector<std::string> argv = {(binDir / "kestra").string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());

        RunResult run = runTool(argv);

        EXPECT_EQ(run.exitCode, 2) << run.out;
        EXPECT_TRUE(run.out.starts_with("kestra: --put-back ")) << run.out;
        EXPECT_NE(run.out.find(c.says), std::string::npos) << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        EXPECT_EQ(filesBelow(archives), batched);
        // The owner is part of the state compared, so a refused run may not take over another
        // user's manifest either.
        EXPECT_EQ(filesBelow(kept), keptBefore);
    }
}

TEST_F(KeepOld, APutBackLeavesTheArchivesOfAFolderAnotherRunIsWorkingIn) {
    ASSERT_EQ(batch(batchWays[0]).exitCode, 1);
    const auto batched = filesBelow(archives);
    {
        // Holds the folder until the block ends, so the put-back inside meets it as busy and the
        // one after the block does not.
        kestra::testing::FolderHolder holder(archives.string(), "kestra");
        RunResult back = putBack();
        EXPECT_EQ(back.exitCode, 1) << back.out;
        // The whole folder is held, so the four fail together, though none of them has been
        // changed.
        EXPECT_NE(back.out.find("0 archives put back, 0 with nothing to do, 4 failed:\n"), std::string::npos)
            << back.out;
        EXPECT_NE(back.out.find("\nALPHA.ZIP: another run is working in its folder; its old file stays in"),
                  std::string::npos)
            << back.out;
        EXPECT_EQ(filesBelow(archives), batched);
    }
    // The failed attempt has used up nothing: the same command succeeds as soon as the folder is
    // free.
    EXPECT_EQ(putBack().exitCode, 0);
}
