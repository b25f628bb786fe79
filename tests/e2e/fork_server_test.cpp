// The archiver's fork server during a batch: a server gone mid-run leaves the run as it would have been
// without it, Ctrl-C and SIGTERM stop a batch of forked runs as they stop one of started ones, and nothing
// of the server outlives the run, a kestra killed by SIGKILL included.

#include <gtest/gtest.h>

#include <dirent.h>

#include "tests/e2e/e2e_support.h"

using namespace kestra::e2e;

namespace {

constexpr int archiveCount = 120;

std::string archiveName(int i) {
    std::string digits = std::to_string(i);
    return "A" + std::string(3 - digits.size(), '0') + digits + ".ZIP";
}

// Every file of a folder with its bytes and its minute.
std::map<std::string, std::pair<std::string, std::time_t>> filesOf(const fs::path& folder) {
    std::map<std::string, std::pair<std::string, std::time_t>> files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = {readFile(entry.path()), modified(entry.path()) / 60};
    return files;
}

// The processes whose environment holds entry, by number, and the name each runs under.
std::map<pid_t, std::string> processesWith(const std::string& entry) {
    std::map<pid_t, std::string> found;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return found;
    while (const dirent* item = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(item->d_name));
        if (pid <= 0) continue;
        const std::string folder = std::string("/proc/") + item->d_name;
        std::string environment;
        try {
            environment = readFile(folder + "/environ");
        } catch (...) {
            continue;
        }
        std::string name;
        std::ifstream(folder + "/comm") >> name;
        for (std::size_t from = 0; from < environment.size();) {
            const std::size_t end = std::min(environment.find('\0', from), environment.size());
            if (environment.compare(from, end - from, entry) == 0) found[pid] = name;
            from = end + 1;
        }
    }
    ::closedir(proc);
    return found;
}

pid_t parentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    rest >> state >> parent;
    return parent;
}

bool exists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Waits, within a bound that only keeps a broken run from hanging the tests, until done() holds.
bool waitFor(const std::function<bool()>& done) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class ForkServer : public EndToEndTest {
protected:
    void SetUp() override {
        EndToEndTest::SetUp();
        fs::create_directories(source);
        const std::string payload(40000, 'k');
        for (int i = 1; i <= archiveCount; ++i)
            makeZip(source / archiveName(i), {{"README", "Read me\r\n"}, {"DATA.BIN", payload + std::to_string(i)}}, "",
                    localTime(1999, 6, 1, 12, 0));
        writeFile(source / "ADDFILE.TXT", "Added.\r\n");
        writeFile(source / "KESTRA.CMT", "A comment\r\n");
        marker = "KESTRA_TEST_FORKS=" + folder.path();
    }

    // A fresh copy of the archives, and the inode of its first one as copied.
    void freshCopy() {
        fs::remove_all(copy);
        ASSERT_EQ(runTool({"cp", "-a", source.string(), copy.string()}).exitCode, 0);
        struct stat first {};
        ASSERT_EQ(::stat((copy / archiveName(1)).c_str(), &first), 0);
        firstInode = first.st_ino;
    }

    RunResult runBatch(const std::vector<std::string>& jobs) {
        std::vector<std::string> argv = {(binDir / "kestra").string()};
        argv.insert(argv.end(), jobs.begin(), jobs.end());
        for (const char* word : {"--erase", "README", "--add", "ADDFILE.TXT", "--comment", "KESTRA.CMT"})
            argv.emplace_back(word);
        RunOptions options;
        options.folder = copy;
        options.environment = {marker};
        return runTool(argv, options);
    }

    // Runs the batch while act is called, on a thread of its own, with kestra's number and its server's once
    // the first archive has been replaced; false when that was not seen while kestra ran.
    RunResult runBatchAnd(const std::vector<std::string>& jobs, const std::function<void(pid_t, pid_t)>& act,
                          bool& acted) {
        acted = false;
        std::thread watcher([&] {
            pid_t server = -1;
            const bool seen = waitFor([&] {
                struct stat first {};
                if (::stat((copy / archiveName(1)).c_str(), &first) != 0 || first.st_ino == firstInode) return false;
                for (const auto& [pid, name] : processesWith(marker))
                    if (name == "pkzip-server") server = pid;
                return server > 0;
            });
            if (!seen) return;
            const pid_t kestra = parentOf(server);
            if (kestra <= 0) return;
            act(kestra, server);
            acted = exists(kestra);
        });
        RunResult result = runBatch(jobs);
        watcher.join();
        return result;
    }

    // Each archive as it was, or with all three edits; how many have them.
    int expectEachOldOrNew() {
        int changed = 0;
        for (int i = 1; i <= archiveCount; ++i) {
            SCOPED_TRACE(archiveName(i));
            const fs::path archive = copy / archiveName(i);
            if (readFile(archive) == readFile(source / archiveName(i))) continue;
            EXPECT_EQ(unzipTestProblems(archive), "");
            EXPECT_EQ(memberNames(archive), "DATA.BIN\nADDFILE.TXT\n");
            EXPECT_EQ(archiveComment(archive), "A comment\r\n");
            ++changed;
        }
        return changed;
    }

    // None of the run's processes is left: its server, its spare runs, its runs.
    void expectNoProcessLeft() {
        std::map<pid_t, std::string> left;
        EXPECT_TRUE(waitFor([&] {
            left = processesWith(marker);
            return left.empty();
        })) << left.size()
            << " left, the first " << left.begin()->second;
    }

    fs::path source = folder / "source";
    fs::path copy = folder / "run";
    std::string marker;
    ino_t firstInode = 0;
};

} // namespace

