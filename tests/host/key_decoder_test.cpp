#include <gtest/gtest.h>

#include "host/key_decoder.h"

namespace kestra {
namespace {

using Kind = DecodedKey::Kind;

Text scan(int code) { return Text{'\0', static_cast<char>(code)}; }

struct KeyCase {
    const char* name;
    std::string bytes;
    Kind kind;
    Text text;
    std::size_t length;
};

// Names the case, in place of gtest's dump of the struct's bytes.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyDecoderTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyDecoderTable, DecodesTheFirstKey) {
    const KeyCase& c = GetParam();
    DecodedKey key = decodeKey(c.bytes, true);
    EXPECT_EQ(key.kind, c.kind);
    EXPECT_EQ(key.text, c.text);
    EXPECT_EQ(key.length, c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyDecoderTable,
    ::testing::Values(
        // Characters and the control keys DOS passes on as characters.
        KeyCase{"Letter", "a", Kind::key, "a", 1}, KeyCase{"CtrlC", "\x03", Kind::key, "\x03", 1},
        KeyCase{"Enter", "\r", Kind::key, "\r", 1}, KeyCase{"Tab", "\t", Kind::key, "\t", 1},
        KeyCase{"BackspaceAsDel", "\x7f", Kind::key, "\x08", 1},
        KeyCase{"BackspaceAsCtrlH", "\x08", Kind::key, "\x08", 1},
        KeyCase{"CtrlSpace", std::string(1, '\0'), Kind::key, scan(3), 1},
        KeyCase{"QuitKeyIsBreak", "\x1c", Kind::breakKey, "", 1},
        KeyCase{"SuspendKeyStops", "\x1az", Kind::suspendKey, "", 1},
        KeyCase{"OnlyTheFirstKey", "ab", Kind::key, "a", 1},
        // UTF-8 becomes CP437, or is refused, never a stand-in.
        KeyCase{"UmlautU", "\xc3\xbc", Kind::key, "\x81", 2}, KeyCase{"Sharp", "\xc3\x9f", Kind::key, "\xe1", 2},
        KeyCase{"BoxCorner", "\xe2\x94\x8c", Kind::key, "\xda", 3},
        KeyCase{"EuroRefused", "\xe2\x82\xac", Kind::refused, "", 3},
        KeyCase{"EmojiRefused", "\xf0\x9f\x98\x80", Kind::refused, "", 4},
        KeyCase{"StrayContinuation", "\x80x", Kind::refused, "", 1},
        KeyCase{"BrokenSequence", "\xc3x", Kind::refused, "", 1},
        KeyCase{"Utf8Waits", "\xe2\x82", Kind::incomplete, "", 0},
        // Cursor keys, xterm CSI and application (SS3) forms.
        KeyCase{"Up", "\x1b[A", Kind::key, scan(72), 3}, KeyCase{"Down", "\x1b[B", Kind::key, scan(80), 3},
        KeyCase{"Right", "\x1b[C", Kind::key, scan(77), 3}, KeyCase{"Left", "\x1b[D", Kind::key, scan(75), 3},
        KeyCase{"HomeCsi", "\x1b[H", Kind::key, scan(71), 3}, KeyCase{"EndCsi", "\x1b[F", Kind::key, scan(79), 3},
        KeyCase{"UpSs3", "\x1bOA", Kind::key, scan(72), 3}, KeyCase{"LeftSs3", "\x1bOD", Kind::key, scan(75), 3},
        KeyCase{"HomeSs3", "\x1bOH", Kind::key, scan(71), 3}, KeyCase{"EndSs3", "\x1bOF", Kind::key, scan(79), 3},
        // VT editing keys.
        KeyCase{"HomeVt", "\x1b[1~", Kind::key, scan(71), 4}, KeyCase{"InsVt", "\x1b[2~", Kind::key, scan(82), 4},
        KeyCase{"DelVt", "\x1b[3~", Kind::key, scan(83), 4}, KeyCase{"EndVt", "\x1b[4~", Kind::key, scan(79), 4},
        KeyCase{"PgUp", "\x1b[5~", Kind::key, scan(73), 4}, KeyCase{"PgDn", "\x1b[6~", Kind::key, scan(81), 4},
        KeyCase{"HomeRxvt", "\x1b[7~", Kind::key, scan(71), 4}, KeyCase{"EndRxvt", "\x1b[8~", Kind::key, scan(79), 4},
        // Function keys in their xterm, VT and Linux console forms.
        KeyCase{"F1Ss3", "\x1bOP", Kind::key, scan(59), 3}, KeyCase{"F4Ss3", "\x1bOS", Kind::key, scan(62), 3},
        KeyCase{"F1Vt", "\x1b[11~", Kind::key, scan(59), 5}, KeyCase{"F5", "\x1b[15~", Kind::key, scan(63), 5},
        KeyCase{"F6", "\x1b[17~", Kind::key, scan(64), 5}, KeyCase{"F10", "\x1b[21~", Kind::key, scan(68), 5},
        KeyCase{"F11", "\x1b[23~", Kind::key, scan(133), 5}, KeyCase{"F12", "\x1b[24~", Kind::key, scan(134), 5},
        KeyCase{"F1Linux", "\x1b[[A", Kind::key, scan(59), 4}, KeyCase{"F5Linux", "\x1b[[E", Kind::key, scan(63), 4},
        // Modifiers as DOS codes them.
        KeyCase{"CtrlLeft", "\x1b[1;5D", Kind::key, scan(115), 6},
        KeyCase{"CtrlRight", "\x1b[1;5C", Kind::key, scan(116), 6},
        KeyCase{"ShiftUpIsUp", "\x1b[1;2A", Kind::key, scan(72), 6},
        KeyCase{"AltDown", "\x1b[1;3B", Kind::key, scan(160), 6},
        KeyCase{"CtrlDel", "\x1b[3;5~", Kind::key, scan(147), 6},
        KeyCase{"ShiftF1", "\x1b[1;2P", Kind::key, scan(84), 6},
        KeyCase{"CtrlF5", "\x1b[15;5~", Kind::key, scan(98), 7},
        KeyCase{"AltF10", "\x1b[21;3~", Kind::key, scan(113), 7},
        KeyCase{"ShiftF12", "\x1b[24;2~", Kind::key, scan(136), 7},
        KeyCase{"ShiftTab", "\x1b[Z", Kind::key, scan(15), 3},
        KeyCase{"CtrlInsRxvt", "\x1b[2^", Kind::key, scan(146), 4},
        // Sequences DOS has no key for are dropped whole, never typed as text.
        KeyCase{"UnknownCsi", "\x1b[99~x", Kind::ignored, "", 5},
        KeyCase{"PrivateCsi", "\x1b[?1;2cx", Kind::ignored, "", 7},
        KeyCase{"UnknownSs3", "\x1bOzx", Kind::ignored, "", 3},
        // ESC before a character that starts no sequence is the Escape key,
        // and that character a key of its own: Escape typed fast or pasted
        // arrives in one read with what follows it.
        KeyCase{"EscapeThenLetter", "\x1bx", Kind::key, "\x1b", 1},
        KeyCase{"EscapeThenCapital",
                "\x1b"
                "ADDFILE.TXT",
                Kind::key, "\x1b", 1},
        KeyCase{"EscapeThenDigit",
                "\x1b"
                "1",
                Kind::key, "\x1b", 1},
        KeyCase{"EscapeThenEnter", "\x1b\r", Kind::key, "\x1b", 1},
        KeyCase{"EscapeThenSlash", "\x1b/", Kind::key, "\x1b", 1},
        KeyCase{"EscapeEscape", "\x1b\x1b[A", Kind::key, "\x1b", 1},
        // Prefixes wait for the rest while more may follow.
        KeyCase{"LoneEscapeWaits", "\x1b", Kind::incomplete, "", 0},
        KeyCase{"CsiWaits", "\x1b[1;5", Kind::incomplete, "", 0},
        KeyCase{"Ss3Waits", "\x1bO", Kind::incomplete, "", 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST(KeyDecoder, AQuietTerminalSettlesPrefixes) {
    struct Case {
        std::string bytes;
        Kind kind;
        Text text;
        std::size_t length;
    } cases[] = {
        {"\x1b", Kind::key, "\x1b", 1},     // the Escape key
        {"\x1bO", Kind::key, "\x1b", 1},    // Escape, then O as a key of its own
        {"\x1b[", Kind::key, "\x1b", 1},    // Escape, then [
        {"\x1b[1;5", Kind::ignored, "", 5}, // a cut-off sequence is dropped
        {"\xe2\x82", Kind::refused, "", 2}, // a cut-off character is refused
    };
    for (const auto& c : cases) {
        DecodedKey key = decodeKey(c.bytes, false);
        EXPECT_EQ(key.kind, c.kind) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(key.text, c.text) << ::testing::PrintToString(c.bytes);
        EXPECT_EQ(key.length, c.length) << ::testing::PrintToString(c.bytes);
    }
}

TEST(KeyDecoder, TheQuitKeyIsTheTerminalsOwn) {
    EXPECT_EQ(decodeKey("\x1c", true, 0x07).kind, Kind::key);
    EXPECT_EQ(decodeKey("\x07", true, 0x07).kind, Kind::breakKey);
}

TEST(KeyDecoder, TheSuspendKeyIsTheTerminalsOwnAndWithoutOneCtrlZIsAKey) {
    EXPECT_EQ(decodeKey("\x18", true, defaultQuitByte, 0x18).kind, Kind::suspendKey);
    for (std::optional<unsigned char> suspend : {std::optional<unsigned char>(0x18), std::optional<unsigned char>()}) {
        DecodedKey key = decodeKey("\x1a", true, defaultQuitByte, suspend);
        EXPECT_EQ(key.kind, Kind::key);
        EXPECT_EQ(key.text, "\x1a");
    }
}

TEST(KeyDecoder, NothingIsIncomplete) { EXPECT_EQ(decodeKey("", false).kind, Kind::incomplete); }

} // namespace
} // namespace kestra
