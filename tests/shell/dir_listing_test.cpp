/*
 * Checks the DOS-style folder listing from the inside out: single entry lines, the range of years
 * a line can show, the folder name in the heading, then a whole listing read from a real temporary
 * folder. Expected text is compared column by column, so a field that moves by one place fails.
 * The fixture sets the time zone before a test body runs, because the expected dates and times are
 * local ones.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "shell/dir_listing.h"
#include "tests/shell/shell_test_support.h"

namespace kestra {
namespace {

class DirListing : public ::testing::Test {
protected:
    // The C library reads TZ when tzset runs, so setting the variable alone may leave an earlier
    // zone in use.
    void SetUp() override {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
};

using kestra::testing::localTime;

TEST_F(DirListing, EntryLinesKeepEveryFieldInItsPlace) {
    // Plain fields, the entry built from them in the loop: GCC 12 warns falsely (-Wmaybe-uninitialized)
    // about the clean-up of an array of strings built beside calls.
    struct Case {
        struct {
            const char* shortName;
            bool isFolder;
            std::uint64_t size;
            std::time_t modified;
        } entry;
        const char* line;
    };
    // Name and extension take columns 0 to 11, the size 12 to 21, the date starts at 23 and the
    // time ends at 38. A size that overflows its ten columns moves to the first unit that fits:
    // 10000000000 / 1024 gives 9765625K, while 2^62 is still eleven characters in G and so becomes
    // 4194304T. Seconds are dropped, and a folder shows no size even when it has one.
    const Case cases[] = {
        {{"BACKUP.ZIP", false, 1234, localTime(1987, 3, 17, 13, 5)}, "BACKUP   ZIP      1234  3-17-87   1:05p"},
        {{"ARCHIVES.ZIP", false, 0, localTime(1999, 12, 31, 23, 59, 59)}, "ARCHIVES ZIP         0 12-31-99  11:59p"},
        {{"README", false, 42, localTime(2001, 1, 1, 0, 0)}, "README              42  1-01-01  12:00a"},
        {{"A.Z", false, 7, localTime(2024, 7, 4, 12, 0)}, "A        Z           7  7-04-24  12:00p"},
        {{"SUB.ZIP", true, 4096, localTime(2024, 7, 4, 0, 59)}, "SUB      ZIP <DIR>      7-04-24  12:59a"},
        {{".", true, 0, localTime(2010, 10, 10, 10, 10)}, ".            <DIR>     10-10-10  10:10a"},
        {{"..", true, 0, localTime(2010, 10, 10, 22, 10)}, "..           <DIR>     10-10-10  10:10p"},
        {{"BIG.ISO", false, 9999999999ull, localTime(2020, 2, 29, 9, 30)}, "BIG      ISO9999999999  2-29-20   9:30a"},
        {{"HUGE.ISO", false, 10000000000ull, localTime(2020, 2, 29, 9, 30)}, "HUGE     ISO  9765625K  2-29-20   9:30a"},
        {{"TITANIC.IMG", false, 1ull << 62, localTime(2020, 2, 29, 9, 30)}, "TITANIC  IMG  4194304T  2-29-20   9:30a"},
        // Summer time is local time too.
        {{"SUMMER.ZIP", false, 1, 1719835200}, "SUMMER   ZIP         1  7-01-24   2:00p"},
    };
    for (const Case& c : cases) {
        std::string line = formatEntryLine({c.entry.shortName, c.entry.isFolder, c.entry.size, c.entry.modified});
        EXPECT_EQ(line, c.line) << c.entry.shortName;
        // The width must hold before the substr below, which throws on a line shorter than 13
        // characters.
        ASSERT_EQ(line.size(), 39u) << c.entry.shortName;
        if (c.entry.isFolder) {
            EXPECT_EQ(line.substr(13, 5), "<DIR>");
        }
    }
}

TEST_F(DirListing, HoldsTheYearToWhatTwoDigitsCanSay) {
    struct Case {
        std::time_t when;
        std::string dateAndTime;
    };
    // Two digits name a year once within 1980 to 2079, so times outside are pinned to the first or
    // last minute of that span. The shifts by 60 bits give years too large for the int in struct
    // tm, where the conversion to local time itself fails.
    const Case cases[] = {
        {0, " 1-01-80  12:00a"},
        {-86400LL * 365 * 400, " 1-01-80  12:00a"},
        {localTime(1979, 12, 31, 23, 59, 59), " 1-01-80  12:00a"},
        {localTime(1980, 1, 1, 0, 0), " 1-01-80  12:00a"},
        {localTime(1980, 1, 1, 0, 1), " 1-01-80  12:01a"},
        {localTime(2079, 12, 31, 23, 58), "12-31-79  11:58p"},
        {localTime(2080, 1, 1, 0, 0), "12-31-79  11:59p"},
        {localTime(2107, 6, 1, 12, 0), "12-31-79  11:59p"},
        {static_cast<std::time_t>(1) << 60, "12-31-79  11:59p"},
        {-(static_cast<std::time_t>(1) << 60), " 1-01-80  12:00a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(formatEntryLine({"F.ZIP", false, 1, c.when}).substr(23), c.dateAndTime) << c.when;
}

TEST_F(DirListing, FolderNameCannotForgeALine) {
    // Control bytes, bytes that are not valid UTF-8 and characters without a DOS equivalent each
    // become one question mark, so a CR LF in a name cannot start a new line. An accented letter
    // becomes its single DOS code page byte.
    EXPECT_EQ(displayFolderName("/srv/archives"), "/srv/archives");
    EXPECT_EQ(displayFolderName("/tmp/a\r\nBACKUP   ZIP\x1a\x7f"), "/tmp/a??BACKUP   ZIP??");
    EXPECT_EQ(displayFolderName("/tmp/caf\xc3\xa9"), "/tmp/caf\x82");
    EXPECT_EQ(displayFolderName("/tmp/\xe9t\xc2\x85\xe2\x82\xac"), "/tmp/?t??");
}

TEST_F(DirListing, ListsAFixtureFolderInDosForm) {
    shell_test::TempFolder folder;
    struct File {
        std::string name;
        std::string bytes;
        std::time_t modified;
    };
    const File files[] = {
        {"backup.zip", std::string(1500, 'x'), localTime(1987, 3, 17, 13, 5)},
        {"Long Name Archive.zip", "abc", localTime(2003, 11, 2, 0, 30)},
        {"NOTES.TXT", "", localTime(1995, 6, 9, 12, 45)},
        {".hidden.zip", "secret", localTime(1990, 1, 1, 1, 1)},
        {"old.zip", "o", 86400},
    };
    for (const File& f : files) {
        shell_test::writeFile(folder / f.name, f.bytes);
        // The times are set after the write, which would otherwise stamp the file with the
        // present. The second element is the modification time.
        timespec times[2] = {{f.modified, 0}, {f.modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (folder / f.name).c_str(), times, 0), 0);
    }
    ASSERT_EQ(::mkdir((folder / "Sub Folder.zip").c_str(), 0755), 0);
    timespec folderTimes[2] = {{localTime(2011, 5, 6, 18, 7), 0}, {localTime(2011, 5, 6, 18, 7), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (folder / "Sub Folder.zip").c_str(), folderTimes, 0), 0);

    std::vector<ListedEntry> entries = readFolderEntries(folder.path()).value();
    // Five files and a folder are made, but the dot file is left out and the two dot entries come
    // first: 4 + 1 + 2 = 7. The others follow in byte order of their long names, capitals before
    // small letters.
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0].shortName, ".");
    EXPECT_EQ(entries[1].shortName, "..");
    const std::vector<std::string> expected = {
        "LONGNA~1 ZIP         3 11-02-03  12:30a", "NOTES    TXT         0  6-09-95  12:45p",
        "SUBFOL~1 ZIP <DIR>      5-06-11   6:07p", "BACKUP   ZIP      1500  3-17-87   1:05p",
        "OLD      ZIP         1  1-01-80  12:00a",
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(formatEntryLine(entries[i + 2]), expected[i]);
    }
    // The date is cut off because the temporary folder's own time changes from run to run.
    EXPECT_EQ(formatEntryLine(entries[0]).substr(0, 22), ".            <DIR>    ");

    std::string listing = formatListing(folder.path(), entries, 123456789);
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < listing.size();) {
        std::size_t end = listing.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "every line ends with CR LF";
        lines.push_back(listing.substr(start, end - start));
        start = end + 2;
    }
    // Three heading lines, two dot entries, five others and the totals make 11, hence the offset
    // of 5 below and the totals at index 10.
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines[0], " Volume in drive C has no label");
    EXPECT_EQ(lines[1], " Directory of  " + folder.path());
    EXPECT_EQ(lines[2], "");
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[5 + i], expected[i]);
    EXPECT_EQ(lines[10], "        7 File(s)  123456789 bytes free");
    EXPECT_EQ(listing.find('\n'), listing.find("\r\n") + 1);
}

} // namespace
} // namespace kestra
