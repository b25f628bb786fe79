// Signals during a batch, as scripts and terminals send them: an interrupt ignored at the start stays
// ignored, a termination or a hang-up stops the batch as Ctrl-C does, and the log keeps each archiver line
// under its own archive.

#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.h"

using namespace kestra::e2e;

namespace {

const std::map<std::string, std::string> members = {{"README", "Read me\r\n"}, {"KEEP.TXT", "Kept.\r\n"}};
const std::string archives[] = {"ALPHA.ZIP", "BRAVO.ZIP", "CHARLIE.ZIP"};

// The tool and its interpreter copied beside an archiver that sends a signal when one of its operations
// starts, then either goes on with the real archiver or waits (as a slow edit does) until a signal ends
// it. What it does comes from the environment the tool hands down:
//   SIGTEST_AT    the operation and archive that send it ("-a ALPHA", "*" for every one)
//   SIGTEST_SEND  the signals, as kill names them ("TERM", "INT QUIT")
//   SIGTEST_TO    to whom: "tool" (the tool alone, SIGTEST_TOOL), or 0 for its process group
//   SIGTEST_THEN  "go" to go on; else it waits
class SignalingArchiver {
public:
    SignalingArchiver() {
        for (const char* program : {"kestra", "kestra-shell"}) fs::copy_file(binDir / program, folder_ / program);
        writeFile(
            folder_ / "pkzip",
            "#!/bin/sh\n"
            // Each archive's run starts the script, never a fork of its server form, which it refuses.
            "[ \"$1\" = --serve-forks ] && exit 1\n"
            // A run of several operations stands for each of them: "-a NAME" matches one with an add.
            "keys=\"$1 $2\"\n"
            "[ \"$1\" = --ops ] && for w in \"$@\"; do case $w in -[daz]) keys=\"$keys\n$w $2\";; esac; done\n"
            "echo \"$keys\" | while read -r key; do case \"$key\" in $SIGTEST_AT) echo x;; esac; done | grep -q x &&\n"
            "{\n"
            "    echo \"pkzip: a line of its own for $2\"\n"
            "    to=$SIGTEST_TO; [ \"$to\" = tool ] && to=$SIGTEST_TOOL\n"
            "    for s in $SIGTEST_SEND; do kill -s $s $to; done\n"
            "    [ \"$SIGTEST_THEN\" = go ] || exec sleep 20\n"
            "}\n"
            "exec " +
                (binDir / "pkzip").string() + " \"$@\"\n",
            0755);
    }
    std::string kestra() const { return folder_ / "kestra"; }

private:
    TempFolder folder_{"kestra-programs"};
};

// How the answers are given: typed (read from standard input here) or by the options of an unattended run.
struct Answering {
    const char* name;
    std::vector<std::string> options;
    std::string keys;
};
const Answering answerings[] = {
    {"typed answers", {}, "xYREADME\nYADDFILE.TXT\nn"},
    {"unattended", {"--erase", "README", "--add", "ADDFILE.TXT"}, ""},
};

class Signals : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        freshFolder();
    }

    // The three archives and the file to add, and nothing else, in the test's folder.
    void freshFolder() {
        for (const auto& entry : fs::directory_iterator(folder.path())) fs::remove_all(entry.path());
        for (const std::string& name : archives) {
            makeZip(folder / name, members, "", localTime(1991, 3, 4, 15, 30));
            originals[name] = readFile(folder / name);
        }
        writeFile(folder / "ADDFILE.TXT", "Added.\r\n");
    }

    // The archives in the order the listing shows them, which is the batch's order.
    std::vector<std::string> listingOrder() {
        RunOptions options;
        options.folder = folder.path();
        const RunResult dir = runTool({(binDir / "kestra-shell").string(), "/C", "dir"}, options);
        std::vector<std::string> order;
        std::istringstream lines(dir.out);
        for (std::string line; std::getline(lines, line);)
            if (line.size() > 12 && line.substr(9, 3) == "ZIP") order.push_back(line.substr(0, line.find(' ')));
        return order;
    }

    // Runs the tool from a shell line that first sets up its signals (prelude), with the archiver's settings.
    RunResult run(const std::string& prelude, const Answering& answering, const char* jobs,
                  std::vector<std::string> environment) {
        std::vector<std::string> argv = {
            "sh", "-c", prelude + " export SIGTEST_TOOL=$$; exec \"$0\" \"$@\"", archiver.kestra(), "--jobs", jobs};
        argv.insert(argv.end(), answering.options.begin(), answering.options.end());
        RunOptions options;
        options.folder = folder.path();
        options.input = answering.keys;
        options.environment = std::move(environment);
        options.timeoutMilliseconds = 30000;
        return runTool(argv, options);
    }

    // No work file nor temporary file is left in the folder.
    void expectNothingLeft() {
        for (const std::string& name : folderNames(folder.path()))
            EXPECT_TRUE(originals.count(name) == 1 || name == "ADDFILE.TXT") << name;
    }

    // Every archive as it was, or with README erased, or with ADDFILE.TXT added too, valid for Info-ZIP; how
    // many had both edits.
    int expectEachOldOrNew() {
        int changed = 0;
        for (const auto& [name, bytes] : originals) {
            SCOPED_TRACE(name);
            if (readFile(folder / name) == bytes) continue;
            EXPECT_EQ(unzipTestProblems(folder / name), "");
            const std::string names = memberNames(folder / name);
            EXPECT_TRUE(names == "KEEP.TXT\n" || names == "KEEP.TXT\nADDFILE.TXT\n") << names;
            if (names == "KEEP.TXT\nADDFILE.TXT\n") ++changed;
        }
        return changed;
    }

    SignalingArchiver archiver;
    std::map<std::string, std::string> originals;
};

