// pkzip --ops: several operations on one archive in one rewrite, each with
// the output and status that a run of its own gives.

#include "tests/pkzip/pkzip_test_support.h"

#include "dos/run_listing.h"
#include "tests/support/handed_listing.h"
#include "tests/support/programs_for_any_user.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <random>
#include <thread>

namespace kestra::pkzip_test {
namespace {

using testing::HandedListing;
using testing::localTime;
using testing::ProgramsForAnyUser;

std::string shellPath() { return std::string(KESTRA_BIN_DIR) + "/kestra-shell"; }

// A word for /bin/sh, in single quotes.
std::string shQuoted(const std::string& word) {
    // Nothing can be escaped inside single quotes, so each quote in the word closes the string,
    // adds an escaped quote and opens it again: it's becomes 'it'\''s'. An empty word becomes ''
    // and so still counts as a word.
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A word of a DOS command line, in double quotes where it holds a blank.
std::string dosWord(const std::string& word) {
    // An empty word is quoted as well, or it would vanish from the line. A double quote inside the
    // word is not escaped, so no word of these tests may hold one.
    return word.find(' ') == std::string::npos && !word.empty() ? word : "\"" + word + "\"";
}

// The time every archive of the table is dated, and the DOS clock offset that
// puts the clock in its minute, so that both forms keep that date.
const std::time_t archiveTime = localTime(1990, 5, 5, 12, 0, 0);
// The offset is added to the real time, so the program's clock starts at 12:00:20. That leaves 40
// seconds before the minute changes. It is worked out again at each call because the real time
// moves on.
std::string clockAtTheArchivesMinute() {
    return "KESTRA_DOS_CLOCK_OFFSET=" + std::to_string(archiveTime + 20 - std::time(nullptr));
}

// Runs as another user than root, where root would be let through.
std::vector<std::string> asNobody() { return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}; }

// What both forms are asked to do, in this fixed order: erase, then add, then comment.
struct Operations {
    std::string archive;
    std::vector<std::string> erase;
    std::vector<std::string> add;
    // A file name and not the text: one form reads it through a "<" redirection, the other through
    // --from.
    std::string commentFile;
    bool asOtherUser = false;
    // The listing variable handed down, when there is one.
    std::string listing = {};
};

// The environment of both forms: the clock, and the listing when there is one.
std::vector<std::string> environmentOf(const Operations& ops) {
    std::vector<std::string> environment{clockAtTheArchivesMinute()};
    if (!ops.listing.empty()) environment.push_back(ops.listing);
    return environment;
}

// One output and one status per operation, in the order erase, add, comment, so that the two forms
// can be compared entry by entry.
struct Outcome {
    std::vector<std::string> outputs;
    std::vector<int> statuses;
};

// The three command lines through the interpreter, one run each, as the tool runs them.
Outcome separateRuns(const std::string& folder, const Operations& ops, const std::string& pkzipFlags = "") {
    auto words = [](const std::vector<std::string>& list) {
        std::string line;
        for (const auto& word : list) line += " " + dosWord(word);
        return line;
    };
    const std::string archive = dosWord(ops.archive);
    const std::string pkzip = "pkzip" + pkzipFlags;
    const std::string lines[] = {pkzip + " -d " + archive + words(ops.erase), pkzip + " -a " + archive + words(ops.add),
                                 pkzip + " -z " + archive + " <" + dosWord(ops.commentFile)};
    Outcome outcome;
    // Kept outside the loop, because the path of the shell for the other user comes from this
    // object and all three runs need it. It is made only when another user is asked for.
    std::optional<ProgramsForAnyUser> forAnyUser;
    if (ops.asOtherUser) forAnyUser.emplace();
    for (const auto& line : lines) {
        std::vector<std::string> argv = ops.asOtherUser ? asNobody() : std::vector<std::string>{};
        argv.insert(argv.end(), {forAnyUser ? forAnyUser->shell() : shellPath(), "/C", line});
        // Errors are merged into the output, as in the other form, where --out and --err name the
        // same descriptor.
        RunResult r = runProgram(argv, {.folder = folder, .environment = environmentOf(ops), .mergeErrors = true});
        outcome.outputs.push_back(r.out);
        outcome.statuses.push_back(r.exitCode);
    }
    return outcome;
}

// The same operations as one pkzip run, each with its own descriptor, the statuses on another.
Outcome oneRun(const std::string& folder, const Operations& ops, const std::string& pkzipFlags = "") {
    // The outputs go to a folder of their own, so they don't appear among the entries that are
    // compared between the two archive folders.
    TempFolder io;
    ::chmod(io.path().c_str(), 0777);
    std::string command;
    std::optional<ProgramsForAnyUser> forAnyUser;
    if (ops.asOtherUser) {
        forAnyUser.emplace();
        // setpriv stands before pkzip inside the sh command: sh opens the redirections as the
        // test's user, and pkzip inherits them open after the change of user.
        for (const auto& word : asNobody()) command += word + " ";
    }
    command += shQuoted(forAnyUser ? forAnyUser->pkzip() : pkzipPath()) + pkzipFlags + " --ops " +
               shQuoted(ops.archive) + " --status 9";
    // The count tells pkzip where the operands end: {"add*", "README"} gives " 2 'add*' 'README'".
    // The quotes also keep sh from expanding the star, which is for pkzip to match.
    auto operands = [](const std::vector<std::string>& list) {
        std::string text = " " + std::to_string(list.size());
        for (const auto& word : list) text += " " + shQuoted(word);
        return text;
    };
    // Descriptors above those a listing handed down takes.
    command += " --out 6 --err 6 -d" + operands(ops.erase);
    command += " --out 7 --err 7 -a" + operands(ops.add);
    // The comment operation has no operands, hence the count 0; its text comes from the file after
    // --from.
    command += " --out 8 --err 8 --from " + shQuoted(ops.commentFile) + " -z 0";
    // The blank before each digit matters: joined to the 0 before it, the digit would become part
    // of another descriptor number.
    command += " 6>" + io / "1" + " 7>" + io / "2" + " 8>" + io / "3" + " 9>" + io / "status";
    RunResult r = runProgram({"/bin/sh", "-c", command}, {.folder = folder, .environment = environmentOf(ops)});
    // Each message has a descriptor of its own, so anything on standard output or error is a stray
    // one, or a complaint from sh about the command.
    EXPECT_EQ(r.out + r.err, "") << "the one run wrote beside its descriptors";
    Outcome outcome;
    for (const char* name : {"1", "2", "3"}) outcome.outputs.push_back(readFile(io / name));
    std::istringstream statuses(readFile(io / "status"));
    // Reads as many numbers as there are. A status that was not written makes the list shorter,
    // and the comparison with the separate runs then fails.
    for (int status; statuses >> status;) outcome.statuses.push_back(status);
    return outcome;
}

struct Case {
    const char* what;
    // Makes the archive in a folder that holds README, DOC.TXT, ADDFILE.TXT and KESTRA.CMT.
    std::string setup;
    Operations ops;
    // What the separate runs must give, for erase, add and comment in turn.
    std::vector<int> statuses;
};

// The common files of every case's folder, dated so that both copies agree.
void makeFolder(const std::string& folder, const Case& c) {
    writeFile(folder + "/README", "Read this first.\n");
    std::string doc;
    // 31 * i modulo 977 makes the numbers jump about instead of counting up: i = 31 gives 961 and
    // i = 32 gives 15. They repeat after 977 lines, so the text still shrinks well.
    for (int i = 0; i < 3000; ++i) doc += "line " + std::to_string(i * 31 % 977) + " of the documentation\n";
    writeFile(folder + "/DOC.TXT", doc);
    writeFile(folder + "/ADDFILE.TXT", "The file every archive gains.\n");
    writeFile(folder + "/KESTRA.CMT", "KESTRA comment\r\nsecond line\r\n");
    // The dates are set after the setup, because some setups write ADDFILE.TXT or the archive
    // again. The -f test passes over a pattern that matched nothing and the case where A.ZIP is a
    // folder; the closing "true" keeps such a failed test from becoming the status of the command.
    RunResult r = shell(folder, "set -e; " + c.setup +
                                    "; touch -d '1994-03-03 10:10:00' ADDFILE.TXT; "
                                    "for f in *.zip *.ZIP; do [ -f \"$f\" ] && touch -d '1990-05-05 12:00:00' "
                                    "\"$f\"; done; true");
    // An ASSERT in a helper leaves the helper alone, and the test that called it goes on.
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Each case is set up once and copied. The separate runs edit one copy and the single run the
// other; then the outputs, the statuses, the folder entries and the bytes, mode and date of each
// file must agree.
TEST(PkzipOperations, OneRunGivesTheOutputStatusesAndArchiveOfThreeRuns) {
    PKZIP_REQUIRE_TOOLS();
    // Root passes file permission checks, so the two cases about permissions are built in
    // different ways for root and for an ordinary user.
    const bool root = ::geteuid() == 0;
    const std::string zip64 =
        "python3 -c \"import zipfile\nwith zipfile.ZipFile('A.ZIP', 'w') as z:\n"
        "    with z.open('README', 'w', force_zip64=True) as f: f.write(open('README', "
        "'rb').read())\n    z.write('DOC.TXT', compress_type=zipfile.ZIP_DEFLATED)\"";
    const Operations plain{"A", {"README"}, {"ADDFILE.TXT"}, "KESTRA.CMT"};
    Operations longName{"My Old Archive.zip", {"README"}, {"ADDFILE.TXT"}, "KESTRA.CMT"};
    Operations crlf = plain;
    crlf.commentFile = "CRLF.CMT";
    Operations notWritten = plain;
    notWritten.asOtherUser = true;
    Operations eraseTheAdded = plain;
    // "add*" matches ADDFILE.TXT, which the same rewrite then adds. The add must see the archive
    // as the erase left it, just as a second run would.
    eraseTheAdded.erase = {"add*", "README"};
    Operations failingRead = plain;
    // Opened, then failing when read: the open is no check of it.
    failingRead.add = {"/proc/self/mem"};
    Operations missingComment = plain;
    missingComment.commentFile = "NOPE.CMT";
    // A failed operation doesn't stop the others: {0, 2, 0} is an add that failed between two
    // edits that were done. With no archive yet the erase gives 3, the add creates the archive,
    // and the comment then finds it. For the comment file that is missing, the separate form never
    // passes its name to pkzip, as the interpreter opens it for "<"; the single run must still
    // give the same words and status. For the stub, "zip -A" corrects the offsets for the bytes
    // put in front.
    const Case cases[] = {
        {"plain", "zip -q A.ZIP README DOC.TXT && echo old | zip -qz A.ZIP", plain, {0, 0, 0}},
        {"no member to erase", "zip -q A.ZIP DOC.TXT", plain, {1, 0, 0}},
        {"the added file already there",
         "printf 'older\\n' >ADDFILE.TXT && zip -q A.ZIP README ADDFILE.TXT DOC.TXT && "
         "printf 'The file every archive gains.\\n' >ADDFILE.TXT",
         plain,
         {0, 0, 0}},
        {"only the member to erase", "zip -q A.ZIP README", plain, {0, 0, 0}},
        {"stored members", "zip -q -0 A.ZIP README DOC.TXT", plain, {0, 0, 0}},
        {"Zip64", zip64, plain, {0, 0, 0}},
        {"a prefix stub",
         "zip -q t.zip README DOC.TXT && (printf 'MZ stub\\r\\n'; cat t.zip) >A.ZIP && rm t.zip && zip -qA A.ZIP",
         plain,
         {0, 0, 0}},
        {"a comment with CR LF",
         "zip -q A.ZIP README DOC.TXT && printf 'old\\r\\nlines\\r\\n' | zip -qz A.ZIP && "
         "printf 'new\\r\\ncomment\\r\\n\\032after the end' >CRLF.CMT",
         crlf,
         {0, 0, 0}},
        {"a long name with blanks", "zip -q 'My Old Archive.zip' README DOC.TXT", longName, {0, 0, 0}},
        {"a damaged one", "printf 'PK\\003\\004 no archive at all' >A.ZIP", plain, {3, 3, 3}},
        {"a folder named .ZIP", "mkdir A.ZIP", plain, {3, 3, 3}},
        {"the added file erased first", "zip -q A.ZIP README ADDFILE.TXT DOC.TXT", eraseTheAdded, {0, 0, 0}},
        {"no archive yet", "true", plain, {3, 0, 0}},
        {"a file to add that fails while being read", "zip -q A.ZIP README DOC.TXT", failingRead, {0, 2, 0}},
        {"a comment file not found", "zip -q A.ZIP README DOC.TXT", missingComment, {0, 0, 53}},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (root && haveTool("setpriv")) {
        // The folder is opened to everybody so that the refusal comes from the archive's own mode,
        // 0444, and not from a folder that can't be written.
        all.push_back({"one that may not be written",
                       "zip -q A.ZIP README DOC.TXT && chmod 0444 A.ZIP && chmod 0777 .",
                       notWritten,
                       {4, 4, 4}});
        // The archive is given to the other user, so it may be rewritten, and ADDFILE.TXT alone is
        // closed to it. The erase and the comment must go through around the failed add.
        all.push_back({"a file to add that cannot be read",
                       "zip -q A.ZIP README DOC.TXT && chown 65534 A.ZIP && chmod 0 ADDFILE.TXT && chmod 0777 .",
                       notWritten,
                       {0, 2, 0}});
    } else if (!root) {
        all.push_back(
            {"one that may not be written", "zip -q A.ZIP README DOC.TXT && chmod 0444 A.ZIP", plain, {4, 4, 4}});
        all.push_back({"a file to add that cannot be read",
                       "zip -q A.ZIP README DOC.TXT && chmod 0 ADDFILE.TXT",
                       plain,
                       {0, 2, 0}});
    }
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        TempFolder top;
        ::chmod(top.path().c_str(), 0755);
        const std::string separate = top / "separate", one = top / "one";
        ASSERT_EQ(::mkdir(separate.c_str(), 0755), 0);
        makeFolder(separate, c);
        // "cp -a" keeps modes and dates, which are compared below, and the "/." brings in the
        // contents of the folder.
        ASSERT_EQ(shell(top.path(), "cp -a separate/. one/").exitCode, 0);
        Outcome expected = separateRuns(separate, c.ops);
        Outcome got = oneRun(one, c.ops);
        // The reference is itself checked against the table, so a change that alters both forms
        // alike doesn't pass unnoticed.
        EXPECT_EQ(expected.statuses, c.statuses) << expected.outputs[0] << expected.outputs[1] << expected.outputs[2];
        EXPECT_EQ(got.statuses, expected.statuses);
        // Asserted, because the loop below indexes both lists by the length of one.
        ASSERT_EQ(got.outputs.size(), expected.outputs.size());
        for (std::size_t i = 0; i < expected.outputs.size(); ++i) EXPECT_EQ(got.outputs[i], expected.outputs[i]);
        // Shows a temporary file left behind, or a second archive made beside the first, in either
        // folder.
        EXPECT_EQ(folderEntries(one), folderEntries(separate));
        for (const auto& name : folderEntries(separate)) {
            struct stat a {
            }, b{};
            if (::lstat((separate + "/" + name).c_str(), &a) != 0 || ::lstat((one + "/" + name).c_str(), &b) != 0 ||
                !S_ISREG(a.st_mode))
                continue;
            SCOPED_TRACE(name);
            // Compares with == inside EXPECT_TRUE so that a difference doesn't print two whole
            // archives.
            EXPECT_TRUE(readFile(separate + "/" + name) == readFile(one + "/" + name)) << "the bytes differ";
            EXPECT_EQ(a.st_mode, b.st_mode);
            // A new archive is dated by the clock at its writing: the same minute.
            if (c.statuses[0] == 3 && c.statuses[1] == 0)
                EXPECT_EQ(a.st_mtim.tv_sec / 60, b.st_mtim.tv_sec / 60);
            else
                EXPECT_TRUE(a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec);
        }
        // "A" stands for A.ZIP by the default extension; the long name already has its own.
        const std::string archive = one + "/" + (c.ops.archive == "A" ? "A.ZIP" : c.ops.archive);
        // The outside readers are asked where the add succeeded, as an archive must then be there.
        // The damaged file and the folder named A.ZIP give 3 and are no archives to test.
        if (c.statuses[1] == 0) {
            EXPECT_EQ(unzipTestProblems(archive), "");
            EXPECT_EQ(pythonTestProblems(archive), "");
        }
    }
}

TEST(PkzipOperations, NamesTheListingShowedMeanTheListedFilesAndTheListingFollowsTheOneRewrite) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder top;
    const std::string separate = top / "separate", one = top / "one";
    ASSERT_EQ(::mkdir(separate.c_str(), 0755), 0);
    // makeFolder uses the setup alone, so the operations and statuses stay empty.
    const Case c{"listed", "zip -q 'My Old Archive.zip' README DOC.TXT && cp KESTRA.CMT 'Long Comment.txt'", {}, {}};
    makeFolder(separate, c);
    ASSERT_EQ(shell(top.path(), "cp -a separate/. one/").exitCode, 0);
    Outcome outcomes[2];
    // The first round makes the separate runs, the second the single one, each in its own folder
    // and with a listing made for that folder.
    for (int i = 0; i < 2; ++i) {
        const std::string& folder = i == 0 ? separate : one;
        HandedListing listing(folder);
        // Every name is given as a short alias or in another case, so none of them is spelled as
        // the host spells it.
        Operations ops{"MYOLDA~1.ZIP", {"readme"}, {"addfile.txt"}, "LONGCO~1.TXT", false, listing.variable()};
        // Lists the folder before anything changes it, with the same variable that the operations
        // get: their names then mean the files shown here.
        RunResult dir = runProgram({shellPath(), "/C", "dir >jxqrtemp.fil"},
                                   {.folder = folder, .environment = {listing.variable()}});
        ASSERT_EQ(dir.exitCode, 0) << dir.err;
        outcomes[i] = i == 0 ? separateRuns(folder, ops) : oneRun(folder, ops);
        // The listed name leads to the new archive, for the commands after.
        RunResult after = runProgram({shellPath(), "/C", "pkzip -d MYOLDA~1.ZIP doc.txt"},
                                     {.folder = folder, .environment = environmentOf(ops), .mergeErrors = true});
        // The rewrite puts a new file in the place of the listed one. This delete, through the
        // same short name, must reach that new file.
        EXPECT_EQ(after.exitCode, 0) << after.out;
    }
    EXPECT_EQ(outcomes[0].statuses, (std::vector<int>{0, 0, 0})) << outcomes[0].outputs[0];
    EXPECT_EQ(outcomes[1].statuses, outcomes[0].statuses);
    EXPECT_EQ(outcomes[1].outputs, outcomes[0].outputs);
    const std::string archive = "/My Old Archive.zip";
    EXPECT_TRUE(readFile(separate + archive) == readFile(one + archive));
    // README went with the operations and DOC.TXT with the delete that followed them, so the added
    // file is left.
    EXPECT_EQ(memberNames(one + archive), "ADDFILE.TXT\n");
    EXPECT_EQ(testing::archiveComment(one + archive), "KESTRA comment\r\nsecond line\r\n");
}

TEST(PkzipOperations, ADryRunOfSeveralSaysWhatEachOfItsOwnWouldAndWritesNothing) {
    PKZIP_REQUIRE_TOOLS();
    // A dry run writes nothing, so each operation sees the archive as it was at the start. With no
    // archive the comment therefore gives 3, whereas in a real run it gives 0, since the add
    // before it has made one. The single run must not carry its own pretended changes forward.
    const Case cases[] = {
        {"plain", "zip -q A.ZIP README DOC.TXT", {"A", {"README"}, {"ADDFILE.TXT"}, "KESTRA.CMT"}, {0, 0, 0}},
        {"the added file erased first",
         "zip -q A.ZIP README ADDFILE.TXT",
         {"A", {"ADD*"}, {"ADDFILE.TXT"}, "KESTRA.CMT"},
         {0, 0, 0}},
        {"no archive yet", "true", {"A", {"README"}, {"ADDFILE.TXT"}, "KESTRA.CMT"}, {3, 0, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder top;
        const std::string folder = top / "f";
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        makeFolder(folder, c);
        const std::string before = readFile(folder + "/A.ZIP");
        // Both forms can use one folder here, because neither may change it.
        Outcome expected = separateRuns(folder, c.ops, " -n");
        Outcome got = oneRun(folder, c.ops, " -n");
        EXPECT_EQ(expected.statuses, c.statuses);
        EXPECT_EQ(got.statuses, expected.statuses);
        EXPECT_EQ(got.outputs, expected.outputs);
        EXPECT_TRUE(readFile(folder + "/A.ZIP") == before);
        struct stat st {};
        // Passes when there is no archive; otherwise its date must still be the one that
        // makeFolder set.
        EXPECT_TRUE(::stat((folder + "/A.ZIP").c_str(), &st) != 0 || st.st_mtim.tv_sec == archiveTime);
    }
}

TEST(PkzipOperations, AFullDiskFailsEveryChangeAndLeavesTheArchive) {
    PKZIP_REQUIRE_TOOLS();
    // Tries the mount in a namespace of its own, where it disappears when the shell ends. Without
    // the right to do this the test is skipped.
    if (shell("/", "unshare -m sh -c 'mount -t tmpfs -o size=64k none /mnt'").exitCode != 0)
        GTEST_SKIP() << "needs unshare -m and mount (root) for a small file system";
    TempFolder top;
    const std::string folder = top / "f";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((top / "full").c_str(), 0755), 0);
    makeFolder(folder, {"", "zip -q A.ZIP README DOC.TXT", {}, {}});
    // The erase matches nothing: it changes nothing and is reported as ever.
    const std::string command = shQuoted(pkzipPath()) +
                                " --ops A --status 9 --out 3 -d 1 NONE --out 4 -a 1 ADDFILE.TXT --out 5 --err 5 "
                                "--from KESTRA.CMT -z 0 3>../o1 4>../o2 2>../e2 5>../o3 9>../status";
    // The archive is copied while there is room; then .fill takes as many bytes as df reports
    // free. head may fail when the last block runs out, hence the "|| true".
    RunResult r = shell(top.path(),
                        "unshare -m sh -c 'mount -t tmpfs -o size=1m none full && cp f/* full/ && "
                        "cd full && avail=$(df -B1 --output=avail . | tail -n 1) && "
                        "(head -c $avail /dev/zero >.fill || true) && " +
                            command + "; echo status $?; ls -A; cmp -s A.ZIP ../f/A.ZIP && echo same'");
    // The listing shows that no temporary file stayed on the full disk, and "same" that the
    // archive has its old bytes.
    EXPECT_EQ(r.out, "status 1\n.fill\nA.ZIP\nADDFILE.TXT\nDOC.TXT\nKESTRA.CMT\nREADME\nsame\n") << r.err;
    // The add and the comment both give 5, as they share the one rewrite that could not be
    // written. The erase that matched nothing keeps its own status, 1.
    EXPECT_EQ(readFile(top / "status"), "1\n5\n5\n");
    EXPECT_EQ(readFile(top / "o1"), "");
    EXPECT_EQ(readFile(top / "o2"), "");
    EXPECT_EQ(readFile(top / "e2"),
              "pkzip: can't delete from 'A.ZIP': no member matches 'NONE'; left as it is\n"
              "pkzip: can't add to 'A.ZIP': write error: No space left on device\n");
    EXPECT_EQ(readFile(top / "o3"), "pkzip: can't comment 'A.ZIP': write error: No space left on device\n");
}

TEST(PkzipOperations, EachCommentComesFromTheInputItsOperationIsGiven) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder top;
    const std::string folder = top / "f";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    makeFolder(folder, {"", "zip -q A.ZIP README DOC.TXT && printf 'second\\r\\n' >SECOND.CMT", {}, {}});
    // Standard input by default, then a descriptor of its own: each sees the comment the one before left.
    RunResult r = shell(folder,
                        shQuoted(pkzipPath()) +
                            " --ops A --status 9 -z 0 --in 7 -z 0 --from SECOND.CMT -z 0 "
                            "7<SECOND.CMT 9>&1",
                        "first\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // "first" and a newline make 6 bytes, "second" with CR LF makes 8. The third operation reads
    // the same text that the second has just set, so it reports no change. The three zeros are the
    // statuses: descriptor 9 leads to standard output here, and they come after the reports.
    EXPECT_EQ(r.out,
              "A.ZIP: comment replaced (6 bytes)\nA.ZIP: comment replaced (8 bytes)\n"
              "A.ZIP: comment unchanged\n0\n0\n0\n");
    EXPECT_EQ(testing::archiveComment(folder + "/A.ZIP"), "second\r\n");
}

TEST(PkzipOperations, AFormThatCannotBeReadDoesNothing) {
    PKZIP_REQUIRE_TOOLS();
    struct Form {
        std::vector<std::string> args;
        std::string error;
    };
    // --status is an option of the whole run and must stand before the first operation; after one,
    // it is read as an unknown operation. Descriptor 77 is simply not open. In the last form the
    // erase is complete and the mistake comes later, and still nothing is done: the whole line is
    // read before any work starts.
    const Form forms[] = {
        {{"--ops"}, "no ARCHIVE given"},
        {{"--ops", "A"}, "no operation given"},
        {{"--ops", "A", "--out", "1"}, "no operation after its options"},
        {{"--ops", "A", "-x", "0"}, "unknown operation '-x'"},
        {{"--ops", "A", "-d"}, "no value after -d"},
        {{"--ops", "A", "-d", "one", "README"}, "no count of operands after -d"},
        {{"--ops", "A", "-d", "2", "README"}, "fewer operands than 2 after -d"},
        {{"--ops", "A", "--out", "77", "-d", "1", "README"}, "--out 77: no open descriptor"},
        {{"--ops", "A", "-d", "1", "README", "--status", "1"}, "unknown operation '--status'"},
        {{"-n", "--ops", "A", "-d", "1", "README", "-z", "1"}, "fewer operands than 1 after -z"},
    };
    TempFolder top;
    const std::string folder = top / "f";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    makeFolder(folder, {"", "zip -q A.ZIP README DOC.TXT", {}, {}});
    const std::string before = readFile(folder + "/A.ZIP");
    for (const Form& form : forms) {
        SCOPED_TRACE(form.args.back());
        RunResult r = pkzip(folder, form.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        // One frame around every message, so the table holds just the part that differs.
        EXPECT_EQ(r.err, "pkzip: --ops: " + form.error + "; nothing done (see pkzip --help)\n");
    }
    // Checked once at the end, which covers all the forms, since none of them restores the
    // archive.
    EXPECT_TRUE(readFile(folder + "/A.ZIP") == before);
}

// The archive after a signal, and what each operation's descriptor got.
struct Stopped {
    // The raw value from waitpid, to be read with the WIF macros: it tells an exit from a death by
    // signal.
    int status = 0;
    std::string archive;
    std::vector<std::string> outputs;
};

TEST(PkzipOperations, ASignalDuringTheOneRewriteLeavesTheOldArchiveOrTheNewWithEveryChange) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder top;
    const std::string folder = top / "f";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    // A fixed seed gives the same 4 MiB in each run. Random bytes hardly shrink, so the rewrite
    // has much to copy and lasts long enough for a signal to fall inside it. The file must exist
    // before makeFolder, whose setup puts it into the archive.
    std::mt19937 generator(7);
    std::string noise(4 << 20, '\0');
    for (char& byte : noise) byte = static_cast<char>(generator());
    writeFile(folder + "/NOISE.BIN", noise);
    makeFolder(folder, {"", "zip -q A.ZIP README NOISE.BIN", {}, {}});
    const std::string old = readFile(folder + "/A.ZIP");
    const std::set<std::string> entries = folderEntries(folder);

    auto run = [&](int signalNumber, std::chrono::microseconds after) {
        // An earlier round may have finished its edit, so the old archive is put back first.
        writeFile(folder + "/A.ZIP", old);
        // Emptied here as well as in the child, which may be stopped before it opens them; the
        // text of an earlier round would then be read as its own.
        for (int fd = 3; fd <= 5; ++fd) writeFile(top / std::to_string(fd), "");
        pid_t child = ::fork();
        // The child and the parent both set the process group, so it exists before the kill
        // whichever of them runs first. The signal's default action is restored because an ignored
        // signal would stay ignored through exec.
        if (child == 0) {
            ::setpgid(0, 0);
            ::chdir(folder.c_str());
            for (int fd = 3; fd <= 5; ++fd) {
                int file = ::open((top / std::to_string(fd)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                // open returns the lowest free number, which may not be the wanted one; dup2 then
                // moves the file there. When they are equal, closing would lose the descriptor.
                if (file != fd) ::dup2(file, fd), ::close(file);
            }
            ::signal(signalNumber, SIG_DFL);
            ::execl(pkzipPath().c_str(), "pkzip", "--ops", "A", "--out", "3", "--err", "3", "-d", "1", "README",
                    "--out", "4", "--err", "4", "-a", "1", "ADDFILE.TXT", "--out", "5", "--err", "5", "--from",
                    "KESTRA.CMT", "-z", "0", static_cast<char*>(nullptr));
            // Reached when exec fails. _exit keeps the child from running the test program's exit
            // handlers and flushing its buffers a second time.
            _exit(127);
        }
        ::setpgid(child, child);
        std::this_thread::sleep_for(after);
        ::kill(-child, signalNumber);
        int status = 0;
        // Until this call the child's process id stays taken even if it has ended, so the kill
        // above can't hit another process.
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        Stopped stopped{status, readFile(folder + "/A.ZIP"), {}};
        for (int fd = 3; fd <= 5; ++fd) stopped.outputs.push_back(readFile(top / std::to_string(fd)));
        std::set<std::string> now = folderEntries(folder);
        // A kill between naming the new archive and its rename leaves it, for the next run to remove.
        if (signalNumber == SIGKILL && WIFSIGNALED(status))
            std::erase_if(now, [](const std::string& name) { return name.starts_with(".pkzip-"); });
        EXPECT_EQ(now, entries) << "a temporary file stayed";
        return stopped;
    };
    for (int signalNumber : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(signalNumber));
        int doneInARow = 0;
        bool saidInterrupted = false;
        // Each step signals 300 microseconds later than the one before, from 0 up to 119.7 ms, and
        // so sweeps over the whole edit. Three finished runs in a row end the sweep, since a
        // single one may just have been quick; a failed check ends it too.
        for (int step = 0; step < 400 && doneInARow < 3 && !::testing::Test::HasFailure(); ++step) {
            Stopped stopped = run(signalNumber, std::chrono::microseconds(step * 300));
            if (WIFEXITED(stopped.status) && WEXITSTATUS(stopped.status) == 0) {
                ++doneInARow;
                const std::string archive = folder + "/A.ZIP";
                EXPECT_EQ(memberNames(archive), "NOISE.BIN\nADDFILE.TXT\n");
                EXPECT_EQ(testing::archiveComment(archive), "KESTRA comment\r\nsecond line\r\n");
                EXPECT_EQ(stopped.outputs[0], "A.ZIP: deleted README\n");
                continue;
            }
            doneInARow = 0;
            // The process must die of the very signal it got, so that its caller sees the
            // interruption and not an ordinary exit code.
            EXPECT_TRUE(WIFSIGNALED(stopped.status) && WTERMSIG(stopped.status) == signalNumber) << stopped.status;
            // A kill that no handler sees may come after the rename: the archive is then the new one, whole.
            if (signalNumber == SIGKILL && stopped.archive != old) {
                EXPECT_EQ(memberNames(folder + "/A.ZIP"), "NOISE.BIN\nADDFILE.TXT\n");
                EXPECT_EQ(testing::archiveComment(folder + "/A.ZIP"), "KESTRA comment\r\nsecond line\r\n");
                continue;
            }
            EXPECT_TRUE(stopped.archive == old) << "stopped, yet the archive changed";
            // All three operations report the interruption, because they share the one rewrite and
            // none of them took effect.
            const std::vector<std::string> interrupted = {
                "pkzip: can't delete from 'A.ZIP': interrupted; left as it was\n",
                "pkzip: can't add to 'A.ZIP': interrupted; left as it was\n",
                "pkzip: can't comment 'A.ZIP': interrupted; left as it was\n"};
            // Before pkzip is under way the signal ends it with nothing said.
            if (signalNumber == SIGINT && stopped.outputs != std::vector<std::string>(3, ""))
                EXPECT_EQ(stopped.outputs, interrupted);
            else
                EXPECT_EQ(stopped.outputs, std::vector<std::string>(3, ""));
            // Remembers that at least one signal struck while the work was under way.
            saidInterrupted = saidInterrupted || stopped.outputs == interrupted;
        }
        EXPECT_EQ(doneInARow, 3) << "the edit never got done between the signals";
        // SIGINT must have met the rewrite at least once, or the sweep proved nothing about its
        // messages. For SIGTERM and SIGKILL these messages must not appear at all.
        EXPECT_EQ(saidInterrupted, signalNumber == SIGINT);
    }
}

} // namespace
} // namespace kestra::pkzip_test
