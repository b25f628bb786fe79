#pragma once
// The line input of the DOS keyboard on a host screen: up to 255 characters
// after the prompt, edited with Backspace, Left, Right, Home, End, Delete
// and Escape, ended by Enter, broken off by Ctrl-C or the break key.

#include "host/screen.h"
#include "host/key_decoder.h"

namespace kestra {

class LineEditor {
public:
    static constexpr std::size_t maxLength = 255;

    enum class Outcome { editing, entered, breakRequested };

    // Starts editing at the screen's cursor (just after the prompt).
    explicit LineEditor(HostScreen& screen);

    // Takes one key; on a terminal the screen shows the edit at once, in a
    // file only the finished text is written.
    Outcome key(const DecodedKey& key);
    // Leaves the cursor just after the typed text (writing the text first
    // when the screen is a file); called once on Enter or a break.
    void finish();
    // The text typed so far.
    const Text& text() const { return text_; }

private:
    std::pair<int, int> cell(std::size_t index) const;
    void keepVisible(std::size_t index);
    void redraw(std::size_t from, std::size_t oldLength);
    void insert(char byte);

    HostScreen& screen_;
    // The first character's cell as row * 80 + column; rows that scroll
    // away move it up.
    int origin_;
    // The prompt filled its row, so the text begins on the next one.
    bool startedPastRowEnd_;
    Text text_;
    std::size_t cursor_ = 0;
};

} // namespace kestra