TEST_F(ForkServer, AServerKilledMidRunLeavesTheScreenAndTheArchivesOfARunOneAtATime) {
    freshCopy();
    const RunResult reference = runBatch({"--jobs", "1"});
    ASSERT_EQ(reference.exitCode, 0) << reference.out;
    const auto referenceFiles = filesOf(copy);
    for (const std::vector<std::string>& jobs : {std::vector<std::string>{"--jobs", "1"}, {}}) {
        SCOPED_TRACE(jobs.empty() ? "default jobs" : "--jobs 1");
        freshCopy();
        bool acted = false;
        const RunResult result = runBatchAnd(
            jobs, [](pid_t, pid_t server) { ::kill(server, SIGKILL); }, acted);
        EXPECT_TRUE(acted) << result.out;
        EXPECT_EQ(result.exitCode, 0) << result.out;
        EXPECT_EQ(result.out, reference.out);
        EXPECT_TRUE(filesOf(copy) == referenceFiles);
        expectNoProcessLeft();
    }
}

TEST_F(ForkServer, CtrlCAndSigtermStopABatchOfForkedRunsAsTheyStopStartedOnes) {
    struct Stop {
        const char* name;
        // Sent as the terminal sends Ctrl-C, to kestra's whole process group, or to kestra alone.
        bool toGroup;
        int signal;
        int status;
        const char* line;
    };
    for (const Stop& stop : {Stop{"Ctrl-C", true, SIGINT, 130, "Stopped by Ctrl-C at archive "},
                             Stop{"SIGTERM", false, SIGTERM, 143, "Stopped by SIGTERM at archive "}}) {
        for (const std::vector<std::string>& jobs : {std::vector<std::string>{"--jobs", "1"}, {}}) {
            SCOPED_TRACE(std::string(stop.name) + (jobs.empty() ? ", default jobs" : ", --jobs 1"));
            freshCopy();
            bool acted = false;
            const RunResult result = runBatchAnd(
                jobs, [&](pid_t kestra, pid_t) { ::kill(stop.toGroup ? -kestra : kestra, stop.signal); }, acted);
            ASSERT_TRUE(acted) << result.out;
            EXPECT_EQ(result.exitCode, stop.status) << result.out;
            const std::size_t at = result.out.find(stop.line);
            ASSERT_NE(at, std::string::npos) << result.out;
            const RunOutcome outcome = outcomeOf(result.out.substr(at));
            // The archive the stop line names is told there, all its edits done or none, and not counted.
            const std::string stopLine = result.out.substr(at, result.out.find('\n', at) - at);
            const bool stoppedOneDone = stopLine.find(".ZIP: README erased; ") != std::string::npos;
            const int newOnDisk = expectEachOldOrNew();
            EXPECT_EQ(outcome.changed + (stoppedOneDone ? 1 : 0), newOnDisk) << result.out.substr(at);
            // The stop came once the first archive was replaced; where the run then was depends on the machine.
            EXPECT_GE(newOnDisk, 1) << result.out;
            EXPECT_EQ(result.out.find("failed with status"), std::string::npos) << result.out;
            for (const std::string& name : folderNames(copy))
                EXPECT_TRUE(name.ends_with(".ZIP") || name == "ADDFILE.TXT" || name == "KESTRA.CMT") << name;
            expectNoProcessLeft();
        }
    }
}

TEST_F(ForkServer, NothingOfTheRunOutlivesAKestraKilledBySigkill) {
    for (const std::vector<std::string>& jobs : {std::vector<std::string>{"--jobs", "1"}, {}}) {
        SCOPED_TRACE(jobs.empty() ? "default jobs" : "--jobs 1");
        freshCopy();
        bool acted = false;
        const RunResult result = runBatchAnd(
            jobs, [](pid_t kestra, pid_t) { ::kill(kestra, SIGKILL); }, acted);
        EXPECT_EQ(result.signal, SIGKILL) << result.out;
        expectNoProcessLeft();
        expectEachOldOrNew();
    }
}
