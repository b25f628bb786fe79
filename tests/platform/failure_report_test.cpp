/*
 * Checks how failures are numbered and worded, and how a clock setting is refused. The message and
 * place tests are plain calls with expected results, while the clock test drives a
 * ScriptedPlatform, whose record of settings shows which dates and times got through.
 */
#include <gtest/gtest.h>

#include "platform/failure_report.h"
#include "tests/support/scripted_platform.h"

using namespace kestra;

TEST(FailureReport, MessagesByNumber) {
    struct Case {
        int number;
        const char* message;
    } cases[] = {{5, "Illegal function call"},
                 {7, "Out of memory"},
                 {53, "File not found"},
                 {57, "Device I/O error"},
                 {61, "Disk full"},
                 {62, "Input past end of file"},
                 {67, "Too many files"},
                 {70, "Permission denied"},
                 {71, "Disk not ready"},
                 {72, "Disk-media error"},
                 {75, "Path/File access error"},
                 {76, "Path not found"},
                 {6, "Unprintable error"},
                 {0, "Unprintable error"}};
    for (const auto& c : cases) {
        EXPECT_EQ(errorMessage(c.number), c.message);
        // The expected flag is derived from the text, so 6 and 0, which get the fallback message,
        // must also report that they have none of their own.
        EXPECT_EQ(hasErrorMessage(c.number), std::string(c.message) != "Unprintable error") << c.number;
    }
}

TEST(FailureReport, PlaceIsFourAndFourUpperCaseHexDigits) {
    EXPECT_EQ(formatPlace({0x1A2B, 0x00C3}), "1A2B:00C3");
    EXPECT_EQ(formatPlace({0, 7}), "0000:0007");
}

TEST(ClockRules, RefusedTextsFailWith5BeforeAnyPlatformIsAsked) {
    kestra::testing::ScriptedPlatform platform;
    for (const char* date : {"12-31-1979", "01-01-2100", "02-30-2024", "13-01-2024", " 1-01-2024", "1-1-2024 ", ""}) {
        try {
            platform.setDate(date);
            ADD_FAILURE() << "accepted " << date;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.errorNumber(), illegalFunctionCall) << date;
        }
    }
    // Minutes need two digits, so "12:5" is refused, and a space is refused even where it keeps
    // the width right.
    for (const char* time : {"24:00", "12:60", "12:5", " 12:00", "12: 00", "12:00:60", "noon"}) {
        try {
            platform.setTime(time);
            ADD_FAILURE() << "accepted " << time;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.errorNumber(), illegalFunctionCall) << time;
        }
    }
    // Still empty after all the refusals above, so the check comes before anything is recorded.
    EXPECT_TRUE(platform.clockSettings().empty());
    // What the rules accept reaches the platform as the date and time it stands for.
    platform.setDate("3/17/87");
    platform.setTime("1.05");
    // The record holds normalized values: 87 becomes 1987, the dot is read as a colon, and missing
    // seconds become 00.
    EXPECT_EQ(platform.clockSettings(), (std::vector<std::string>{"date 03-17-1987", "time 01:05:00"}));
}
