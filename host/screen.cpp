#include "host/screen.h"

#include "dos/cp437.h"

namespace kestra {
namespace {

// Light grey on black, scroll region rows 1-24, no autowrap (the model
// decides every line break, so a narrow terminal cuts rows instead of
// breaking the layout), cursor hidden.
constexpr const char* setUpBytes = "\x1b[0;37;40m\x1b[1;24r\x1b[?7l\x1b[?25l";

std::string cursorPosition(int row, int column) {
    return "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(column + 1) + "H";
}

} // namespace

void HostScreen::setUpTerminal() {
    output_ += setUpBytes;
    output_ += "\x1b[2J\x1b[H";
    terminalRow_ = 0;
    terminalColumn_ = 0;
}

void HostScreen::ensureSetUp() {
    if (setUp_) return;
    setUp_ = true;
    if (ansi_) {
        model_.clear();
        setUpTerminal();
    }
}

void HostScreen::clear() {
    if (!setUp_) {
        ensureSetUp();
        return;
    }
    if (ansi_) {
        setUpTerminal();
    } else if (model_.cursorColumn() != 0) {
        // A file has no screen to clear; a started line is ended so that
        // the texts before and after do not run together.
        output_ += '\n';
    }
    model_.clear();
}

void HostScreen::moveTerminalCursor(int row, int column) {
    if (!ansi_) return;
    if (row == terminalRow_ && column == terminalColumn_) return;
    output_ += cursorPosition(row, column);
    terminalRow_ = row;
    terminalColumn_ = column;
}

void HostScreen::emitGlyph(char byte) {
    // Control bytes go out as their CP437 glyphs: no text can drive the terminal.
    appendUtf8(output_, cp437CodePoint(static_cast<unsigned char>(byte), true));
    ++terminalColumn_;
}

void HostScreen::newLine() {
    ensureSetUp();
    if (ansi_) {
        // At row 24 the line feed scrolls the region 1-24, as the model does.
        // CR LF from wherever the terminal's cursor is on the model's row,
        // the last column's pending wrap included.
        if (terminalRow_ != model_.cursorRow() || terminalColumn_ < 0) moveTerminalCursor(model_.cursorRow(), 0);
        output_ += "\r\n";
        if (terminalRow_ < ScreenModel::scrollingRows - 1) ++terminalRow_;
        terminalColumn_ = 0;
    } else {
        output_ += '\n';
    }
    model_.newLine();
}

void HostScreen::writeAtCursor(char byte) {
    writeCellAtCursor(byte, cp437CodePoint(static_cast<unsigned char>(byte), true));
}

void HostScreen::writeCellAtCursor(char byte, char32_t codePoint) {
    ensureSetUp();
    if (model_.cursorColumn() >= ScreenModel::columns) newLine();
    int row = model_.cursorRow();
    int column = model_.cursorColumn();
    moveTerminalCursor(row, column);
    model_.put(row, column, byte);
    model_.moveCursor(row, column + 1);
    appendUtf8(output_, codePoint);
    ++terminalColumn_;
}

void HostScreen::printHostText(const std::string& utf8) {
    std::u32string text;
    for (std::string_view rest = utf8; !rest.empty();) {
        auto decoded = decodeUtf8(rest);
        text.push_back(decoded ? decoded->codePoint : U'?');
        rest.remove_prefix(decoded ? decoded->length : 1);
    }
    ensureSetUp();
    if (model_.cursorColumn() > 0 && model_.cursorColumn() + static_cast<int>(text.size()) > ScreenModel::columns)
        newLine();
    for (char32_t c : text) {
        std::optional<unsigned char> byte = c >= 0x20 ? cp437Byte(c) : std::nullopt;
        writeCellAtCursor(byte ? static_cast<char>(*byte) : '?', byte ? c : (c >= 0x20 ? c : U'?'));
    }
}

void HostScreen::print(const std::string& text, bool endLine) {
    ensureSetUp();
    // The model's rule: a text too long for the rest of a started row begins on the next row.
    if (model_.cursorColumn() > 0 && model_.cursorColumn() + static_cast<int>(text.size()) > ScreenModel::columns)
        newLine();
    for (char byte : text) writeAtCursor(byte);
    if (endLine) newLine();
}

void HostScreen::printRunOn(const std::string& text) {
    ensureSetUp();
    for (char byte : text) writeAtCursor(byte);
}

void HostScreen::putCell(int row, int column, char byte) {
    ensureSetUp();
    model_.put(row, column, byte);
    if (!ansi_) return;
    moveTerminalCursor(row, column);
    emitGlyph(byte);
}

void HostScreen::placeCursor(int row, int column) {
    ensureSetUp();
    model_.moveCursor(row, column);
    moveTerminalCursor(row, column < ScreenModel::columns ? column : ScreenModel::columns - 1);
}

void HostScreen::scrollUp() {
    ensureSetUp();
    int row = model_.cursorRow();
    int column = model_.cursorColumn();
    model_.moveCursor(ScreenModel::scrollingRows - 1, 0);
    model_.newLine();
    if (ansi_) {
        moveTerminalCursor(ScreenModel::scrollingRows - 1, 0);
        output_ += "\n";
    }
    model_.moveCursor(row, column);
}

void HostScreen::showCursor(bool shown) {
    if (!ansi_) return;
    ensureSetUp();
    cursorShown_ = shown;
    output_ += shown ? "\x1b[?25h" : "\x1b[?25l";
}

void HostScreen::repaint() {
    if (!ansi_ || !setUp_) return;
    int row = model_.cursorRow();
    int column = model_.cursorColumn();
    setUpTerminal();
    for (int r = 0; r < ScreenModel::rows; ++r) {
        std::string cells = model_.trimmedRow(r);
        if (cells.empty()) continue;
        moveTerminalCursor(r, 0);
        for (char byte : cells) emitGlyph(byte);
    }
    moveTerminalCursor(row, column < ScreenModel::columns ? column : ScreenModel::columns - 1);
    if (cursorShown_) output_ += "\x1b[?25h";
}

void HostScreen::bell() {
    if (ansi_) output_ += '\a';
}

void HostScreen::prepareForChild() {
    if (!ansi_ || !setUp_) return;
    moveTerminalCursor(model_.cursorRow(),
                       model_.cursorColumn() < ScreenModel::columns ? model_.cursorColumn() : ScreenModel::columns - 1);
    output_ += "\x1b[?7h";
}

void HostScreen::resync(std::optional<std::pair<int, int>> terminalCursor) {
    if (!ansi_ || !setUp_) return;
    int row = ScreenModel::scrollingRows - 1;
    int column = 0;
    if (terminalCursor) {
        row = terminalCursor->first - 1;
        column = terminalCursor->second - 1;
        if (row < 0) row = 0;
        if (row > ScreenModel::scrollingRows - 1) row = ScreenModel::scrollingRows - 1;
        if (column < 0) column = 0;
        if (column > ScreenModel::columns) column = ScreenModel::columns;
    }
    // The child may have changed attributes, the scroll region (which homes
    // the cursor) or the cursor's visibility: set all up again, then go to
    // where the model goes on.
    output_ += setUpBytes;
    model_.moveCursor(row, column);
    terminalRow_ = -1;
    terminalColumn_ = -1;
    if (column > 0) {
        moveTerminalCursor(row, column < ScreenModel::columns ? column : ScreenModel::columns - 1);
        newLine();
    } else {
        moveTerminalCursor(row, 0);
    }
}

std::string HostScreen::takeOutput() {
    std::string bytes;
    bytes.swap(output_);
    return bytes;
}

} // namespace kestra
