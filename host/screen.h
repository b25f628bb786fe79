#pragma once
// The DOS text screen on a host terminal: the 80x25 model, and the bytes
// that make a terminal (ANSI sequences, UTF-8) or a file (plain UTF-8 lines)
// show what the model holds. It produces bytes only; the caller writes them.

#include <optional>
#include <string>

#include "host/screen_model.h"

namespace kestra {

class HostScreen {
public:
    // With ansi, the bytes drive a terminal; without, they are plain text.
    explicit HostScreen(bool ansi) : ansi_(ansi) {}

    // All rows blank in light grey on black, cursor at row 1, column 1;
    // the first output of any kind sets the terminal up this way.
    void clear();
    // The DOS print: text at the cursor, then with endLine column 1 of the next row.
    void print(const std::string& text, bool endLine);
    // Text at the cursor, never begun on a new row for its length.
    void printRunOn(const std::string& text);
    // Host text (printable UTF-8) at the cursor, as print(text, false) puts
    // CP437 text: what CP437 holds as itself, anything else shown as the
    // terminal's glyph and held in the model as "?".
    void printHostText(const std::string& utf8);
    // Column 1 of the next row, scrolling rows 1-24 at row 24.
    void newLine();
    // One byte at the cursor, on the next row when the cursor stands past column 80.
    void writeAtCursor(char byte);

    // For line editing: a byte at a 0-based cell, the cursor left alone.
    void putCell(int row, int column, char byte);
    // For line editing: the cursor to a 0-based cell.
    void placeCursor(int row, int column);
    // For line editing: rows 1-24 up by one, the cursor's row kept.
    void scrollUp();
    // Shows or hides the terminal's cursor.
    void showCursor(bool shown);
    // The terminal's bell, for a refused key.
    void bell();

    // After a child program wrote to the terminal: the model goes on at
    // column 1 of the row the terminal's cursor is on (1-based position as
    // the terminal reported it), or of the next row when that one has text
    // after column 1; without a report, at the last scrolling row. The
    // terminal is set up again in case the child changed it.
    void resync(std::optional<std::pair<int, int>> terminalCursor);
    // After the process was stopped and continued: the terminal set up
    // again and every row of the model shown anew, the cursor where it was.
    void repaint();
    // Before a child program runs: autowrap back on, as a DOS program expects.
    void prepareForChild();

    // The bytes produced since the last call.
    std::string takeOutput();
    // True once the terminal has been set up, so that a restore is due.
    bool setUp() const { return setUp_; }
    bool ansi() const { return ansi_; }
    const ScreenModel& model() const { return model_; }

private:
    void setUpTerminal();
    void ensureSetUp();
    void moveTerminalCursor(int row, int column);
    void emitGlyph(char byte);
    // One cell at the cursor: byte in the model, codePoint on the terminal.
    void writeCellAtCursor(char byte, char32_t codePoint);

    ScreenModel model_;
    bool ansi_;
    bool setUp_ = false;
    bool cursorShown_ = false;
    // Where the terminal's cursor stands, 0-based; column 80 after a
    // character written into the last column.
    int terminalRow_ = -1;
    int terminalColumn_ = -1;
    std::string output_;
};

} // namespace kestra
