/*
 * Pins the exact results of the run's text helpers: a number read from the start of a text, a
 * number written as text, and slicing and searching by 1-based position.
 */
#include <gtest/gtest.h>

#include "run/text.h"

using namespace kestra;

// Blanks are skipped even between digits, so "1 2" is 12. D marks an exponent as E does, and an
// exponent letter without digits is dropped.
TEST(RunText, NumericValueReadsTheLeadingNumber) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {
        {"", 0},     {"   ", 0},  {" 1:05p", 1},   {"12:30a", 12}, {"10:15a", 10}, {"abc", 0},    {"  -3x", -3},
        {"+7", 7},   {"1 2", 12}, {" 2.5.1", 2.5}, {"1e2", 100},   {"1E", 1},      {"1E+", 1},    {"3D1", 30},
        {".5", 0.5}, {"-", 0},    {"  :05", 0},    {"0", 0},       {"12:00a", 12}, {" 0:30a", 0},
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(numericValue(c.text), c.value) << '"' << c.text << '"';
}

TEST(RunText, DecimalTextHasASignPlaceAndNoFractionForWholeNumbers) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {13, " 13"}, {0, " 0"}, {24, " 24"}, {-5, "-5"}, {2.5, " 2.5"}, {1234567, " 1234567"}, {1.0f / 3, " 0.3333333"},
    };
    for (const auto& c : cases) EXPECT_EQ(decimalText(c.value), c.text) << c.value;
}

TEST(RunText, PositionsPastTheEndYieldFewerCharacters) {
    // ZIP fills positions 10 to 12 of the text.
    EXPECT_EQ(mid("BACKUP   ZIP", 10, 3), "ZIP");
    EXPECT_EQ(mid("BACKUP   ZI", 10, 3), "ZI");
    EXPECT_EQ(mid("BACKUP", 10, 3), "");
    EXPECT_EQ(left("abc", 5), "abc");
    EXPECT_EQ(right("abc", 5), "abc");
    EXPECT_EQ(right("abcdef", 2), "ef");
    // An empty search text is found at 1; 0 means not found.
    EXPECT_EQ(positionOf(" YyNn", ""), 1);
    EXPECT_EQ(positionOf(" YyNn", "n"), 5);
    EXPECT_EQ(positionOf(" YyNn", "x"), 0);
}
