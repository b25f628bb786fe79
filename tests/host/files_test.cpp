#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <functional>

#include "tests/host/host_test_support.h"
#include "host/files.h"
#include "tests/support/folder_holder.h"

namespace kestra {
namespace {

using hosttest::readFile;
using hosttest::TempFolder;
using hosttest::writeFile;

using hosttest::failureOf;

struct ReadCase {
    const char* name;
    std::string bytes;
    std::vector<Text> lines;
};

// Names the case, in place of gtest's dump of the struct's bytes.
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ChannelReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ChannelReading, SplitsLinesAsDosDoes) {
    TempFolder folder;
    writeFile(folder / "in.fil", GetParam().bytes);
    HostFiles files;
    files.open(folder / "in.fil", 1, FileMode::reading);
    std::vector<Text> lines;
    while (!files.atEnd(1) && lines.size() < 20) lines.push_back(files.readLine(1));
    EXPECT_EQ(lines, GetParam().lines);
    // Past the end is a failure of its own, not an empty line.
    EXPECT_EQ(failureOf([&] { files.readLine(1); }), inputPastEndOfFile);
    files.close(1);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ChannelReading,
    ::testing::Values(ReadCase{"CrLf", "one\r\ntwo\r\n", {"one", "two"}},
                      ReadCase{"CrAlone", "one\rtwo\r", {"one", "two"}},
                      ReadCase{"LoneLfIsAByte", "one\ntwo\r\n", {"one\ntwo"}},
                      ReadCase{"OnlyOneLfSkipped", "a\r\n\nb\r\n", {"a", "\nb"}},
                      ReadCase{"CrCrLf", "a\r\r\n", {"a", ""}}, ReadCase{"EmptyLines", "\r\n\r\nx", {"", "", "x"}},
                      ReadCase{"LastLineWithoutCr", "one\r\nlast", {"one", "last"}},
                      ReadCase{"SubEndsLineAndFile",
                               "ab\x1A"
                               "cd\r\n",
                               {"ab"}},
                      ReadCase{"SubAfterLine",
                               "ab\r\n\x1A"
                               "cd\r\n",
                               {"ab"}},
                      ReadCase{"SubFirst",
                               "\x1A"
                               "ab\r\n",
                               {}},
                      ReadCase{"Empty", "", {}}, ReadCase{"Cp437BytesKept", "\x81\xDA\r\n", {"\x81\xDA"}},
                      ReadCase{"LongLine", std::string(20000, 'z') + "\r\nend", {std::string(20000, 'z'), "end"}}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(ChannelWriting, EndsLinesWithCrLfAndEmptiesTheFile) {
    TempFolder folder;
    writeFile(folder / "out.fil", "a much longer old content that must go\r\n");
    HostFiles files;
    files.open(folder / "out.fil", 2, FileMode::writing);
    files.writeLine(2, "BACKUP   ZIP");
    files.writeLine(2, "");
    files.close(2);
    EXPECT_EQ(readFile(folder / "out.fil"), "BACKUP   ZIP\r\n\r\n");
    // Closing again, or a channel never opened, is passed over.
    files.close(2);
    files.close(1);
}

TEST(ChannelWriting, BothChannelsAtOnce) {
    TempFolder folder;
    writeFile(folder / "in.fil", "x\r\ny\r\n");
    HostFiles files;
    files.open(folder / "in.fil", 1, FileMode::reading);
    files.open(folder / "out.fil", 2, FileMode::writing);
    while (!files.atEnd(1)) files.writeLine(2, files.readLine(1) + "!");
    files.closeAll();
    EXPECT_EQ(readFile(folder / "out.fil"), "x!\r\ny!\r\n");
}

TEST(FileErrors, HostErrorsBecomeDosNumbers) {
    struct Case {
        int hostErrno;
        int reading;
        int writing;
    } cases[] = {
        {ENOENT, 53, 53}, {ENOTDIR, 76, 76}, {ENOSPC, 61, 61}, {EDQUOT, 61, 61},  {EMFILE, 67, 67},
        {ENFILE, 67, 67}, {EROFS, 70, 70},   {EBUSY, 70, 70},  {ETXTBSY, 70, 70}, {EACCES, 75, 75},
        {EPERM, 75, 75},  {EIO, 53, 57},     {EINVAL, 53, 57},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errorNumberFromErrno(c.hostErrno, true), c.reading) << c.hostErrno;
        EXPECT_EQ(errorNumberFromErrno(c.hostErrno, false), c.writing) << c.hostErrno;
    }
}

TEST(FileErrors, OpenAndDeleteFailWithTheirNumbers) {
    TempFolder folder;
    writeFile(folder / "plain", "x");
    std::filesystem::create_directory(folder / "sub");
    HostFiles files;
    EXPECT_EQ(failureOf([&] { files.open(folder / "missing.fil", 1, FileMode::reading); }), fileNotFound);
    EXPECT_EQ(failureOf([&] { files.open(folder / "plain/x.fil", 1, FileMode::reading); }), pathNotFound);
    EXPECT_EQ(failureOf([&] { files.open(folder / "plain/x.fil", 1, FileMode::writing); }), pathNotFound);
    EXPECT_EQ(failureOf([&] { files.open(folder / "sub", 1, FileMode::reading); }), pathFileAccessError);
    EXPECT_EQ(failureOf([&] { files.open(folder / "sub", 1, FileMode::writing); }), pathFileAccessError);
    EXPECT_EQ(failureOf([&] { files.remove(folder / "missing.fil"); }), fileNotFound);
    EXPECT_EQ(failureOf([&] { files.remove(folder / "sub"); }), pathFileAccessError);
    EXPECT_EQ(failureOf([&] { files.open(folder / "plain", 3, FileMode::reading); }), 52);
    // The channels are still free after the failed opens.
    files.open(folder / "plain", 1, FileMode::reading);
    EXPECT_EQ(failureOf([&] { files.open(folder / "plain", 1, FileMode::reading); }), 55);
}

TEST(FileErrors, DeleteRemovesTheFile) {
    TempFolder folder;
    writeFile(folder / "zipzxqr.fil", "x");
    HostFiles files;
    files.remove(folder / "zipzxqr.fil");
    EXPECT_FALSE(std::filesystem::exists(folder / "zipzxqr.fil"));
}

TEST(FileErrors, NamesAreCp437OnTheHostAsUtf8) {
    TempFolder folder;
    HostFiles files;
    files.open(folder / "gr\x81n.fil", 1, FileMode::writing);
    files.close(1);
    EXPECT_TRUE(std::filesystem::exists(folder / "gr\u00FCn.fil"));
}

// Fixed work-file names in a folder others may write to: whatever is
// planted under such a name is refused and left as it was.
class PlantedWorkFile : public ::testing::Test {
protected:
    TempFolder folder;
    HostFiles files;
    std::string workFile = folder / "jxqrtemp.fil";
    std::string target = folder / "target";
};

TEST_F(PlantedWorkFile, ASymbolicLinkIsRefusedAndItsTargetUntouched) {
    writeFile(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), workFile.c_str()), 0);
    EXPECT_EQ(failureOf([&] { files.open(workFile, 1, FileMode::writing); }), pathFileAccessError);
    EXPECT_EQ(failureOf([&] { files.open(workFile, 2, FileMode::reading); }), pathFileAccessError);
    EXPECT_EQ(readFile(target), "precious");
}

