#pragma once
// Code page 437, the character set of every text the run handles, and its
// way to and from the host's UTF-8.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestra {

// The Unicode code point of a CP437 byte. Bytes 01h-1Fh and 7Fh give their
// screen glyphs (the smiling face, the house) when glyphs is set, else
// themselves; byte 00h gives 0.
char32_t cp437CodePoint(unsigned char byte, bool glyphs);

// The CP437 byte of a code point, or nullopt when CP437 cannot hold it.
// ASCII maps to itself, control characters included.
std::optional<unsigned char> cp437Byte(char32_t codePoint);

// CP437 bytes as UTF-8; with glyphs, control bytes as their screen glyphs.
std::string cp437ToUtf8(std::string_view text, bool glyphs = false);

// What a conversion from UTF-8 does with a character that CP437 cannot
// hold, and with bytes that are no character.
enum class Unmappable {
    // The conversion fails (nullopt).
    refuse,
    // They are left out.
    drop,
    // Each becomes "?": a character one, each stray byte one.
    question,
};

// UTF-8 as CP437, with what CP437 cannot hold handled by the policy; nullopt
// only with Unmappable::refuse.
std::optional<std::string> utf8ToCp437(std::string_view text, Unmappable policy);

// Appends the UTF-8 encoding of a code point.
void appendUtf8(std::string& out, char32_t codePoint);

// Decodes one UTF-8 sequence at the start of text: the code point and the
// bytes it took, or nullopt for a malformed or incomplete sequence.
struct Utf8Char {
    char32_t codePoint;
    std::size_t length;
};
std::optional<Utf8Char> decodeUtf8(std::string_view text);

} // namespace kestra
