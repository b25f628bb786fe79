#pragma once
// The DOS text screen as the run sees it: 80 columns by 25 rows of CP437
// bytes and a cursor. Rows 1-24 scroll; row 25 stays blank.

#include <array>
#include <string>

namespace kestra {

class ScreenModel {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;
    // Rows that scroll; the last row of the screen is never written.
    static constexpr int scrollingRows = 24;

    ScreenModel() { clear(); }

    // Every cell blank, cursor at row 1, column 1.
    void clear();
    // Writes text at the cursor: a text too long for the rest of a started
    // row begins on the next row; a text longer than a row wraps; endLine
    // moves to column 1 of the next row. Returns the number of rows scrolled.
    int print(const std::string& text, bool endLine);
    // Writes text at the cursor without starting a new row for its length;
    // a full row still hands its next character to the next row.
    int printRunOn(const std::string& text);
    // Column 1 of the next row, scrolling rows 1-24 when the cursor is on
    // row 24. Returns the number of rows scrolled (0 or 1).
    int newLine();

    // 0-based cursor row and column; column 80 means a full row whose next
    // character goes to the next row.
    int cursorRow() const { return row_; }
    int cursorColumn() const { return column_; }
    // Moves the cursor, for hosts that edit a line in place.
    void moveCursor(int row, int column) {
        row_ = row;
        column_ = column;
    }
    // Writes one byte at a cell without moving the cursor.
    void put(int row, int column, char byte) { cells_[row][column] = byte; }

    // The 80 bytes of a 0-based row.
    std::string rowText(int row) const { return std::string(cells_[row].data(), columns); }
    // A 0-based row without its trailing blanks.
    std::string trimmedRow(int row) const;
    // All rows without trailing blanks, joined with "\n", trailing empty rows dropped.
    std::string text() const;

private:
    int writeByte(char byte);

    std::array<std::array<char, columns>, rows> cells_{};
    int row_ = 0;
    int column_ = 0;
};

} // namespace kestra