TEST_F(PlantedWorkFile, ADanglingLinkCreatesNothing) {
    ASSERT_EQ(symlink(target.c_str(), workFile.c_str()), 0);
    EXPECT_EQ(failureOf([&] { files.open(workFile, 1, FileMode::writing); }), pathFileAccessError);
    EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(PlantedWorkFile, AFifoIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo(workFile.c_str(), 0666), 0);
    EXPECT_EQ(failureOf([&] { files.open(workFile, 1, FileMode::reading); }), pathFileAccessError);
    EXPECT_EQ(failureOf([&] { files.open(workFile, 2, FileMode::writing); }), pathFileAccessError);
}

TEST_F(PlantedWorkFile, DeletingALinkRemovesTheLinkItself) {
    writeFile(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), workFile.c_str()), 0);
    files.remove(workFile);
    EXPECT_FALSE(std::filesystem::is_symlink(workFile));
    EXPECT_EQ(readFile(target), "precious");
}

// A file the host wrote and closed is read back only as that file: what
// others who may write to the folder do to the name in between is refused.
TEST(WrittenWorkFile, IsReadBackOnlyAsTheFileThatWasWritten) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> meanwhile;
        int readFailure;
    } cases[] = {
        {"Untouched", [](const std::string&) {}, 0},
        {"ReplacedByAFileOfTheSameBytes",
         [](const std::string& path) {
             writeFile(path + ".new", readFile(path));
             std::filesystem::rename(path + ".new", path);
         },
         pathFileAccessError},
        {"LengthenedInPlace", [](const std::string& path) { std::ofstream(path, std::ios::app) << "T>OUT.TX ZIP\r\n"; },
         pathFileAccessError},
        {"ShortenedInPlace", [](const std::string& path) { ::truncate(path.c_str(), 3); }, pathFileAccessError},
        {"RewrittenInPlaceAtTheSameLength",
         [](const std::string& path) {
             std::string bytes = readFile(path);
             bytes[0] = 'X';
             std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << bytes;
             // Written later than the host's own writing, as any change after the close is.
             struct timespec later[2] = {{0, UTIME_OMIT}, {std::time(nullptr) + 5, 0}};
             utimensat(AT_FDCWD, path.c_str(), later, 0);
         },
         pathFileAccessError},
        {"RewrittenInPlaceWithItsTimePutBack",
         [](const std::string& path) {
             struct stat before {};
             ::stat(path.c_str(), &before);
             std::string bytes = readFile(path);
             bytes[0] = 'X';
             std::fstream(path, std::ios::in | std::ios::out | std::ios::binary) << bytes;
             struct timespec back[2] = {before.st_atim, before.st_mtim};
             utimensat(AT_FDCWD, path.c_str(), back, 0);
         },
         pathFileAccessError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string path = folder / "zipzxqr.fil";
        HostFiles files;
        files.open(path, 2, FileMode::writing);
        files.writeLine(2, "BACKUP   ZIP     12345  3-17-87   1:05p");
        files.close(2);
        c.meanwhile(path);
        EXPECT_EQ(failureOf([&] { files.open(path, 1, FileMode::reading); }), c.readFailure);
        if (c.readFailure == 0) {
            EXPECT_EQ(files.readLine(1), "BACKUP   ZIP     12345  3-17-87   1:05p");
        }
        // A refused file is not left open on the channel.
        files.close(1);
        EXPECT_EQ(failureOf([&] { files.open(folder / "other", 1, FileMode::writing); }), 0);
    }
}

