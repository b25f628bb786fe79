/*
 * Checks where the screen model puts printed text in rows of 80 cells, when it moves to the next
 * row, wraps or scrolls, and where the cursor then stands, with rows and columns counted from 0.
 */
#include <gtest/gtest.h>

#include "host/screen_model.h"

using namespace kestra;

TEST(ScreenModel, ATextTooLongForTheRestOfARowBeginsOnTheNext) {
    ScreenModel screen;
    screen.print("Erasing ", false);
    screen.print(std::string(72, 'a'), true); // fits exactly
    screen.print("Erasing ", false);
    screen.print(std::string(73, 'b'), true);  // does not
    screen.print(std::string(80, 'c'), true);  // a full row, then one end of line
    screen.print(std::string(85, 'd'), false); // longer than a row: wraps
    EXPECT_EQ(screen.trimmedRow(0), "Erasing " + std::string(72, 'a'));
    // trimmedRow drops the blank printed after the word.
    EXPECT_EQ(screen.trimmedRow(1), "Erasing");
    EXPECT_EQ(screen.trimmedRow(2), std::string(73, 'b'));
    EXPECT_EQ(screen.trimmedRow(3), std::string(80, 'c'));
    EXPECT_EQ(screen.trimmedRow(4), std::string(80, 'd'));
    EXPECT_EQ(screen.trimmedRow(5), "ddddd");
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
    // From the start of the bottom row, 200 cells wrap twice, which must scroll and not spill into
    // row 25.
    screen.print(std::string(200, 'x'), false);
    EXPECT_EQ(screen.trimmedRow(24), "");
    screen.clear();
    EXPECT_EQ(screen.text(), "");
    EXPECT_EQ(screen.cursorRow(), 0);
    EXPECT_EQ(screen.cursorColumn(), 0);
}
