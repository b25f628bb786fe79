/*
 * Checks what a screen sends out and what its model then holds, for a terminal (constructed with
 * true) and for a plain file (false), and how the line editor works on top of both. Output gathers
 * in the screen until takeOutput hands it over and empties it, so many tests call it once early to
 * drop the set-up sequences and then judge just what follows. The model keeps CP437 bytes while
 * the output is UTF-8. An editor takes keys one by one, and finish must come before anything else
 * is printed, as it puts the cursor after the text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "host/line_editor.h"
#include "host/screen.h"

namespace kestra {
namespace {

std::size_t countOf(const std::string& haystack, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++count;
    return count;
}

TEST(HostScreenFile, WritesPlainUtf8LinesAsTheModelBreaksThem) {
    HostScreen screen(false);
    // On a fresh file screen clear writes nothing: the expected output starts with the first text.
    screen.clear();
    screen.print("Press any key", true);
    screen.print(std::string(80, 'x'), true); // exactly one row: one end of line
    screen.print("abc", false);
    // 3 cells are taken and 78 more would make 81, so a line end goes out before the y's.
    screen.print(std::string(78, 'y'), false); // too long for the rest: next row
    screen.newLine();
    screen.print("\xDA\xC4\xBF", true);
    EXPECT_EQ(screen.takeOutput(),
              "Press any key\n" + std::string(80, 'x') + "\nabc\n" + std::string(78, 'y') + "\n\u250C\u2500\u2510\n");
}

TEST(HostScreenFile, NoTextCanDriveTheTerminal) {
    HostScreen screen(false);
    // The escape byte becomes a left arrow, and the [2J after it stays as harmless letters. Bytes
    // 7 and 1 likewise come out as their CP437 glyphs.
    screen.print("\x1b[2J\x07\x01", true);
    std::string out = screen.takeOutput();
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_EQ(out, "\u2190[2J\u2022\u263A\n");
}

TEST(HostScreenFile, ClearEndsAStartedLine) {
    HostScreen screen(false);
    screen.print("Name? ", false);
    // A file can't be erased, so the open prompt gets its line end instead; without it the next
    // text would run on after the blank.
    screen.clear();
    screen.print("next", true);
    EXPECT_EQ(screen.takeOutput(), "Name? \nnext\n");
}

TEST(HostScreenTerminal, FirstOutputSetsTheTerminalUp) {
    HostScreen screen(true);
    // Constructing a terminal screen leaves the terminal untouched; the first clear or print sets
    // it up.
    EXPECT_FALSE(screen.setUp());
    screen.clear();
    EXPECT_TRUE(screen.setUp());
    std::string out = screen.takeOutput();
    // In turn: grey on black, scrolling kept to rows 1 to 24, cursor hidden, screen erased, cursor
    // home.
    for (const char* part : {"\x1b[0;37;40m", "\x1b[1;24r", "\x1b[?25l", "\x1b[2J", "\x1b[H"})
        EXPECT_NE(out.find(part), std::string::npos) << ::testing::PrintToString(part);
    // No alternate screen: what the run prints stays after it ends.
    EXPECT_EQ(out.find("\x1b[?1049h"), std::string::npos);
    // The older code for the alternate screen, ruled out as well.
    EXPECT_EQ(out.find("\x1b[?47h"), std::string::npos);

    // A print with no clear before it must set up too, and erase ahead of the text, or the text
    // would be wiped.
    HostScreen printedFirst(true);
    printedFirst.print("hello", true);
    std::string first = printedFirst.takeOutput();
    EXPECT_LT(first.find("\x1b[2J"), first.find("hello"));
}

TEST(HostScreenTerminal, LinesEndWithCrLfAndBoxCharactersAreReal) {
    HostScreen screen(true);
    screen.clear();
    screen.takeOutput();
    screen.print("\xDA\xC4\xBF", true);
    screen.print("\xB3 x \xB3", true);
    // A terminal line ends with CR LF, where a file gets LF alone.
    EXPECT_EQ(screen.takeOutput(), "\u250C\u2500\u2510\r\n\u2502 x \u2502\r\n");
    EXPECT_EQ(screen.model().trimmedRow(0), "\xDA\xC4\xBF");
}

TEST(HostScreenTerminal, ControlBytesShowAsGlyphs) {
    HostScreen screen(true);
    screen.clear();
    // The set-up holds real escape bytes, so it is taken away before the exact comparison below.
    std::string setUp = screen.takeOutput();
    // Sent raw, the first bytes would set the window title up to byte 7, and 0x9b is the one-byte
    // form of ESC [ on some terminals.
    screen.print("\x1b]0;title\x07\x9b", false);
    std::string out = screen.takeOutput();
    EXPECT_EQ(out, "\u2190]0;title\u2022\u00A2");
}

TEST(HostScreenTerminal, ScrollingStaysInRowsOneTo24) {
    HostScreen screen(true);
    screen.clear();
    for (int i = 1; i <= 30; ++i) screen.print("line " + std::to_string(i), true);
    std::string out = screen.takeOutput();
    // Scrolling is the terminal's own line feed inside the 1-24 region; the
    // cursor is never sent to row 25.
    EXPECT_EQ(out.find("\x1b[25;"), std::string::npos);
    // One line end for each printed line: scrolling adds none of its own.
    EXPECT_EQ(countOf(out, "\r\n"), 30u);
    EXPECT_EQ(screen.model().trimmedRow(0), "line 8");
    EXPECT_EQ(screen.model().trimmedRow(22), "line 30");
    EXPECT_EQ(screen.model().trimmedRow(24), "");
    EXPECT_EQ(screen.model().cursorRow(), 23);
}

// The report counts rows and columns from 1, the model from 0. With (7, 12) the cursor is put back
// at row 7, column 12, and CR LF takes it to row 8, which is row 7 in the model, so the child's
// text is not overwritten.
TEST(HostScreenTerminal, ResyncGoesOnWhereTheTerminalCursorIs) {
    struct Case {
        std::optional<std::pair<int, int>> report;
        int row;
        const char* move;
    } cases[] = {
        {std::make_pair(7, 1), 6, "\x1b[7;1H"},       // column 1: that row
        {std::make_pair(7, 12), 7, "\x1b[7;12H\r\n"}, // text on it: the next row
        {std::make_pair(40, 1), 23, "\x1b[24;1H"},    // past the region: its last row
        {std::nullopt, 23, "\x1b[24;1H"},             // no report: the last row
    };
    for (const auto& c : cases) {
        HostScreen screen(true);
        screen.print("before", true);
        screen.takeOutput();
        // A child program expects automatic wrapping, so ?7h turns it on here; resync turns it off
        // again with ?7l and sets the 1 to 24 region anew, which the child may have changed.
        screen.prepareForChild();
        EXPECT_NE(screen.takeOutput().find("\x1b[?7h"), std::string::npos);
        screen.resync(c.report);
        std::string out = screen.takeOutput();
        EXPECT_EQ(screen.model().cursorRow(), c.row);
        EXPECT_EQ(screen.model().cursorColumn(), 0);
        EXPECT_NE(out.find("\x1b[1;24r"), std::string::npos);
        EXPECT_NE(out.find("\x1b[?7l"), std::string::npos);
        EXPECT_NE(out.find(c.move), std::string::npos) << ::testing::PrintToString(out);
    }
}

// Keys for the line editor as the decoder gives them.
DecodedKey typed(const std::string& text) { return {DecodedKey::Kind::key, text, text.size()}; }
// A key without a character is a zero byte followed by its scan code, two bytes in all.
DecodedKey scanKey(int code) { return typed(Text{'\0', static_cast<char>(code)}); }
const DecodedKey left = scanKey(75), right = scanKey(77), home = scanKey(71), end = scanKey(79), del = scanKey(83),
                 backspace = typed("\x08"), escape = typed("\x1b"), enter = typed("\r"),
                 refused = {DecodedKey::Kind::refused, "", 3}, breakKey = {DecodedKey::Kind::breakKey, "", 1};

// One key to a byte, so CP437 bytes above 127 become single keys as well.
std::vector<DecodedKey> keysOf(const std::string& text) {
    std::vector<DecodedKey> keys;
    for (char c : text) keys.push_back(typed(std::string(1, c)));
    return keys;
}

// Keys come in groups so that a case can mix typed text with named keys; the groups are run
// through as one sequence.
struct EditCase {
    const char* name;
    std::vector<std::vector<DecodedKey>> keys;
    Text text;
};

// Names the case, in place of gtest's dump of the struct's bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class LineEditing : public ::testing::TestWithParam<EditCase> {};

TEST_P(LineEditing, GivesTheEditedText) {
    for (bool ansi : {true, false}) {
        HostScreen screen(ansi);
        screen.clear();
        screen.print("Name? ", false);
        LineEditor editor(screen);
        LineEditor::Outcome outcome = LineEditor::Outcome::editing;
        for (const auto& group : GetParam().keys)
            for (const auto& key : group) outcome = editor.key(key);
        EXPECT_EQ(outcome, LineEditor::Outcome::entered);
        editor.finish();
        EXPECT_EQ(editor.text(), GetParam().text);
        EXPECT_EQ(screen.model().trimmedRow(0), "Name? " + GetParam().text);
        // The prompt takes 6 cells. The cursor must end after the text even if it stood inside: in
        // InsertAfterLeft it is behind the X, at column 8, and finish moves it to 10.
        EXPECT_EQ(screen.model().cursorColumn(), 6 + static_cast<int>(GetParam().text.size()));
    }
}

// The cursor stands between characters: in BackspaceInTheMiddle one left from the end of abcd puts
// it before d, so backspace takes c and leaves abd. In NothingToDelete the keys meet an empty line
// and then the end of the text, and must change nothing.
INSTANTIATE_TEST_SUITE_P(
    Keys, LineEditing,
    ::testing::Values(EditCase{"Typing", {keysOf("README"), {enter}}, "README"},
                      EditCase{"InsertAfterLeft", {keysOf("abc"), {left, left}, keysOf("X"), {enter}}, "aXbc"},
                      EditCase{"HomeDelete", {keysOf("abc"), {home, del}, {enter}}, "bc"},
                      EditCase{"EndBackspace", {keysOf("abc"), {home, end, backspace}, {enter}}, "ab"},
                      EditCase{"BackspaceInTheMiddle", {keysOf("abcd"), {left, backspace}, {enter}}, "abd"},
                      EditCase{
                          "NothingToDelete", {{backspace, del, left}, keysOf("a"), {right, right, del}, {enter}}, "a"},
                      EditCase{"EscapeStartsAfresh", {keysOf("wrong"), {escape}, keysOf("right"), {enter}}, "right"},
                      EditCase{"RefusedIsNotInserted", {keysOf("a"), {refused}, keysOf("b"), {enter}}, "ab"},
                      EditCase{"ControlCharactersSkipped", {keysOf("a\tb\x01"), {enter}}, "ab"},
                      EditCase{"Cp437Kept", {keysOf("\x81\xE1"), {enter}}, "\x81\xE1"}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return info.param.name; });

TEST(LineEditor, TakesAtMost255CharactersAndRingsForMore) {
    HostScreen screen(true);
    screen.clear();
    screen.takeOutput();
    LineEditor editor(screen);
    for (int i = 0; i < 255; ++i) editor.key(typed("a"));
    // This also empties the output, so a bell found below can come from the 256th key alone.
    EXPECT_EQ(screen.takeOutput().find('\a'), std::string::npos);
    editor.key(typed("b"));
    EXPECT_EQ(editor.text(), std::string(255, 'a'));
    EXPECT_NE(screen.takeOutput().find('\a'), std::string::npos);
}

TEST(LineEditor, RingsForARefusedCharacterOnlyAtATerminal) {
    HostScreen terminal(true), file(false);
    for (HostScreen* screen : {&terminal, &file}) {
        screen->clear();
        screen->takeOutput();
        LineEditor editor(*screen);
        editor.key(refused);
        // In a file the bell would be a stray byte among the text, so none may be written there.
        EXPECT_EQ(screen->takeOutput().find('\a') != std::string::npos, screen == &terminal);
    }
}

TEST(LineEditor, BreakLeavesTheCursorAfterTheText) {
    // The break key and Ctrl+C as a character must end the editing alike.
    for (const DecodedKey& stop : {breakKey, typed("\x03")}) {
        HostScreen screen(true);
        screen.clear();
        screen.print("Member? ", false);
        LineEditor editor(screen);
        for (const auto& key : keysOf("abcd")) editor.key(key);
        // With the cursor back at the start, *Break* would overwrite abcd unless finish moves it
        // to column 12, 8 for the prompt and 4 for the text.
        editor.key(home);
        EXPECT_EQ(editor.key(stop), LineEditor::Outcome::breakRequested);
        editor.finish();
        EXPECT_EQ(screen.model().cursorColumn(), 12);
        screen.print("*Break*", false);
        EXPECT_EQ(screen.model().trimmedRow(0), "Member? abcd*Break*");
    }
}

TEST(LineEditor, ALongLineWrapsAndScrollsAtTheBottom) {
    HostScreen screen(true);
    screen.clear();
    for (int i = 0; i < 23; ++i) screen.print("row " + std::to_string(i), true);
    screen.print("Path? ", false);
    // The prompt must stand on the bottom row, or the long text would wrap without scrolling.
    ASSERT_EQ(screen.model().cursorRow(), 23);
    LineEditor editor(screen);
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
    for (const auto& key : keysOf(text)) editor.key(key);
    editor.finish();
    // The 106 cells need two rows, so the screen scrolled up once.
    EXPECT_EQ(screen.model().trimmedRow(22), "Path? " + text.substr(0, 74));
    // The first row holds 6 cells of prompt and 74 letters; the other 26 letters follow here,
    // which leaves the cursor at column 26.
    EXPECT_EQ(screen.model().trimmedRow(23), text.substr(74));
    EXPECT_EQ(screen.model().trimmedRow(0), "row 1");
    EXPECT_EQ(screen.model().trimmedRow(24), "");
    EXPECT_EQ(screen.model().cursorRow(), 23);
    EXPECT_EQ(screen.model().cursorColumn(), 26);
}

TEST(LineEditor, AFileSeesOnlyTheFinishedText) {
    HostScreen screen(false);
    screen.print("Name? ", false);
    screen.takeOutput();
    LineEditor editor(screen);
    for (const auto& key : keysOf("abx")) editor.key(key);
    editor.key(backspace);
    editor.key(typed("c"));
    // A file can't take back a character, so the x that is typed and deleted must not reach it;
    // the text goes out whole at finish.
    EXPECT_EQ(screen.takeOutput(), "");
    editor.finish();
    screen.newLine();
    EXPECT_EQ(screen.takeOutput(), "abc\n");
}

TEST(LineEditor, ATextFillingItsRowEndsWithOneLineBreak) {
    HostScreen screen(true);
    screen.clear();
    screen.print("Name? ", false);
    LineEditor editor(screen);
    // 6 and 74 cells fill the row of 80 exactly. If the full row moved the cursor down and newLine
    // did so again, a blank row would follow.
    for (const auto& key : keysOf(std::string(74, 'n'))) editor.key(key);
    editor.finish();
    screen.newLine();
    EXPECT_EQ(screen.model().cursorRow(), 1);
    EXPECT_EQ(screen.model().cursorColumn(), 0);
}

} // namespace
} // namespace kestra
