// The host running a batch's archives side by side, driven as the run drives it, with the real interpreter
// and archiver: an archive the run will refuse stops every start from it on.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "host/host_platform.h"
#include "host/log_platform.h"
#include "host/command.h"
#include "host/plan_runner.h"
#include "platform/failure.h"
#include "tests/host/host_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/outside_checks.h"

namespace kestra {
namespace {

using hosttest::failureOf;
using hosttest::readFile;
using hosttest::TempFolder;

std::time_t fixedNow() { return 1'700'000'000; }

Text archiveName(int number) {
    char name[16];
    std::snprintf(name, sizeof name, "A%02d", number);
    return name;
}

// A host platform with a silent screen and no keys, running up to jobs archives side by side with the
// environment's entries; the unattended one, its commands reading commentFd, when that is given. Ended, and
// the folder the test started in made current again, on destruction.
class SilentHost {
public:
    SilentHost(std::vector<std::string> environment, int jobs, int commentFd = -1)
        : env_(std::move(environment)),
          started_(std::filesystem::current_path()) {
        HostOptions options;
        options.inputFd = keys_;
        options.outputFd = screen_;
        options.now = fixedNow;
        options.environment = env_.get();
        options.jobs = jobs;
        if (commentFd >= 0)
            platform_ = std::make_unique<LogPlatform>(options, commentFd);
        else
            platform_ = std::make_unique<HostPlatform>(options);
    }
    ~SilentHost() {
        platform_->endRun();
        platform_.reset();
        std::filesystem::current_path(started_);
        ::close(screen_);
        ::close(keys_);
    }
    SilentHost(const SilentHost&) = delete;
    SilentHost& operator=(const SilentHost&) = delete;
    HostPlatform& operator*() { return *platform_; }
    HostPlatform* operator->() { return platform_.get(); }

private:
    int screen_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int keys_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    hosttest::Environment env_;
    std::filesystem::path started_;
    std::unique_ptr<HostPlatform> platform_;
};

TEST(SideBySideBatch, ARefusalAtArchive20Of40LeavesEveryLaterArchiveUntouched) {
    struct Refusal {
        const char* name;
        Text date;
        Text commandTail;
    };
    const Refusal refusals[] = {
        {"a date the clock refuses", "13-45-1987", " README"},
        {"a command line over the interpreter's limit", "03-17-1987", " " + Text(120, 'R')},
    };
    for (const Refusal& refusal : refusals) {
        TempFolder folder;
        for (int i = 1; i <= 40; ++i) {
            testing::writeFile(folder / "README", "Read me " + std::to_string(i) + "\r\n");
            testing::writeFile(folder / "data.txt", std::string(1000 + i, 'd'));
            testing::RunOptions zip;
            zip.folder = folder.path();
            ASSERT_EQ(
                testing::runProgram({"zip", "-q", "-X", archiveName(i) + ".ZIP", "README", "data.txt"}, zip).exitCode,
                0);
        }
        std::filesystem::remove(folder / "README");
        std::filesystem::remove(folder / "data.txt");
        std::map<int, std::string> before;
        for (int i = 1; i <= 40; ++i) before[i] = readFile(folder / (archiveName(i) + ".ZIP"));

        int refusedAt = 0;
        {
            SilentHost platform({"PATH=/usr/bin:/bin", "TZ=UTC"}, 8);
            ASSERT_EQ(platform->enterFolder(folder.path(), false), "");
            platform->runCommandLine("dir > jxqrtemp.fil", CommandFailure::endsRun);
            auto commandOf = [&](int i) {
                return "pkzip -d " + archiveName(i) + (i == 20 ? refusal.commandTail : Text(" README"));
            };
            for (int i = 1; i <= 40; ++i)
                platform->offerPlan({i == 20 ? refusal.date : "03-17-1987", "13:05", {commandOf(i)}});
            for (int i = 1; i <= 40 && refusedAt == 0; ++i) {
                const int failure = failureOf([&] {
                    platform->setTime("13:05");
                    platform->setDate(i == 20 ? refusal.date : "03-17-1987");
                    EXPECT_EQ(platform->runPlannedCommand({static_cast<std::size_t>(i - 1), 0}, commandOf(i)), 0) << i;
                    platform->flushFolder();
                });
                if (failure != 0) {
                    EXPECT_EQ(failure, 5) << refusal.name;
                    refusedAt = i;
                }
            }
        }

        EXPECT_EQ(refusedAt, 20) << refusal.name;
        for (int i = 1; i <= 40; ++i) {
            const std::filesystem::path archive = folder / (archiveName(i) + ".ZIP");
            if (i < 20) {
                EXPECT_EQ(testing::memberNames(archive), "data.txt\n") << refusal.name << " " << i;
                EXPECT_EQ(testing::unzipTestProblems(archive), "") << refusal.name << " " << i;
            } else {
                EXPECT_EQ(readFile(archive), before[i]) << refusal.name << " " << i;
            }
        }
    }
}

// Archives A01.ZIP to A0count.ZIP in folder, each holding README and OTHER.
void makeArchivesWithReadme(const TempFolder& folder, int count) {
    for (int i = 1; i <= count; ++i) {
        testing::writeFile(folder / "README", "Read me " + std::to_string(i) + "\r\n");
        testing::writeFile(folder / "OTHER", std::string(500 + i, 'o'));
        testing::RunOptions zip;
        zip.folder = folder.path();
        ASSERT_EQ(testing::runProgram({"zip", "-q", "-X", archiveName(i) + ".ZIP", "README", "OTHER"}, zip).exitCode,
                  0);
    }
    std::filesystem::remove(folder / "README");
    std::filesystem::remove(folder / "OTHER");
}

// The run asks at archive 2 for another command than the plan holds, while archives 2 to 4 are under way:
// that one runs as asked, and every later archive is answered from what it ran ahead, never run again
// (a second erase of its README would find nothing).
TEST(SideBySideBatch, ALineThePlanDoesNotHoldRunsAsAskedAndNothingRunsTwice) {
    TempFolder folder;
    makeArchivesWithReadme(folder, 8);

    {
        SilentHost platform({"PATH=/usr/bin:/bin", "TZ=UTC"}, 4);
        ASSERT_EQ(platform->enterFolder(folder.path(), false), "");
        platform->runCommandLine("dir > jxqrtemp.fil", CommandFailure::endsRun);
        for (int i = 1; i <= 8; ++i)
            platform->offerPlan({"03-17-1987", "13:05", {"pkzip -d " + archiveName(i) + " README"}});
        for (int i = 1; i <= 8; ++i) {
            platform->setTime("13:05");
            platform->setDate("03-17-1987");
            // The loop read another line than the plan holds for archive 2: it asks for its own command by its line.
            const Text asked = "pkzip -d " + archiveName(i) + (i == 2 ? " OTHER" : " README");
            EXPECT_EQ(i == 2 ? platform->runCommandLine(asked, CommandFailure::returned)
                             : platform->runPlannedCommand({static_cast<std::size_t>(i - 1), 0}, asked),
                      0)
                << asked;
            platform->flushFolder();
        }
    }

    for (int i = 1; i <= 8; ++i) {
        if (i == 2) continue;
        const std::filesystem::path archive = folder / (archiveName(i) + ".ZIP");
        EXPECT_EQ(testing::unzipTestProblems(archive), "") << i;
        EXPECT_EQ(testing::memberNames(archive), "OTHER\n") << i;
    }
    // Its README went by the plan's erase, which had run before the run asked otherwise.
    const std::string second = testing::memberNames(folder / "A02.ZIP");
    EXPECT_TRUE(second.find("OTHER") == std::string::npos && second.find("README") == std::string::npos) << second;
}

// The plan's commands run in the folder they were offered in, entered by its descriptor, wherever the
// process stands when each starts: a run that has moved on to another folder's work meanwhile touches
// nothing there, and the archives of the folder offered are all edited, once each.
TEST(SideBySideBatch, ThePlansCommandsRunInTheFolderTheyWereOfferedIn) {
    TempFolder offered;
    TempFolder elsewhere;
    makeArchivesWithReadme(offered, 6);
    makeArchivesWithReadme(elsewhere, 6);
    std::map<int, std::string> untouched;
    for (int i = 1; i <= 6; ++i) untouched[i] = readFile(elsewhere / (archiveName(i) + ".ZIP"));
    for (int jobs : {1, 4}) {
        SCOPED_TRACE(jobs);
        {
            SilentHost platform({"PATH=/usr/bin:/bin", "TZ=UTC"}, jobs);
            ASSERT_EQ(platform->enterFolder(offered.path(), false), "");
            platform->runCommandLine("dir > jxqrtemp.fil", CommandFailure::endsRun);
            for (int i = 1; i <= 6; ++i)
                platform->offerPlan({"03-17-1987", "13:05", {"pkzip -d " + archiveName(i) + " README"}});
            std::filesystem::current_path(elsewhere.path());
            for (int i = 1; i <= 6; ++i) {
                const Text asked = "pkzip -d " + archiveName(i) + " README";
                EXPECT_EQ(platform->runPlannedCommand({static_cast<std::size_t>(i - 1), 0}, asked), 0) << asked;
            }
        }
        for (int i = 1; i <= 6; ++i) {
            const std::filesystem::path archive = offered / (archiveName(i) + ".ZIP");
            EXPECT_EQ(testing::unzipTestProblems(archive), "") << i;
            EXPECT_EQ(testing::memberNames(archive), "OTHER\n") << i;
            EXPECT_EQ(readFile(elsewhere / (archiveName(i) + ".ZIP")), untouched[i]) << i;
        }
        std::filesystem::remove(offered / "jxqrtemp.fil");
        makeArchivesWithReadme(offered, 6);
    }
}

// Side by side a run holds the next folders entered ahead of their turn, as many as the descriptor limit
// leaves room for (three each, and the commands run ahead theirs); one at a time it holds none ahead.
TEST(SideBySideBatch, TheFoldersHeldAtOnceAreAsManyAsTheDescriptorLimitLeavesRoomFor) {
    rlimit found{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &found), 0);
    struct Case {
        int jobs;
        rlim_t limit;
        std::size_t held;
    } cases[] = {{4, 1024, 9}, {4, 256, 5}, {0, 200, 3}, {4, 159, 1}, {4, 64, 1}, {1, 1024, 1}};
    for (const Case& c : cases) {
        if (c.limit > found.rlim_max) continue;
        SCOPED_TRACE(std::to_string(c.jobs) + " jobs, " + std::to_string(c.limit) + " descriptors");
        SilentHost platform({"PATH=/usr/bin:/bin"}, c.jobs);
        rlimit lowered = found;
        lowered.rlim_cur = c.limit;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const std::size_t held = platform->foldersHeldAtMost();
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &found), 0);
        EXPECT_EQ(held, c.held);
    }
}

