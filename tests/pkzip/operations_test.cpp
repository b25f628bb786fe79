// pkzip --ops: several operations on one archive in one rewrite, each with
// the output and status that a run of its own gives.

#include "tests/pkzip/pkzip_test_support.h"

#include <ctime>

namespace kestra::pkzip_test {
namespace {

using testing::localTime;

std::string shellPath() { return std::string(KESTRA_BIN_DIR) + "/kestra-shell"; }

// A word for /bin/sh, in single quotes.
std::string shQuoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// A word of a DOS command line, in double quotes where it holds a blank.
std::string dosWord(const std::string& word) {
    return word.find(' ') == std::string::npos && !word.empty() ? word : "\"" + word + "\"";
}

// The time every archive of the table is dated, and the DOS clock offset that
// puts the clock in its minute, so that both forms keep that date.
const std::time_t archiveTime = localTime(1990, 5, 5, 12, 0, 0);
std::string clockAtTheArchivesMinute() {
    return "KESTRA_DOS_CLOCK_OFFSET=" + std::to_string(archiveTime + 20 - std::time(nullptr));
}

// Runs as another user than root, where root would be let through.
std::vector<std::string> asNobody() { return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}; }

struct Operations {
    std::string archive;
    std::vector<std::string> erase;
    std::vector<std::string> add;
    std::string commentFile;
    bool asOtherUser = false;
};

struct Outcome {
    std::vector<std::string> outputs;
    std::vector<int> statuses;
};

// The three command lines through the interpreter, one run each, as the tool runs them.
Outcome separateRuns(const std::string& folder, const Operations& ops) {
    auto words = [](const std::vector<std::string>& list) {
        std::string line;
        for (const auto& word : list) line += " " + dosWord(word);
        return line;
    };
    const std::string archive = dosWord(ops.archive);
    const std::string lines[] = {"pkzip -d " + archive + words(ops.erase), "pkzip -a " + archive + words(ops.add),
                                 "pkzip -z " + archive + " <" + dosWord(ops.commentFile)};
    Outcome outcome;
    for (const auto& line : lines) {
        std::vector<std::string> argv = ops.asOtherUser ? asNobody() : std::vector<std::string>{};
        argv.insert(argv.end(), {shellPath(), "/C", line});
        RunResult r = runProgram(argv, {.folder = folder,
                                        .environment = {clockAtTheArchivesMinute()},
                                        .mergeErrors = true});
        outcome.outputs.push_back(r.out);
        outcome.statuses.push_back(r.exitCode);
    }
    return outcome;
}

// The same operations as one pkzip run, each with its own descriptor, the statuses on another.
Outcome oneRun(const std::string& folder, const Operations& ops, const std::string& pkzipFlags = "") {
    TempFolder io;
    ::chmod(io.path().c_str(), 0777);
    std::string command;
    if (ops.asOtherUser)
        for (const auto& word : asNobody()) command += word + " ";
    command += shQuoted(pkzipPath()) + pkzipFlags + " --ops " + shQuoted(ops.archive) + " --status 9";
    auto operands = [](const std::vector<std::string>& list) {
        std::string text = " " + std::to_string(list.size());
        for (const auto& word : list) text += " " + shQuoted(word);
        return text;
    };
    command += " --out 3 --err 3 -d" + operands(ops.erase);
    command += " --out 4 --err 4 -a" + operands(ops.add);
    command += " --out 5 --err 5 --from " + shQuoted(ops.commentFile) + " -z 0";
    command += " 3>" + io / "1" + " 4>" + io / "2" + " 5>" + io / "3" + " 9>" + io / "status";
    RunResult r = runProgram({"/bin/sh", "-c", command},
                             {.folder = folder, .environment = {clockAtTheArchivesMinute()}});
    EXPECT_EQ(r.out + r.err, "") << "the one run wrote beside its descriptors";
    Outcome outcome;
    for (const char* name : {"1", "2", "3"}) outcome.outputs.push_back(readFile(io / name));
    std::istringstream statuses(readFile(io / "status"));
    for (int status; statuses >> status;) outcome.statuses.push_back(status);
    return outcome;
}

struct Case {
    const char* what;
    // Makes the archive in a folder that holds README, DOC.TXT, ADDFILE.TXT and KESTRA.CMT.
    std::string setup;
    Operations ops;
    std::vector<int> statuses;
};

// The common files of every case's folder, dated so that both copies agree.
void makeFolder(const std::string& folder, const Case& c) {
    writeFile(folder + "/README", "Read this first.\n");
    std::string doc;
    for (int i = 0; i < 3000; ++i) doc += "line " + std::to_string(i * 31 % 977) + " of the documentation\n";
    writeFile(folder + "/DOC.TXT", doc);
    writeFile(folder + "/ADDFILE.TXT", "The file every archive gains.\n");
    writeFile(folder + "/KESTRA.CMT", "KESTRA comment\r\nsecond line\r\n");
    RunResult r = shell(folder, c.setup + " && touch -d '1994-03-03 10:10:00' ADDFILE.TXT && "
                                          "for f in *.zip *.ZIP; do [ -f \"$f\" ] && touch -d '1990-05-05 12:00:00' "
                                          "\"$f\"; done; true");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

TEST(PkzipOperations, OneRunGivesTheOutputStatusesAndArchiveOfThreeRuns) {
    PKZIP_REQUIRE_TOOLS();
    const bool root = ::geteuid() == 0;
    const std::string zip64 = "python3 -c \"import zipfile\nwith zipfile.ZipFile('A.ZIP', 'w') as z:\n"
                              "    with z.open('README', 'w', force_zip64=True) as f: f.write(open('README', "
                              "'rb').read())\n    z.write('DOC.TXT', compress_type=zipfile.ZIP_DEFLATED)\"";
    const Operations plain{"A", {"README"}, {"ADDFILE.TXT"}, "KESTRA.CMT"};
    Operations longName{"My Old Archive.zip", {"README"}, {"ADDFILE.TXT"}, "KESTRA.CMT"};
    Operations crlf = plain;
    crlf.commentFile = "CRLF.CMT";
    Operations notWritten = plain;
    notWritten.asOtherUser = true;
    Operations eraseTheAdded = plain;
    eraseTheAdded.erase = {"add*", "README"};
    Operations missingComment = plain;
    missingComment.commentFile = "NOPE.CMT";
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
        {"a comment file not found", "zip -q A.ZIP README DOC.TXT", missingComment, {0, 0, 53}},
    };
    std::vector<Case> all(std::begin(cases), std::end(cases));
    if (root && haveTool("setpriv")) {
        all.push_back({"one that may not be written",
                       "zip -q A.ZIP README DOC.TXT && chmod 0444 A.ZIP && chmod 0777 .",
                       notWritten,
                       {4, 4, 4}});
        all.push_back({"a file to add that cannot be read",
                       "zip -q A.ZIP README DOC.TXT && chown 65534 A.ZIP && chmod 0 ADDFILE.TXT && chmod 0777 .",
                       notWritten,
                       {0, 2, 0}});
    } else if (!root) {
        all.push_back(
            {"one that may not be written", "zip -q A.ZIP README DOC.TXT && chmod 0444 A.ZIP", plain, {4, 4, 4}});
        all.push_back({"a file to add that cannot be read", "zip -q A.ZIP README DOC.TXT && chmod 0 ADDFILE.TXT",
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
        ASSERT_EQ(shell(top.path(), "cp -a separate/. one/").exitCode, 0);
        Outcome expected = separateRuns(separate, c.ops);
        Outcome got = oneRun(one, c.ops);
        EXPECT_EQ(expected.statuses, c.statuses) << expected.outputs[0] << expected.outputs[1] << expected.outputs[2];
        EXPECT_EQ(got.statuses, expected.statuses);
        ASSERT_EQ(got.outputs.size(), expected.outputs.size());
        for (std::size_t i = 0; i < expected.outputs.size(); ++i) EXPECT_EQ(got.outputs[i], expected.outputs[i]);
        EXPECT_EQ(folderEntries(one), folderEntries(separate));
        for (const auto& name : folderEntries(separate)) {
            struct stat a {}, b{};
            if (::lstat((separate + "/" + name).c_str(), &a) != 0 || ::lstat((one + "/" + name).c_str(), &b) != 0 ||
                !S_ISREG(a.st_mode))
                continue;
            SCOPED_TRACE(name);
            EXPECT_TRUE(readFile(separate + "/" + name) == readFile(one + "/" + name)) << "the bytes differ";
            EXPECT_EQ(a.st_mode, b.st_mode);
            // A new archive is dated by the clock at its writing: the same minute.
            if (c.statuses[0] == 3 && c.statuses[1] == 0)
                EXPECT_EQ(a.st_mtim.tv_sec / 60, b.st_mtim.tv_sec / 60);
            else
                EXPECT_TRUE(a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec);
        }
        const std::string archive = one + "/" + (c.ops.archive == "A" ? "A.ZIP" : c.ops.archive);
        if (c.statuses[1] == 0) {
            EXPECT_EQ(unzipTestProblems(archive), "");
            EXPECT_EQ(pythonTestProblems(archive), "");
        }
    }
}

} // namespace
} // namespace kestra::pkzip_test