TEST(WrittenWorkFile, OnlyFilesWrittenByTheSameObjectAreHeldToIt) {
    TempFolder folder;
    const std::string path = folder / "jxqrtemp.fil";
    HostFiles files;
    // Written by another (the command interpreter): read as it is.
    writeFile(path, "A        ZIP\r\n");
    files.open(path, 1, FileMode::reading);
    files.close(1);
    // Written here, deleted here: the name is free again for any file.
    files.open(path, 2, FileMode::writing);
    files.close(2);
    files.remove(path);
    writeFile(path, "B        ZIP\r\n");
    files.open(path, 1, FileMode::reading);
    EXPECT_EQ(files.readLine(1), "B        ZIP");
}

// A work file that another user made before the run stays theirs to
// rewrite: it is refused for writing (not emptied) and for reading, as the
// listing that the interpreter captured into it may not be what it holds,
// and it is not removed, in a shared folder (sticky, writable by all) where
// root could.
TEST_F(PlantedWorkFile, AnotherUsersFileIsRefusedAndLeftAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    ASSERT_EQ(::chmod(folder.path().c_str(), 01777), 0);
    writeFile(workFile, "FORGED   ZIP\r\n", 0666);
    ASSERT_EQ(::chown(workFile.c_str(), 65534, 65534), 0);
    for (FileMode mode : {FileMode::writing, FileMode::reading}) {
        SCOPED_TRACE(mode == FileMode::writing ? "writing" : "reading");
        EXPECT_EQ(failureOf([&] { files.open(workFile, 1, mode); }), pathFileAccessError);
        EXPECT_EQ(readFile(workFile), "FORGED   ZIP\r\n");
        // Nothing is left open on the channel.
        EXPECT_EQ(failureOf([&] { files.open(target, 1, FileMode::writing); }), 0);
        files.close(1);
    }
    EXPECT_EQ(failureOf([&] { files.remove(workFile); }), pathFileAccessError);
    EXPECT_EQ(readFile(workFile), "FORGED   ZIP\r\n");
    // Her link, too, is hers.
    const std::string link = folder / "zipzxqr.fil";
    ASSERT_EQ(::symlink("jxqrtemp.fil", link.c_str()), 0);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    EXPECT_EQ(failureOf([&] { files.remove(link); }), pathFileAccessError);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST(FolderLock, OneHolderAtATimeAndFreeAgainWhenItGoes) {
    TempFolder folder;
    {
        FolderLock first(folder.path().c_str());
        EXPECT_FALSE(first.heldElsewhere());
        // The lock is the open folder's: a second open, even in this process, is kept out.
        FolderLock second(folder.path().c_str());
        EXPECT_TRUE(second.heldElsewhere());
        // Another folder is free.
        TempFolder other;
        EXPECT_FALSE(FolderLock(other.path().c_str()).heldElsewhere());
    }
    EXPECT_FALSE(FolderLock(folder.path().c_str()).heldElsewhere());
    // A folder that cannot be opened is not taken as held by another run.
    EXPECT_FALSE(FolderLock((folder / "missing").c_str()).heldElsewhere());
    writeFile(folder / "plain", "x");
    EXPECT_FALSE(FolderLock((folder / "plain").c_str()).heldElsewhere());
    // Nothing was added to the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
}

// Anyone who may read a folder may hold its lock: the refusal says which
// process and which user hold it, its name made printable (a process names
// itself), and says nothing of a holder while the lock is free.
TEST(FolderLock, SaysWhichProcessAndUserHoldIt) {
    TempFolder folder;
    const bool asRoot = ::geteuid() == 0;
    const uid_t holderUser = asRoot ? 65534 : ::geteuid();
    struct Case {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"a run", "kestra", "kestra"},
        {"a name with an escape", "ev\x1b]0;x\x07il", "ev?]0;x?il"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::FolderHolder holder(folder.path(), c.name, holderUser);
        FolderLock lock(folder.path().c_str());
        ASSERT_TRUE(lock.heldElsewhere());
        const std::string expected = "process " + std::to_string(holder.pid()) + " (" + c.shown + ") of user ";
        EXPECT_EQ(lock.holder().rfind(expected, 0), 0u) << lock.holder();
        if (asRoot) {
            EXPECT_EQ(lock.holder(), expected + "nobody");
        }
    }
    FolderLock free(folder.path().c_str());
    EXPECT_FALSE(free.heldElsewhere());
    EXPECT_EQ(free.holder(), "");
}

TEST(FailureReport, HostErrorsMapToDosNumbers) {
    struct Case {
        int hostErrno;
        int reading;
        int writing;
    } cases[] = {{ENOENT, 53, 53}, {ENOTDIR, 76, 76}, {ENOSPC, 61, 61}, {EDQUOT, 61, 61},  {EMFILE, 67, 67},
                 {ENFILE, 67, 67}, {EROFS, 70, 70},   {EBUSY, 70, 70},  {ETXTBSY, 70, 70}, {EACCES, 75, 75},
                 {EPERM, 75, 75},  {EIO, 53, 57},     {ELOOP, 53, 57}};
    for (const auto& c : cases) {
        EXPECT_EQ(errorNumberFromErrno(c.hostErrno, true), c.reading) << c.hostErrno;
        EXPECT_EQ(errorNumberFromErrno(c.hostErrno, false), c.writing) << c.hostErrno;
    }
}

} // namespace
} // namespace kestra
