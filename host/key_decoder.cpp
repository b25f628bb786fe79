#include "host/key_decoder.h"

#include <optional>

#include "dos/cp437.h"

namespace kestra {
namespace {

constexpr char esc = '\x1b';

// A key without a character and its scan codes alone and with Shift, Ctrl
// and Alt, as an enhanced keyboard's BIOS reports them. Shift does not
// change the cursor keys' codes there.
struct ScanCodes {
    unsigned char plain, shift, ctrl, alt;
};

constexpr ScanCodes home{71, 71, 119, 151}, up{72, 72, 141, 152}, pageUp{73, 73, 132, 153}, left{75, 75, 115, 155},
    centre{76, 76, 143, 0}, right{77, 77, 116, 157}, end{79, 79, 117, 159}, down{80, 80, 145, 160},
    pageDown{81, 81, 118, 161}, insert{82, 82, 146, 162}, del{83, 83, 147, 163};

constexpr ScanCodes functionKey(int n) {
    if (n <= 10)
        return {static_cast<unsigned char>(58 + n), static_cast<unsigned char>(83 + n),
                static_cast<unsigned char>(93 + n), static_cast<unsigned char>(103 + n)};
    return {static_cast<unsigned char>(122 + n), static_cast<unsigned char>(124 + n),
            static_cast<unsigned char>(126 + n), static_cast<unsigned char>(128 + n)};
}

// xterm's modifier parameter is 1 plus a bit set: 1 Shift, 2 Alt, 4 Ctrl.
DecodedKey scanKey(const ScanCodes& codes, int modifier, std::size_t length) {
    int bits = modifier > 1 ? modifier - 1 : 0;
    unsigned char code = (bits & 4) ? codes.ctrl : (bits & 2) ? codes.alt : (bits & 1) ? codes.shift : codes.plain;
    if (code == 0) return {DecodedKey::Kind::ignored, "", length};
    return {DecodedKey::Kind::key, Text{'\0', static_cast<char>(code)}, length};
}

std::optional<ScanCodes> letterKey(char final) {
    switch (final) {
    case 'A': return up;
    case 'B': return down;
    case 'C': return right;
    case 'D': return left;
    case 'E': return centre;
    case 'F': return end;
    case 'H': return home;
    case 'P': return functionKey(1);
    case 'Q': return functionKey(2);
    case 'R': return functionKey(3);
    case 'S': return functionKey(4);
    default: return std::nullopt;
    }
}

std::optional<ScanCodes> tildeKey(int number) {
    switch (number) {
    case 1:
    case 7: return home;
    case 2: return insert;
    case 3: return del;
    case 4:
    case 8: return end;
    case 5: return pageUp;
    case 6: return pageDown;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15: return functionKey(number - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21: return functionKey(number - 11);
    case 23:
    case 24: return functionKey(number - 12);
    default: return std::nullopt;
    }
}

// The numbers of a parameter string such as "1;5"; an empty one counts 0.
struct Parameters {
    int values[4] = {0, 0, 0, 0};
    int count = 0;
    bool plain = true; // only digits and ';'
};

Parameters readParameters(std::string_view text) {
    Parameters p;
    if (text.empty()) return p;
    p.count = 1;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            int& v = p.values[p.count - 1];
            if (v < 1000) v = v * 10 + (c - '0');
        } else if (c == ';' && p.count < 4) {
            ++p.count;
        } else {
            p.plain = false;
        }
    }
    return p;
}

DecodedKey decodeCsi(std::string_view bytes, bool moreMayFollow) {
    // The Linux console sends F1-F5 as ESC [ [ A to ESC [ [ E.
    if (bytes.size() >= 3 && bytes[2] == '[') {
        if (bytes.size() < 4) {
            if (moreMayFollow) return {};
            return {DecodedKey::Kind::ignored, "", bytes.size()};
        }
        char c = bytes[3];
        if (c >= 'A' && c <= 'E') return scanKey(functionKey(c - 'A' + 1), 1, 4);
        return {DecodedKey::Kind::ignored, "", 4};
    }
    std::size_t i = 2;
    while (i < bytes.size() && bytes[i] >= 0x30 && bytes[i] <= 0x3F) ++i;
    std::size_t parametersEnd = i;
    while (i < bytes.size() && bytes[i] >= 0x20 && bytes[i] <= 0x2F) ++i;
    if (i >= bytes.size()) {
        if (moreMayFollow) return {};
        // Alt-[ or a sequence cut short: an ESC alone stays a key, the
        // fragment of a sequence is dropped rather than typed as text.
        if (bytes.size() == 2) return {DecodedKey::Kind::key, Text(1, esc), 1};
        return {DecodedKey::Kind::ignored, "", bytes.size()};
    }
    char final = bytes[i];
    std::size_t length = i + 1;
    // rxvt ends its modified keys with $ (Shift), ^ (Ctrl) or @ (both).
    bool rxvtFinal = final == '$' || final == '^' || final == '@';
    if ((final < 0x40 || final > 0x7E) && !rxvtFinal) return {DecodedKey::Kind::ignored, "", length};
    Parameters p = readParameters(bytes.substr(2, parametersEnd - 2));
    if (!p.plain || parametersEnd != i) return {DecodedKey::Kind::ignored, "", length};
    if (final == 'Z' && p.count == 0) return {DecodedKey::Kind::key, Text{'\0', '\x0F'}, length};
    if (final == '~' || rxvtFinal) {
        auto codes = tildeKey(p.values[0]);
        if (!codes) return {DecodedKey::Kind::ignored, "", length};
        int modifier = p.count >= 2 ? p.values[1] : 1;
        if (final == '$') modifier = 2;
        if (final == '^') modifier = 5;
        if (final == '@') modifier = 6;
        return scanKey(*codes, modifier, length);
    }
    auto codes = letterKey(final);
    if (!codes) return {DecodedKey::Kind::ignored, "", length};
    // Plain "ESC [ A" or xterm's modified "ESC [ 1 ; 5 A".
    if (p.count == 0) return scanKey(*codes, 1, length);
    if (p.count == 2 && p.values[0] == 1) return scanKey(*codes, p.values[1], length);
    if (p.count == 1 && p.values[0] == 1) return scanKey(*codes, 1, length);
    return {DecodedKey::Kind::ignored, "", length};
}

DecodedKey decodeEscape(std::string_view bytes, bool moreMayFollow) {
    if (bytes.size() == 1) {
        if (moreMayFollow) return {};
        return {DecodedKey::Kind::key, Text(1, esc), 1};
    }
    if (bytes[1] == '[') return decodeCsi(bytes, moreMayFollow);
    if (bytes[1] == 'O') {
        if (bytes.size() == 2) {
            if (moreMayFollow) return {};
            return {DecodedKey::Kind::key, Text(1, esc), 1};
        }
        auto codes = letterKey(bytes[2]);
        if (!codes) return {DecodedKey::Kind::ignored, "", 3};
        return scanKey(*codes, 1, 3);
    }
    // ESC before anything else is the Escape key, and what follows is a key
    // of its own: typed fast or pasted, Escape and the next letter arrive in
    // one read, and taking them as one key (Alt with that letter, as some
    // terminals send it) would lose the letter from the line.
    return {DecodedKey::Kind::key, Text(1, esc), 1};
}

std::size_t utf8Length(unsigned char lead) {
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 0;
}

DecodedKey decodeUtf8Key(std::string_view bytes, bool moreMayFollow) {
    std::size_t length = utf8Length(static_cast<unsigned char>(bytes[0]));
    if (length == 0) return {DecodedKey::Kind::refused, "", 1};
    std::size_t available = bytes.size() < length ? bytes.size() : length;
    for (std::size_t i = 1; i < available; ++i)
        if ((static_cast<unsigned char>(bytes[i]) & 0xC0) != 0x80) return {DecodedKey::Kind::refused, "", i};
    if (available < length) {
        if (moreMayFollow) return {};
        return {DecodedKey::Kind::refused, "", available};
    }
    auto decoded = decodeUtf8(bytes.substr(0, length));
    if (!decoded) return {DecodedKey::Kind::refused, "", length};
    auto byte = cp437Byte(decoded->codePoint);
    // Never a stand-in such as "?": the archiver would read it as a wildcard.
    if (!byte) return {DecodedKey::Kind::refused, "", length};
    return {DecodedKey::Kind::key, Text(1, static_cast<char>(*byte)), length};
}

} // namespace

DecodedKey decodeKey(std::string_view bytes, bool moreMayFollow, unsigned char quitByte,
                     std::optional<unsigned char> suspendByte) {
    if (bytes.empty()) return {};
    auto first = static_cast<unsigned char>(bytes[0]);
    if (first == quitByte) return {DecodedKey::Kind::breakKey, "", 1};
    if (suspendByte && first == *suspendByte) return {DecodedKey::Kind::suspendKey, "", 1};
    if (first == 0x1b) return decodeEscape(bytes, moreMayFollow);
    // Terminals send DEL for the Backspace key; DOS knows it as character 8.
    if (first == 0x7F) return {DecodedKey::Kind::key, "\x08", 1};
    // Ctrl-Space or Ctrl-@ is character 0 with scan code 3 on DOS.
    if (first == 0x00) return {DecodedKey::Kind::key, Text{'\0', '\x03'}, 1};
    if (first < 0x80) return {DecodedKey::Kind::key, Text(1, static_cast<char>(first)), 1};
    return decodeUtf8Key(bytes, moreMayFollow);
}

} // namespace kestra
