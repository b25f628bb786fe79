#include "host/screen_model.h"

namespace kestra {

void ScreenModel::clear() {
    for (auto& row : cells_) row.fill(' ');
    row_ = 0;
    column_ = 0;
}

int ScreenModel::newLine() {
    column_ = 0;
    if (row_ < scrollingRows - 1) {
        ++row_;
        return 0;
    }
    for (int r = 0; r < scrollingRows - 1; ++r) cells_[r] = cells_[r + 1];
    cells_[scrollingRows - 1].fill(' ');
    return 1;
}

int ScreenModel::writeByte(char byte) {
    int scrolled = 0;
    // A full row hands its next character to the next row; the wrap waits
    // until then so that a text of exactly the rest of the row followed by
    // an end of line advances one row, not two.
    if (column_ >= columns) scrolled = newLine();
    cells_[row_][column_++] = byte;
    return scrolled;
}

int ScreenModel::print(const std::string& text, bool endLine) {
    int scrolled = 0;
    if (column_ > 0 && column_ + static_cast<int>(text.size()) > columns) scrolled += newLine();
    for (char byte : text) scrolled += writeByte(byte);
    if (endLine) scrolled += newLine();
    return scrolled;
}

int ScreenModel::printRunOn(const std::string& text) {
    int scrolled = 0;
    for (char byte : text) scrolled += writeByte(byte);
    return scrolled;
}

std::string ScreenModel::trimmedRow(int row) const {
    std::string line = rowText(row);
    line.erase(line.find_last_not_of(' ') + 1);
    return line;
}

std::string ScreenModel::text() const {
    std::string all;
    int last = -1;
    for (int r = 0; r < rows; ++r)
        if (!trimmedRow(r).empty()) last = r;
    for (int r = 0; r <= last; ++r) {
        all += trimmedRow(r);
        if (r < last) all += '\n';
    }
    return all;
}

} // namespace kestra