// The line of text that holds at, without its end.
std::string lineAt(const std::string& text, std::size_t at) {
    const std::size_t start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
    return text.substr(start, text.find('\n', at) - start);
}

// The line above the one at, "" when there is none.
std::string lineAbove(const std::string& text, std::size_t at) {
    const std::size_t start = text.rfind('\n', at);
    if (start == std::string::npos || start == 0) return "";
    return lineAt(text, start - 1);
}

} // namespace

TEST_F(Signals, AnInterruptIgnoredAtTheStartStaysIgnoredInEveryCommand) {
    // As a script's "kestra ... &" starts it: Ctrl-C and the quit key ignored. Every archiver then sends both
    // to the whole group, as Ctrl-C and Ctrl-\ in the foreground would, and goes on.
    for (const Answering& answering : answerings) {
        for (const char* jobs : {"1", "4"}) {
            SCOPED_TRACE(std::string(answering.name) + ", --jobs " + jobs);
            freshFolder();
            const RunResult result = run("trap '' INT QUIT;", answering, jobs,
                                         {"SIGTEST_AT=*", "SIGTEST_SEND=INT QUIT", "SIGTEST_TO=0", "SIGTEST_THEN=go"});
            EXPECT_EQ(result.exitCode, 0) << result.out;
            EXPECT_EQ(result.out.find("interrupted"), std::string::npos) << result.out;
            EXPECT_EQ(result.out.find("Stopped by"), std::string::npos) << result.out;
            EXPECT_NE(result.out.find("3 archives changed, 0 with nothing to do, 0 failed"), std::string::npos)
                << result.out;
            EXPECT_EQ(expectEachOldOrNew(), 3);
            expectNothingLeft();
        }
    }
}

// The signals that end the tool, the stop line's name for each and the status a shell then shows.
struct EndingSignal {
    const char* name;
    int number;
};
const EndingSignal endingSignals[] = {{"TERM", SIGTERM}, {"HUP", SIGHUP}};

TEST_F(Signals, ATerminationOrHangUpDuringTheBatchStopsItAsCtrlCDoes) {
    for (const EndingSignal& ending : endingSignals) {
        for (const Answering& answering : answerings) {
            for (const char* jobs : {"1", "4"}) {
                SCOPED_TRACE(std::string("SIG") + ending.name + ", " + answering.name + ", --jobs " + jobs);
                freshFolder();
                // The batch's first archive sends the signal to the tool alone as its add begins, and waits.
                const std::string first = listingOrder().at(0);
                const std::string firstName = first + ".ZIP";
                const RunResult result =
                    run("", answering, jobs,
                        {"SIGTEST_AT=-a " + first, std::string("SIGTEST_SEND=") + ending.name, "SIGTEST_TO=tool"});
                const std::string& out = result.out;
                // It ends by the signal, as before.
                EXPECT_EQ(result.signal, ending.number) << out;
                EXPECT_EQ(result.exitCode, 128 + ending.number) << out;
                // The stop line names the signal and the archive; the archive's edits are one archiver run, all
                // abandoned together.
                const std::string stop = std::string("Stopped by SIG") + ending.name + " at archive 1 of 3, " +
                                         firstName + ": its last operation abandoned, that change not made; ";
                // The screen of typed answers breaks it at 80 columns.
                std::string joined = out;
                std::erase(joined, '\n');
                std::erase(joined, '\r');
                const std::size_t at = joined.find(stop);
                ASSERT_NE(at, std::string::npos) << out;
                EXPECT_NE(joined.find("nothing more was run.", at), std::string::npos) << out;
                // The counts follow.
                ASSERT_NE(out.find("Stopped by SIG"), std::string::npos);
                const RunOutcome outcome = outcomeOf(out.substr(out.find("Stopped by SIG")));
                EXPECT_GE(outcome.failed, 0) << out;
                EXPECT_EQ(memberNames(folder / firstName), "KEEP.TXT\nREADME\n");
                const int changed = expectEachOldOrNew();
                EXPECT_EQ(outcome.changed, changed) << out;
                // An archive under way that the signal reached was interrupted, as by Ctrl-C.
                EXPECT_EQ(out.find("failed with status"), std::string::npos) << out;
                // The list file and every other work file are gone.
                expectNothingLeft();
            }
        }
    }
}

TEST_F(Signals, EachArchiverLineOfAnInterruptedLogStandsUnderItsOwnArchive) {
    // Ctrl-C to the whole group as the first archive's add begins; that archiver has said a line of its own.
    const Answering& unattended = answerings[1];
    for (const char* jobs : {"1", "4"}) {
        SCOPED_TRACE(std::string("--jobs ") + jobs);
        freshFolder();
        const std::string first = listingOrder().at(0);
        const RunResult result =
            run("", unattended, jobs, {"SIGTEST_AT=-a " + first, "SIGTEST_SEND=INT", "SIGTEST_TO=0"});
        const std::string& out = result.out;
        EXPECT_EQ(result.exitCode, 130) << out;
        ASSERT_NE(out.find("Stopped by Ctrl-C at archive "), std::string::npos) << out;
        const std::string line = "  pkzip: a line of its own for " + first + "\n";
        const std::size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
        // The line above it is its archive's: the stop line, or the line that tells its add was interrupted.
        const std::string above = lineAbove(out, at);
        EXPECT_TRUE((above.starts_with("Stopped by Ctrl-C at archive 1 of 3, " + first + ".ZIP: ")) ||
                    above == first + ".ZIP: interrupted")
            << out;
        expectEachOldOrNew();
        expectNothingLeft();
    }
}