// The unattended run cannot offer archive 4 (its commands' own descriptor of the comment cannot be opened
// then, and can again for the next): the plan ends before it, and archives 4 to 8 run as asked, once each.
TEST(SideBySideBatch, AnArchiveTheUnattendedRunCannotOfferEndsThePlanThere) {
    TempFolder folder;
    makeArchivesWithReadme(folder, 8);
    testing::writeFile(folder / "comment.txt", "A comment.\r\n");
    const std::string commentPath = folder / "comment.txt";
    const int comment = ::open(commentPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(comment, 0);
    {
        SilentHost platform({"PATH=/usr/bin:/bin", "TZ=UTC"}, 4, comment);
        ASSERT_EQ(platform->enterFolder(folder.path(), false), "");
        platform->runCommandLine("dir > jxqrtemp.fil", CommandFailure::endsRun);
        for (int i = 1; i <= 8; ++i) {
            if (i == 4) ::close(comment);
            if (i == 5) {
                // Back under its number, whatever the lowest free one is now.
                const int again = ::open(commentPath.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(again, 0);
                if (again != comment) {
                    ASSERT_EQ(::dup3(again, comment, O_CLOEXEC), comment);
                    ::close(again);
                }
            }
            platform->offerPlan({"03-17-1987", "13:05", {"pkzip -d " + archiveName(i) + " README"}});
        }
        for (int i = 1; i <= 8; ++i) {
            platform->setTime("13:05");
            platform->setDate("03-17-1987");
            EXPECT_EQ(platform->runPlannedCommand({static_cast<std::size_t>(i - 1), 0},
                                                  "pkzip -d " + archiveName(i) + " README"),
                      0)
                << i;
            platform->flushFolder();
        }
    }
    ::close(comment);

    for (int i = 1; i <= 8; ++i) {
        const std::filesystem::path archive = folder / (archiveName(i) + ".ZIP");
        EXPECT_EQ(testing::unzipTestProblems(archive), "") << i;
        EXPECT_EQ(testing::memberNames(archive), "OTHER\n") << i;
    }
}

// An interpreter that cannot start ahead starts nothing more ahead: the run gets the failure at that
// command, run in line, with nothing touched.
TEST(SideBySideBatch, AnInterpreterThatCannotStartFailsAtTheFirstArchiveWithNothingTouched) {
    TempFolder folder;
    std::map<int, std::string> before;
    for (int i = 1; i <= 6; ++i) {
        testing::writeFile(folder / (archiveName(i) + ".ZIP"), "not touched " + std::to_string(i));
        before[i] = readFile(folder / (archiveName(i) + ".ZIP"));
    }
    std::string detail;
    int failure = 0;
    {
        // An environment entry longer than the system lets a program start with.
        SilentHost platform({"PATH=/usr/bin:/bin", "TZ=UTC", "HUGE=" + std::string(256 * 1024, 'h')}, 4);
        ASSERT_EQ(platform->enterFolder(folder.path(), false), "");
        for (int i = 1; i <= 6; ++i)
            platform->offerPlan({"03-17-1987", "13:05", {"pkzip -d " + archiveName(i) + " README"}});
        try {
            platform->runPlannedCommand({0, 0}, "pkzip -d " + archiveName(1) + " README");
        } catch (const Failure& f) {
            failure = f.errorNumber();
            detail = f.detail();
        }
    }

    EXPECT_EQ(failure, 5);
    EXPECT_NE(detail.find("can't start the command interpreter "), std::string::npos) << detail;
    for (int i = 1; i <= 6; ++i) EXPECT_EQ(readFile(folder / (archiveName(i) + ".ZIP")), before[i]) << i;
}

// The runner on its own, told its settings when made: once the batch stops after the first archive, one
// answer holds every later archive that ran, in order, each done whole; the archives after them were never
// touched, and none starts any more.
TEST(PlanRunner, AtAStopOneAnswerHoldsEveryArchiveUnderWayAndNothingAfterThemIsTouched) {
    TempFolder folder;
    makeArchivesWithReadme(folder, 12);
    std::map<int, std::string> before;
    for (int i = 1; i <= 12; ++i) before[i] = readFile(folder / (archiveName(i) + ".ZIP"));
    const std::filesystem::path started = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    hosttest::Environment environment({"PATH=/usr/bin:/bin", "TZ=UTC"});
    const int keys = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    std::vector<std::vector<int>> ended;
    {
        HostClock clock(fixedNow);
        PlanSettings settings;
        settings.jobs = 3;
        settings.program = bundledInterpreter("");
        settings.environment = environment.get();
        settings.keyboardFd = keys;
        PlanRunner runner(settings, clock, [] { return false; });
        for (int i = 1; i <= 12; ++i) runner.offer({"03-17-1987", "13:05", {"pkzip -d " + archiveName(i) + " README"}});
        const PlanRunner::Taken first = runner.take({0, 0});
        EXPECT_EQ(first.answer, PlanRunner::Answer::ran);
        EXPECT_EQ(first.ran.status, 0);
        EXPECT_NE(first.ran.output.find("README"), std::string::npos) << first.ran.output;
        ended = runner.endedFrom(1);
        // Nothing starts after the stop: a command never started is kept from starting by it.
        EXPECT_EQ(runner.take({11, 0}).answer, PlanRunner::Answer::stopped);
    }
    ::close(keys);
    std::filesystem::current_path(started);

    // Three side by side: the two after the first were under way with it.
    EXPECT_GE(ended.size(), 2u);
    EXPECT_LT(ended.size(), 12u);
    for (std::size_t i = 0; i < 12; ++i) {
        const int number = static_cast<int>(i) + 1;
        const std::filesystem::path archive = folder / (archiveName(number) + ".ZIP");
        if (i <= ended.size()) {
            if (i > 0) {
                EXPECT_EQ(ended[i - 1], std::vector<int>{0}) << number;
            }
            EXPECT_EQ(testing::memberNames(archive), "OTHER\n") << number;
            EXPECT_EQ(testing::unzipTestProblems(archive), "") << number;
        } else {
            EXPECT_EQ(readFile(archive), before[number]) << number;
        }
    }
}

// Archiver runs, one per archive, one at a time and side by side, whose outputs and errors differ in length
// from one archive to the next: each answer holds what its own archive's run printed, byte for byte, as a run
// of that command line on its own prints it, and nothing of another archive's.
TEST(PlanRunner, EachArchiverRunAnswersWithItsOwnOutputErrorsAndStatusAlone) {
    const std::string pkzip = std::filesystem::path(bundledInterpreter("")).replace_filename("pkzip").string();
    auto tailFor = [](int number) -> std::string {
        switch (number % 3) {
        case 1: return " *";
        case 2: return " NOSUCH";
        default: return " README";
        }
    };
    for (int jobs : {1, 3}) {
        TempFolder folder, alone;
        makeArchivesWithReadme(folder, 9);
        for (int i = 1; i <= 9; ++i)
            std::filesystem::copy_file(folder / (archiveName(i) + ".ZIP"), alone / (archiveName(i) + ".ZIP"));
        // Each command line run on its own, in a copy of the folder.
        std::vector<testing::RunResult> expected;
        for (int i = 1; i <= 9; ++i) {
            testing::RunOptions run;
            run.folder = alone.path();
            run.environment = {"TZ=UTC"};
            std::string tail = tailFor(i);
            expected.push_back(testing::runProgram({pkzip, "-d", archiveName(i), tail.substr(1)}, run));
        }
        const std::filesystem::path started = std::filesystem::current_path();
        std::filesystem::current_path(folder.path());
        hosttest::Environment environment({"PATH=/usr/bin:/bin", "TZ=UTC"});
        const int keys = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        {
            HostClock clock(fixedNow);
            PlanSettings settings;
            settings.jobs = jobs;
            settings.program = bundledInterpreter("");
            settings.environment = environment.get();
            settings.keyboardFd = keys;
            settings.oneArchiverRun = true;
            settings.errorsApart = true;
            PlanRunner runner(settings, clock, [] { return false; });
            for (int i = 1; i <= 9; ++i)
                runner.offer({"03-17-1987", "13:05", {"pkzip -d " + archiveName(i) + tailFor(i)}});
            const int flushesBefore = folderFlushCount();
            for (int i = 1; i <= 9; ++i) {
                const PlanRunner::Taken taken = runner.take({static_cast<std::size_t>(i - 1), 0});
                const testing::RunResult& own = expected[static_cast<std::size_t>(i - 1)];
                ASSERT_EQ(taken.answer, PlanRunner::Answer::ran) << jobs << " " << i;
                EXPECT_EQ(taken.ran.status, own.exitCode) << jobs << " " << i;
                EXPECT_EQ(taken.ran.output, own.out) << jobs << " " << i;
                EXPECT_EQ(taken.ran.errors, own.err) << jobs << " " << i;
                // One at a time, each archive's rename is flushed before its answer; side by side, one flush
                // may take several.
                if (jobs == 1) {
                    EXPECT_EQ(folderFlushCount() - flushesBefore, i) << i;
                }
            }
        }
        ::close(keys);
        std::filesystem::current_path(started);
        for (int i = 1; i <= 9; ++i)
            EXPECT_EQ(readFile(folder / (archiveName(i) + ".ZIP")), readFile(alone / (archiveName(i) + ".ZIP")))
                << jobs << " " << i;
    }
}

// The archiver of a one-run archive is the one the interpreter would find from that archive's folder: with a
// relative place on PATH, a folder of a tree that holds an archiver of its own gets it, though the folder
// before it did not and took the one further along PATH.
TEST(PlanRunner, EachFolderGetsTheArchiverTheInterpreterWouldFindFromIt) {
    const std::string pkzip = std::filesystem::path(bundledInterpreter("")).replace_filename("pkzip").string();
    TempFolder programs, shared, first, second;
    // The interpreter alone in its folder: the archiver is looked for along PATH.
    std::filesystem::copy_file(bundledInterpreter(""), programs / "kestra-shell");
    const std::string log = programs / "runs.log";
    auto noting = [&](const std::string& at, const std::string& who) {
        testing::writeFile(at + "/pkzip", "#!/bin/sh\necho " + who + " >>" + log + "\nexec " + pkzip + " \"$@\"\n",
                           0755);
    };
    noting(shared.path(), "shared");
    noting(second.path(), "second");
    makeArchivesWithReadme(first, 1);
    makeArchivesWithReadme(second, 1);
    const std::filesystem::path started = std::filesystem::current_path();
    hosttest::Environment environment({"PATH=.:" + shared.path(), "TZ=UTC"});
    const int keys = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        HostClock clock(fixedNow);
        PlanSettings settings;
        // One at a time, so that the log has the folders' runs in order.
        settings.jobs = 1;
        settings.program = programs / "kestra-shell";
        settings.environment = environment.get();
        settings.keyboardFd = keys;
        settings.oneArchiverRun = true;
        settings.errorsApart = true;
        PlanRunner runner(settings, clock, [] { return false; });
        std::vector<int> folders;
        for (const TempFolder* folder : {&first, &second}) {
            // Offered from its folder, as the run offers a folder's archives once it has entered it.
            std::filesystem::current_path(folder->path());
            folders.push_back(::open(folder->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            runner.offer({"03-17-1987", "13:05", {"pkzip -d A01 README"}}, folders.back());
        }
        for (std::size_t i = 0; i < 2; ++i) {
            const PlanRunner::Taken taken = runner.take({i, 0});
            ASSERT_EQ(taken.answer, PlanRunner::Answer::ran) << i;
            EXPECT_EQ(taken.ran.status, 0) << i << taken.ran.output << taken.ran.errors;
        }
        for (int fd : folders) ::close(fd);
    }
    ::close(keys);
    std::filesystem::current_path(started);
    EXPECT_EQ(readFile(log), "shared\nsecond\n");
    for (const TempFolder* folder : {&first, &second}) EXPECT_EQ(testing::memberNames(*folder / "A01.ZIP"), "OTHER\n");
}

} // namespace
} // namespace kestra
