// Archives past the classic format's limits: more than 65,535 members, and
// offsets past 4 GiB (made cheaply with a sparse prefix).

#include "tests/pkzip/pkzip_test_support.h"

namespace kestra {
namespace {

using namespace pkzip_test;

// Python's zipfile reads the archive back, independently of the program under test. testzip()
// gives None when no member fails its CRC check. The exit code is dropped here, so a failed read
// shows up as output that differs from the expected line.
std::string pythonSummary(const std::string& folder, const std::string& archive) {
    return shell(folder,
                 "python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\ni=z.infolist()\n"
                 "print(len(i),i[0].filename,i[-1].filename,repr(z.comment),z.testzip())\" '" +
                     archive + "'")
        .out;
}

// The classic end record counts members in 16 bits, so 70,000 of them need the Zip64 records, and
// the first three commands must each cope with those.
TEST(PkzipZip64, MoreThan65535Members) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    ASSERT_EQ(shell(folder.path(),
                    "python3 -c \"import zipfile\nwith zipfile.ZipFile('MANY.ZIP','w') as z:\n"
                    " [z.writestr('m%05d' % i, b'') for i in range(70000)]\"")
                  .exitCode,
              0);
    writeFile(folder / "extra.txt", "x\n");
    ASSERT_EQ(pkzip(folder.path(), {"-d", "MANY", "m00000", "m6999?"}).exitCode, 0);
    ASSERT_EQ(pkzip(folder.path(), {"-a", "MANY", "extra.txt"}).exitCode, 0);
    ASSERT_EQ(pkzip(folder.path(), {"-z", "MANY"}, {.input = "many"}).exitCode, 0);
    // 70,000 less m00000 and the ten names matching m6999? leaves 69,989, and extra.txt makes it
    // 69,990, still over the limit.
    EXPECT_EQ(pythonSummary(folder.path(), "MANY.ZIP"), "69990 m00001 extra.txt b'many' None\n");
    EXPECT_EQ(unzipTestProblems(folder / "MANY.ZIP"), "");
    // Back under the limit, the archive drops its Zip64 records again.
    ASSERT_EQ(pkzip(folder.path(), {"-d", "MANY", "m0*", "m1*", "m2*", "m3*", "m4*", "m5*"}).exitCode, 0);
    // The six patterns take m00001 to m59999, which is 59,999 members, so 69,990 falls to 9,991.
    EXPECT_EQ(pythonSummary(folder.path(), "MANY.ZIP"), "9991 m60000 extra.txt b'many' None\n");
    EXPECT_EQ(readFile(folder / "MANY.ZIP").find("PK\x06\x06"), std::string::npos);
}

TEST(PkzipZip64, OffsetsPast4GiBBehindASparsePrefix) {
    PKZIP_REQUIRE_TOOLS();
    TempFolder folder;
    writeFile(folder / "one.txt", "first member\n");
    writeFile(folder / "two.txt", "second member\n");
    writeFile(folder / "three.txt", "third member\n");
    ASSERT_EQ(pkzip(folder.path(), {"-a", "SMALL", "one.txt", "two.txt"}).exitCode, 0);
    // A self-extractor made by concatenation: 4.5 GiB of (sparse) program,
    // then an archive whose offsets still count from its own start.
    std::string small = readFile(folder / "SMALL.ZIP");
    // The cast has to come before the shift: 9 << 29 is 4,831,838,208, too large for a 32-bit int
    // and past the 4,294,967,296 where 32-bit offsets end.
    const off_t prefix = (off_t{9} << 29);
    int fd = ::open((folder / "BIG.ZIP").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "MZ", 2, 0), 2);
    // Writing this far past the two bytes of "MZ" leaves a gap that reads as zeros.
    ASSERT_EQ(::pwrite(fd, small.data(), small.size(), prefix), static_cast<ssize_t>(small.size()));
    ::close(fd);

    RunResult a = pkzip(folder.path(), {"-a", "BIG", "three.txt"});
    ASSERT_EQ(a.exitCode, 0) << a.err;
    EXPECT_EQ(pythonSummary(folder.path(), "BIG.ZIP"), "3 one.txt three.txt b'' None\n");
    EXPECT_EQ(unzipTestProblems(folder / "BIG.ZIP"), "");
    ASSERT_EQ(pkzip(folder.path(), {"-d", "BIG", "one.txt"}).exitCode, 0);
    ASSERT_EQ(pkzip(folder.path(), {"-z", "BIG"}, {.input = "big"}).exitCode, 0);
    EXPECT_EQ(pythonSummary(folder.path(), "BIG.ZIP"), "2 two.txt three.txt b'big' None\n");
    EXPECT_EQ(unzipTestProblems(folder / "BIG.ZIP"), "");
    EXPECT_EQ(shell(folder.path(), "unzip -p BIG.ZIP three.txt").out, "third member\n");

    std::string tail;
    struct stat st {};
    // The size must still exceed the prefix after the rewrites, while st_blocks, counted in units
    // of 512 bytes, must come to less than 1 MiB.
    ASSERT_EQ(::stat((folder / "BIG.ZIP").c_str(), &st), 0);
    EXPECT_GT(st.st_size, prefix);
    // The prefix's hole stays a hole: the copies never wrote its zeros.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    int in = ::open((folder / "BIG.ZIP").c_str(), O_RDONLY);
    char head[2] = {};
    ASSERT_EQ(::pread(in, head, 2, 0), 2);
    ::close(in);
    EXPECT_EQ(std::string(head, 2), "MZ");
}

} // namespace
} // namespace kestra
