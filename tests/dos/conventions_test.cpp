/*
 * Pins down the small conventions the DOS side rests on: how dates and times are read and written,
 * how a clock offset is handed down as text, how text crosses between UTF-8 and CP437, and which
 * folder a program was launched from. The tests are mainly tables of input and expected result run
 * through one loop, with the input added to the failure message. They are independent of each
 * other, and the last one builds its own temporary folders.
 */
#include <gtest/gtest.h>

#include "dos/clock_text.h"
#include "dos/cp437.h"
#include "dos/dos_clock.h"
#include "dos/posix_io.h"
#include "tests/support/test_support.h"

using namespace kestra;

// Two-digit years pivot at 80: "80" is 1980 and "79" is 2079. Written in full, a year must lie in
// 1980 to 2099, so 1979 and 2100 are refused. Month and day may have one digit, but the day must
// exist: February 29 passes for 1996 and 2000 and fails for 1997.
TEST(ClockText, SetDateAcceptsAndRefuses) {
    struct Case {
        const char* text;
        // nullopt marks a text that must be refused as a whole.
        std::optional<DosDate> date;
    } cases[] = {
        {"03-17-87", DosDate{1987, 3, 17}},
        {"3-17-87", DosDate{1987, 3, 17}},
        {"3/7/1987", DosDate{1987, 3, 7}},
        {"12-05-91", DosDate{1991, 12, 5}},
        {"01-01-80", DosDate{1980, 1, 1}},
        {"12-31-99", DosDate{1999, 12, 31}},
        {"06-30-05", DosDate{2005, 6, 30}},
        {"12-31-79", DosDate{2079, 12, 31}},
        {"12-22-2026", DosDate{2026, 12, 22}},
        {"12-31-2099", DosDate{2099, 12, 31}},
        {"02-29-2000", DosDate{2000, 2, 29}},
        {"02-29-96", DosDate{1996, 2, 29}},
        {"12-31-1979", std::nullopt},
        {"01-01-2100", std::nullopt},
        {"02-29-1900", std::nullopt},
        {"02-29-97", std::nullopt},
        {"02-30-05", std::nullopt},
        {"13-01-87", std::nullopt},
        {"00-01-87", std::nullopt},
        {"01-00-87", std::nullopt},
        {" 3-17-87", std::nullopt},
        {"03-17-87 ", std::nullopt},
        {"03 17 87", std::nullopt},
        {"03-17-987", std::nullopt},
        {"03-17-8", std::nullopt},
        {"03-17", std::nullopt},
        {"", std::nullopt},
        {"031-7-87", std::nullopt},
        {"03.17.87", std::nullopt},
        {"03-17-87x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDosDate(c.text), c.date) << '"' << c.text << '"';
}

// The hour may have one digit but the minute needs two, so "1:05" passes and "13:5" fails. Seconds
// are optional and default to 0, a dot serves as well as a colon, and hundredths are cut off, not
// rounded: 14:57:03.99 stays at second 3.
TEST(ClockText, SetTimeAcceptsAndRefuses) {
    struct Case {
        const char* text;
        std::optional<DosTime> time;
    } cases[] = {
        {"13:05", DosTime{13, 5, 0}},
        {"1:05", DosTime{1, 5, 0}},
        {"00:00", DosTime{0, 0, 0}},
        {"23:59", DosTime{23, 59, 0}},
        {"14:57:03", DosTime{14, 57, 3}},
        {"14.57.03", DosTime{14, 57, 3}},
        {"14:57:3", DosTime{14, 57, 3}},
        {"14:57:03.99", DosTime{14, 57, 3}},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"12:30:60", std::nullopt},
        {" 13:05", std::nullopt},
        {"13:05 ", std::nullopt},
        {"13: 05", std::nullopt},
        {"13:5", std::nullopt},
        {"  12:0", std::nullopt},
        {"", std::nullopt},
        {"130:05", std::nullopt},
        {"13-05", std::nullopt},
        {"13:05p", std::nullopt},
        {"13:05:", std::nullopt},
        {"12:00a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDosTime(c.text), c.time) << '"' << c.text << '"';
}

// Values below ten get a leading zero, and the year is written with four digits even though two
// are accepted on input.
TEST(ClockText, ReadFormatsHaveFixedWidths) {
    EXPECT_EQ(formatDosDate({1987, 3, 7}), "03-07-1987");
    EXPECT_EQ(formatDosTime({1, 5, 9}), "01:05:09");
}

TEST(DosClock, OffsetVariableRoundTripsAndIgnoresGarbage) {
    EXPECT_EQ(dosClockAssignment(-1234), std::string(dosClockVariable) + "=-1234");
    EXPECT_EQ(parseDosClockOffset("-1234"), -1234);
    EXPECT_EQ(parseDosClockOffset("987654321"), 987654321);
    // A number must fill the whole text: "12x" gives 0 here, not 12. The last text exceeds 64 bits
    // and gives 0 as well.
    for (const char* bad : {"", "12x", "x12", " 12", "99999999999999999999999"})
        EXPECT_EQ(parseDosClockOffset(bad), 0) << bad;
    EXPECT_EQ(parseDosClockOffset(nullptr), 0);
}

// The offset in seconds is added to the host's time, and the sum must fall in 1980 to 2107, the
// span of the seven-bit year in a zip date. Both ends are tried to the second. A number too large
// to hold does not fit, whereas text that is no number counts as no offset.
TEST(DosClock, AHandedDownClockFitsOnlyWithinTheYearsAZipDateHolds) {
    using kestra::testing::localTime;
    const std::time_t host = localTime(2024, 5, 6, 7, 8, 9);
    // Writes the distance from host to target as text, so the boundary rows land on the exact
    // local second in whichever time zone the test runs.
    auto offsetTo = [&](std::time_t target) { return std::to_string(static_cast<long long>(target - host)); };
    struct Case {
        std::string value;
        bool fits;
        std::time_t now; // when it fits
    };
    // The largest 64-bit offset would overflow when added to host, and the smallest lands far
    // before 1980; both must come back as not fitting.
    const Case cases[] = {
        {"3600", true, host + 3600},
        {"-86400", true, host - 86400},
        {"12x", true, host}, // not a number: no offset
        {"", true, host},
        {offsetTo(localTime(1980, 1, 1, 0, 0, 0)), true, localTime(1980, 1, 1, 0, 0, 0)},
        {offsetTo(localTime(2107, 12, 31, 23, 59, 59)), true, localTime(2107, 12, 31, 23, 59, 59)},
        {offsetTo(localTime(1979, 12, 31, 23, 59, 59)), false, 0},
        {offsetTo(localTime(2108, 1, 1, 0, 0, 0)), false, 0},
        {"9223372036854775807", false, 0},
        {"-9223372036854775808", false, 0},
        {"99999999999999999999999", false, 0},
        {"+99999999999999999999999", false, 0},
    };
    for (const auto& c : cases) {
        DosClockReading reading = readDosClock(c.value.c_str(), host);
        EXPECT_EQ(reading.fits, c.fits) << c.value;
        // Rows that don't fit hold a filler 0 in now, so the time is compared only for those that
        // do.
        if (c.fits) {
            EXPECT_EQ(reading.now, c.now) << c.value;
        }
    }
    // A null value stands for an unset variable and leaves the host's time as it is.
    DosClockReading absent = readDosClock(nullptr, host);
    EXPECT_TRUE(absent.fits);
    EXPECT_EQ(absent.now, host);
}

TEST(Cp437, RoundTripsEveryByteAboveAsciiAndRefusesWhatItCannotHold) {
    // The counter is an int because an unsigned char would wrap from 0xFF to 0 and the loop would
    // not end.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        std::string one(1, static_cast<char>(byte));
        EXPECT_EQ(utf8ToCp437(cp437ToUtf8(one), Unmappable::refuse), one) << byte;
    }
    EXPECT_EQ(cp437ToUtf8("\xDA\xC4\xBF"), "┌─┐");
    // The second argument asks for the glyphs of control bytes, here 0x01 and 0x7F.
    EXPECT_EQ(cp437ToUtf8("\x01\x7F", true), "☺⌂");
    // The "e" is a separate literal because a hex escape takes in every hex digit after it:
    // "\xE1e" would be read as one escape.
    EXPECT_EQ(utf8ToCp437("Grüße", Unmappable::refuse), std::string("Gr\x81\xE1") + "e");
    EXPECT_EQ(utf8ToCp437("€", Unmappable::refuse), std::nullopt);
    EXPECT_EQ(utf8ToCp437("\xC3", Unmappable::refuse), std::nullopt);     // cut short
    EXPECT_EQ(utf8ToCp437("\xC0\xAF", Unmappable::refuse), std::nullopt); // overlong
}

// A valid character that CP437 lacks counts once, however many bytes it has, while malformed input
// counts by the byte. So the three-byte euro sign becomes one "?" and the two bytes of an overlong
// form become two.
TEST(Cp437, UnmappableTextGoesByThePolicy) {
    struct Case {
        const char* utf8;
        std::optional<std::string> refused, dropped, questioned;
    } cases[] = {
        {"Gr\xC3\xBC\xC3\x9F"
         "e",
         "Gr\x81\xE1"
         "e",
         "Gr\x81\xE1"
         "e",
         "Gr\x81\xE1"
         "e"},
        {"a\xE2\x82\xAC"
         "b",
         std::nullopt, "ab", "a?b"}, // the euro sign: one character
        {"a\xC0\xAF"
         "b",
         std::nullopt, "ab", "a??b"},            // overlong: two stray bytes
        {"a\xE2\x82", std::nullopt, "a", "a??"}, // cut short at the end
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(utf8ToCp437(c.utf8, Unmappable::refuse), c.refused) << c.utf8;
        EXPECT_EQ(utf8ToCp437(c.utf8, Unmappable::drop), c.dropped) << c.utf8;
        EXPECT_EQ(utf8ToCp437(c.utf8, Unmappable::question), c.questioned) << c.utf8;
    }
}

// The folder a shell started a program from: the file the shell would have
// run, the first executable regular file of the name along PATH.
TEST(LaunchFolder, FollowsPathAsAShellSearchesIt) {
    kestra::testing::TempFolder root;
    // The four folders hold a file without execute permission, two scripts that can run, and a
    // directory bearing the program's name. The first PATH row passes over "plain" and "dir"
    // before it stops at "runs"; "later" shows that the first match wins.
    for (const char* folder : {"plain", "runs", "later", "dir"}) std::filesystem::create_directory(root / folder);
    kestra::testing::writeFile(root / "plain/tool", "not executable", 0644);
    kestra::testing::writeFile(root / "runs/tool", "#!/bin/sh\n", 0755);
    kestra::testing::writeFile(root / "later/tool", "#!/bin/sh\n", 0755);
    std::filesystem::create_directory(root / "dir/tool");
    char here[4096];
    // The path of the current folder is needed for the "bin/kestra" row, so the test stops here
    // without it.
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    struct Case {
        const char* argv0;
        std::string path;
        std::string folder;
    } cases[] = {
        {"tool", root / "plain" + ":" + root / "dir" + ":" + root / "runs" + ":" + root / "later", root / "runs"},
        {"tool", root / "later" + ":" + root / "runs", root / "later"},
        {"tool", root / "plain" + ":" + root / "missing", ""},
        {"other", root / "runs", ""},
        {"tool", "", ""},
        // A name with a slash is the path itself: its folder, made absolute.
        {"/opt/kestra/bin/kestra", root / "runs", "/opt/kestra/bin"},
        {"/kestra", "", "/"},
        {"bin/kestra", "", std::string(here) + "/bin"},
        {"", root / "runs", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.argv0) + " along " + c.path);
        EXPECT_EQ(launchFolder(c.argv0, c.path.c_str()), c.folder);
    }
    // A missing PATH or a missing program name gives an empty folder, the same answer as a search
    // without a match.
    EXPECT_EQ(launchFolder("tool", nullptr), "");
    EXPECT_EQ(launchFolder(nullptr, (root / "runs").c_str()), "");
}
