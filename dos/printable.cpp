/*
 * Makes host text fit for the screen in two steps: bytes become code points, then those that could
 * disturb a terminal become question marks. Malformed bytes travel between the steps as reserved
 * low surrogates, so the second step needs no error channel.
 */
#include "dos/printable.h"

#include "dos/cp437.h"

namespace kestra {
namespace {

// Byte 0xFF becomes 0xDCFF.
constexpr char32_t escapedByteBase = 0xDC00;

bool isEscapedByte(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

} // namespace

std::u32string decodeHostText(std::string_view text) {
    std::u32string out;
    while (!text.empty()) {
        auto decoded = decodeUtf8(text);
        // A decoded surrogate is refused, as it could pass for an escaped byte.
        if (decoded && !(decoded->codePoint >= 0xD800 && decoded->codePoint <= 0xDFFF)) {
            out.push_back(decoded->codePoint);
            text.remove_prefix(decoded->length);
        } else {
            out.push_back(escapedByteBase + static_cast<unsigned char>(text.front()));
            // Dropping a single byte lets decoding pick up again at the next valid character.
            text.remove_prefix(1);
        }
    }
    return out;
}

std::string printable(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        // Direction marks and line or paragraph separators count too, since they can reorder or
        // break the shown line.
        bool control = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
                       (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
                       isEscapedByte(c) || (c >= 0xD800 && c <= 0xDFFF);
        if (control)
            out.push_back('?');
        else
            appendUtf8(out, c);
    }
    return out;
}

std::string printableHost(std::string_view text) { return printable(decodeHostText(text)); }

std::string quotedHost(std::string_view text) {
    // Built in place: GCC 12 warns falsely (-Wrestrict) on a literal put before a temporary string.
    std::string quoted(1, '\'');
    quoted += printableHost(text);
    quoted += '\'';
    return quoted;
}

} // namespace kestra
