/*
 * Checks clock texts, a clock offset carried as text, the layout of a text screen, error numbers
 * and messages, and conversion between CP437 and UTF-8. The parsers and the encoder report a
 * refusal through their return value, an empty optional or an offset of 0, so no test here expects
 * an exception. Tests share no state, but within a ScreenModel test each print starts where the
 * last one left the cursor, so the order of calls decides the expected rows.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "platform/clock_text.h"
#include "platform/cp437.h"
#include "platform/dos_clock.h"
#include "platform/failure_report.h"
#include "platform/screen_model.h"

using namespace kestra;

// Two-digit years turn over at 80: 80 to 99 mean 1980 to 1999, and 00 to 79 mean 2000 to 2079, so
// "12-31-79" is 2079 while "12-31-1979" is out of range. Four-digit years run from 1980 to 2099.
// Month and day may have one or two digits, split by a dash or a slash but not a dot, and the day
// must exist in that month and year.
TEST(ClockText, SetDateAcceptsAndRefuses) {
    struct Case {
        const char* text;
        std::optional<DosDate> date;
    } cases[] = {
        {"03-17-87", DosDate{1987, 3, 17}},   {"3-17-87", DosDate{1987, 3, 17}},
        {"3/7/1987", DosDate{1987, 3, 7}},    {"12-05-91", DosDate{1991, 12, 5}},
        {"01-01-80", DosDate{1980, 1, 1}},    {"12-31-99", DosDate{1999, 12, 31}},
        {"06-30-05", DosDate{2005, 6, 30}},   {"12-31-79", DosDate{2079, 12, 31}},
        {"12-22-2026", DosDate{2026, 12, 22}}, {"12-31-2099", DosDate{2099, 12, 31}},
        {"02-29-2000", DosDate{2000, 2, 29}}, {"02-29-96", DosDate{1996, 2, 29}},
        {"12-31-1979", std::nullopt},         {"01-01-2100", std::nullopt},
        {"02-29-1900", std::nullopt},         {"02-29-97", std::nullopt},
        {"02-30-05", std::nullopt},           {"13-01-87", std::nullopt},
        {"00-01-87", std::nullopt},           {"01-00-87", std::nullopt},
        {" 3-17-87", std::nullopt},           {"03-17-87 ", std::nullopt},
        {"03 17 87", std::nullopt},           {"03-17-987", std::nullopt},
        {"03-17-8", std::nullopt},            {"03-17", std::nullopt},
        {"", std::nullopt},                   {"031-7-87", std::nullopt},
        {"03.17.87", std::nullopt},           {"03-17-87x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseDosDate(c.text), c.date) << '"' << c.text << '"';
}

// The hour may have one digit but the minutes need two, so "1:05" passes and "13:5" fails. Seconds
// are optional and may have one digit. A fraction is cut off, not rounded: 14:57:03.99 stays at 3
// seconds. Dots work as separators here, though dates refuse them.
TEST(ClockText, SetTimeAcceptsAndRefuses) {
    struct Case {
        const char* text;
        std::optional<DosTime> time;
    } cases[] = {
        {"13:05", DosTime{13, 5, 0}},      {"1:05", DosTime{1, 5, 0}},      {"00:00", DosTime{0, 0, 0}},
        {"23:59", DosTime{23, 59, 0}},     {"14:57:03", DosTime{14, 57, 3}}, {"14.57.03", DosTime{14, 57, 3}},
        {"14:57:3", DosTime{14, 57, 3}},   {"14:57:03.99", DosTime{14, 57, 3}},
        {"24:00", std::nullopt},           {"12:60", std::nullopt},         {"12:30:60", std::nullopt},
        {" 13:05", std::nullopt},          {"13:05 ", std::nullopt},        {"13: 05", std::nullopt},
        {"13:5", std::nullopt},            {"  12:0", std::nullopt},        {"", std::nullopt},
        {"130:05", std::nullopt},          {"13-05", std::nullopt},         {"13:05p", std::nullopt},
        {"13:05:", std::nullopt},          {"12:00a", std::nullopt},
    };
    // The quotes in the failure message make leading and trailing spaces, and the empty text,
    // visible.
    for (const auto& c : cases) EXPECT_EQ(parseDosTime(c.text), c.time) << '"' << c.text << '"';
}

TEST(ClockText, ReadFormatsHaveFixedWidths) {
    EXPECT_EQ(formatDosDate({1987, 3, 7}), "03-07-1987");
    EXPECT_EQ(formatDosTime({1, 5, 9}), "01:05:09");
}

// The assignment has the form name=value, but the parser is given the value alone. Text that is
// not wholly a number, or a number too large to hold, yields 0 instead of a partial value such as
// 12 from "12x".
TEST(DosClock, OffsetVariableRoundTripsAndIgnoresGarbage) {
    EXPECT_EQ(dosClockAssignment(-1234), std::string(dosClockVariable) + "=-1234");
    EXPECT_EQ(parseDosClockOffset("-1234"), -1234);
    EXPECT_EQ(parseDosClockOffset("987654321"), 987654321);
    for (const char* bad : {"", "12x", "x12", " 12", "99999999999999999999999"})
        EXPECT_EQ(parseDosClockOffset(bad), 0) << bad;
    // A null pointer, which getenv returns for an unset variable, counts as no offset.
    EXPECT_EQ(parseDosClockOffset(nullptr), 0);
}

// Rows are 80 columns wide. "Erasing " takes 8, so 72 more fill row 0 exactly, while 73 would make
// 81 and move whole to row 2, leaving "Erasing" alone on row 1. The 85 characters are too long for
// any row, so they split into 80 and 5.
TEST(ScreenModel, ATextTooLongForTheRestOfARowBeginsOnTheNext) {
    ScreenModel screen;
    screen.print("Erasing ", false);
    screen.print(std::string(72, 'a'), true);  // fits exactly
    screen.print("Erasing ", false);
    screen.print(std::string(73, 'b'), true);  // does not
    screen.print(std::string(80, 'c'), true);  // a full row, then one end of line
    screen.print(std::string(85, 'd'), false); // longer than a row: wraps
    EXPECT_EQ(screen.trimmedRow(0), "Erasing " + std::string(72, 'a'));
    EXPECT_EQ(screen.trimmedRow(1), "Erasing");
    EXPECT_EQ(screen.trimmedRow(2), std::string(73, 'b'));
    EXPECT_EQ(screen.trimmedRow(3), std::string(80, 'c'));
    EXPECT_EQ(screen.trimmedRow(4), std::string(80, 'd'));
    EXPECT_EQ(screen.trimmedRow(5), "ddddd");
    // No end of line followed the last print, so the cursor stays just after the fifth d.
    EXPECT_EQ(screen.cursorRow(), 5);
    EXPECT_EQ(screen.cursorColumn(), 5);
}

TEST(ScreenModel, Rows1To24ScrollAndRow25StaysBlank) {
    ScreenModel screen;
    for (int i = 1; i <= 30; ++i) screen.print("line " + std::to_string(i), true);
    EXPECT_EQ(screen.trimmedRow(0), "line 8");
    EXPECT_EQ(screen.trimmedRow(22), "line 30");
    EXPECT_EQ(screen.trimmedRow(23), "");
    EXPECT_EQ(screen.trimmedRow(24), "");
    EXPECT_EQ(screen.cursorRow(), 23);
    // 200 characters need three rows from the last scrolling one, so the screen must scroll again
    // rather than spill into row 24.
    screen.print(std::string(200, 'x'), false);
    EXPECT_EQ(screen.trimmedRow(24), "");
    screen.clear();
    EXPECT_EQ(screen.text(), "");
    EXPECT_EQ(screen.cursorRow(), 0);
    EXPECT_EQ(screen.cursorColumn(), 0);
}

TEST(FailureReport, MessagesByNumber) {
    struct Case {
        int number;
        const char* message;
    } cases[] = {{5, "Illegal function call"}, {7, "Out of memory"},        {53, "File not found"},
                 {57, "Device I/O error"},      {61, "Disk full"},            {62, "Input past end of file"},
                 {67, "Too many files"},        {70, "Permission denied"},    {71, "Disk not ready"},
                 {72, "Disk-media error"},      {75, "Path/File access error"}, {76, "Path not found"},
                 {6, "Unprintable error"},      {0, "Unprintable error"}};
    for (const auto& c : cases) EXPECT_EQ(errorMessage(c.number), c.message);
}

// The flag passed to errorNumberFromErrno is true for reading. In this table it matters just for
// EIO and ELOOP, which give 53 when reading and 57 when writing. EACCES and EPERM give 75, not the
// 70 whose message is "Permission denied"; that one goes to read-only and busy targets.
TEST(FailureReport, HostErrorsMapToDosNumbers) {
    struct Case {
        int hostErrno;
        int reading;
        int writing;
    } cases[] = {{ENOENT, 53, 53}, {ENOTDIR, 76, 76}, {ENOSPC, 61, 61}, {EDQUOT, 61, 61}, {EMFILE, 67, 67},
                 {ENFILE, 67, 67}, {EROFS, 70, 70},   {EBUSY, 70, 70},   {ETXTBSY, 70, 70}, {EACCES, 75, 75},
                 {EPERM, 75, 75},  {EIO, 53, 57},     {ELOOP, 53, 57}};
    for (const auto& c : cases) {
        EXPECT_EQ(errorNumberFromErrno(c.hostErrno, true), c.reading) << c.hostErrno;
        EXPECT_EQ(errorNumberFromErrno(c.hostErrno, false), c.writing) << c.hostErrno;
    }
}

TEST(FailureReport, PlaceIsFourAndFourUpperCaseHexDigits) {
    EXPECT_EQ(formatPlace({0x1A2B, 0x00C3}), "1A2B:00C3");
    EXPECT_EQ(formatPlace({0, 7}), "0000:0007");
}

TEST(Cp437, RoundTripsEveryByteAboveAsciiAndRefusesWhatItCannotHold) {
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        std::string one(1, static_cast<char>(byte));
        EXPECT_EQ(utf8ToCp437(cp437ToUtf8(one)), one) << byte;
    }
    EXPECT_EQ(cp437ToUtf8("\xDA\xC4\xBF"), "┌─┐");
    // With the second argument true, control bytes become the glyphs the screen shows for them.
    EXPECT_EQ(cp437ToUtf8("\x01\x7F", true), "☺⌂");
    // The final "e" is a separate string because a hex escape takes in every hex digit after it,
    // so "\xE1e" would be read as one escape.
    EXPECT_EQ(utf8ToCp437("Grüße"), std::string("Gr\x81\xE1") + "e");
    EXPECT_EQ(utf8ToCp437("€"), std::nullopt);
    EXPECT_EQ(utf8ToCp437("\xC3"), std::nullopt);      // cut short
    // These two bytes would decode to 0x2F, a slash, which UTF-8 allows only in its one-byte form.
    EXPECT_EQ(utf8ToCp437("\xC0\xAF"), std::nullopt);  // overlong
}
