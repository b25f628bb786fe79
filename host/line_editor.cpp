/*
 * Holds one line of typed text with a cursor and turns each decoded key into an edit of it. The
 * text is one run of cells counted from an origin, so wrapping at the row end is plain division,
 * and scrolling the screen moves the origin up a row. An edit changes the text and cursor first,
 * then repaints from the first changed cell. On a screen without ANSI nothing is painted until the
 * caller finishes the line, which writes the whole text once.
 */
#include "host/line_editor.h"

namespace kestra {
namespace {

constexpr char scanLeft = 75, scanRight = 77, scanHome = 71, scanEnd = 79, scanDelete = 83;

} // namespace

LineEditor::LineEditor(HostScreen& screen)
    : screen_(screen),
      origin_(screen.model().cursorRow() * ScreenModel::columns + screen.model().cursorColumn()),
      startedPastRowEnd_(screen.model().cursorColumn() >= ScreenModel::columns) {
    // After a prompt that fills its row, the first character belongs to the next row, which may
    // lie below the scrolling rows.
    if (screen_.ansi()) keepVisible(0);
}

// With 80 columns and an origin of 1995 (row 24, column 75), index 5 gives 2000: row 25, column 0.
std::pair<int, int> LineEditor::cell(std::size_t index) const {
    int linear = origin_ + static_cast<int>(index);
    return {linear / ScreenModel::columns, linear % ScreenModel::columns};
}

void LineEditor::keepVisible(std::size_t index) {
    while (cell(index).first > ScreenModel::scrollingRows - 1) {
        screen_.scrollUp();
        origin_ -= ScreenModel::columns;
    }
}

void LineEditor::redraw(std::size_t from, std::size_t oldLength) {
    if (!screen_.ansi()) return;
    std::size_t last = text_.size() > oldLength ? text_.size() : oldLength;
    // Scrolling changes the origin, so it must come before any cell is worked out. The index is
    // one past the last character, where the cursor may stand.
    keepVisible(last);
    for (std::size_t i = from; i < last; ++i) {
        auto [row, column] = cell(i);
        // Cells past the new end are blanked: after one deletion from ten characters, index 9 gets
        // a space.
        screen_.putCell(row, column, i < text_.size() ? text_[i] : ' ');
    }
    auto [row, column] = cell(cursor_);
    screen_.placeCursor(row, column);
}

void LineEditor::insert(char byte) {
    if (text_.size() >= maxLength) {
        screen_.bell();
        return;
    }
    std::size_t oldLength = text_.size();
    text_.insert(text_.begin() + static_cast<std::ptrdiff_t>(cursor_), byte);
    ++cursor_;
    redraw(cursor_ - 1, oldLength);
}

LineEditor::Outcome LineEditor::key(const DecodedKey& key) {
    switch (key.kind) {
    case DecodedKey::Kind::breakKey: return Outcome::breakRequested;
    case DecodedKey::Kind::refused: screen_.bell(); return Outcome::editing;
    // The suspend key is the host's to act on; the line stays as it is.
    case DecodedKey::Kind::suspendKey:
    case DecodedKey::Kind::ignored:
    case DecodedKey::Kind::incomplete: return Outcome::editing;
    case DecodedKey::Kind::key: break;
    }
    const Text& k = key.text;
    if (k.size() == 2 && k[0] == '\0') {
        std::size_t oldCursor = cursor_;
        switch (k[1]) {
        case scanLeft:
            if (cursor_ > 0) --cursor_;
            break;
        case scanRight:
            if (cursor_ < text_.size()) ++cursor_;
            break;
        case scanHome: cursor_ = 0; break;
        case scanEnd: cursor_ = text_.size(); break;
        case scanDelete:
            if (cursor_ < text_.size()) {
                text_.erase(cursor_, 1);
                // The length before the erase, so that the freed last cell is blanked.
                redraw(cursor_, text_.size() + 1);
            }
            return Outcome::editing;
        default: return Outcome::editing;
        }
        // No length changed: the characters from the cursor on are painted again as they were, and
        // the cursor is placed.
        if (cursor_ != oldCursor) redraw(cursor_, cursor_);
        return Outcome::editing;
    }
    if (k.size() != 1) return Outcome::editing;
    // Unsigned, so that characters from 128 up are not taken for control characters below.
    auto byte = static_cast<unsigned char>(k[0]);
    switch (byte) {
    case '\r':
    case '\n': return Outcome::entered;
    case 3: return Outcome::breakRequested;
    case 8:
        if (cursor_ > 0) {
            text_.erase(--cursor_, 1);
            redraw(cursor_, text_.size() + 1);
        }
        return Outcome::editing;
    case 27: {
        // Escape throws the typed text away, as the DOS line input does.
        std::size_t oldLength = text_.size();
        text_.clear();
        cursor_ = 0;
        redraw(0, oldLength);
        return Outcome::editing;
    }
    default: break;
    }
    // Other control characters have no place in a typed name or path.
    if (byte < 0x20) return Outcome::editing;
    insert(static_cast<char>(byte));
    return Outcome::editing;
}

void LineEditor::finish() {
    if (!screen_.ansi()) {
        for (char byte : text_) screen_.writeAtCursor(byte);
        return;
    }
    cursor_ = text_.size();
    keepVisible(cursor_);
    auto [row, column] = cell(cursor_);
    // A text that fills its last row leaves the cursor after that row's
    // last column, as print does, so one end of line follows it.
    if (column == 0 && (!text_.empty() || startedPastRowEnd_)) {
        // Ten characters from column 70 end at column 0 of the next row, and become column 80 of
        // the row they filled.
        --row;
        column = ScreenModel::columns;
    }
    screen_.placeCursor(row, column);
}

} // namespace kestra
