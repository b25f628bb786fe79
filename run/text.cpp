/*
 * Slices text by 1-based positions and converts between numbers and their decimal texts. Column
 * reads all pass through mid, which field calls with a range and shownName uses twice to build a
 * name. The two number functions are independent of the slicing and of each other. Nothing here
 * keeps state, and short or malformed input gives a shorter text or zero, not an exception.
 */
#include "run/text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestra {

Text mid(const Text& text, int start, int length) {
    // substr throws when its start lies beyond the end, so such a start returns early; a length
    // running past the end is simply cut short.
    if (start < 1 || length <= 0 || static_cast<std::size_t>(start) > text.size()) return {};
    return text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(length));
}

Text left(const Text& text, int count) { return count <= 0 ? Text{} : text.substr(0, static_cast<std::size_t>(count)); }

Text right(const Text& text, int count) {
    if (count <= 0) return {};
    auto n = static_cast<std::size_t>(count);
    // Comparing first keeps the unsigned subtraction from wrapping when the text is shorter than
    // n.
    return n >= text.size() ? text : text.substr(text.size() - n);
}

// Both ends are inclusive, hence the + 1: the extension's {10, 12} reads 3 characters.
Text field(const Text& line, ListingLine::Field range) { return mid(line, range.first, range.last - range.first + 1); }

Text shownName(const Text& line) {
    auto withoutTrailingBlanks = [](Text text) {
        // For an all-blank column the search gives npos, and npos + 1 wraps to 0, so everything is
        // erased.
        text.erase(text.find_last_not_of(' ') + 1);
        return text;
    };
    return withoutTrailingBlanks(field(line, ListingLine::name)) + "." +
           withoutTrailingBlanks(field(line, ListingLine::extension));
}

int positionOf(const Text& text, const Text& needle) {
    if (needle.empty()) return 1;
    auto found = text.find(needle);
    return found == Text::npos ? 0 : static_cast<int>(found) + 1;
}

double numericValue(const Text& text) {
    // Collect the characters of the number, skipping blanks wherever they
    // stand, and stop at the first character that cannot continue it.
    std::string number;
    bool digits = false, point = false, exponent = false;
    auto skipBlanks = [&](std::size_t at) {
        while (at < text.size() && text[at] == ' ') ++at;
        return at;
    };
    std::size_t i = skipBlanks(0);
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) number += text[i++];
    for (; i < text.size(); ++i) {
        char c = text[i];
        // Blanks between digits vanish: "1 2" reads as 12.
        if (c == ' ') continue;
        if (c >= '0' && c <= '9') {
            number += c;
            digits = true;
        } else if (c == '.' && !point && !exponent) {
            number += c;
            point = true;
        } else if ((c == 'E' || c == 'e' || c == 'D' || c == 'd') && !exponent && digits) {
            // The exponent counts only once a digit follows it (after a sign).
            std::size_t at = skipBlanks(i + 1);
            std::string sign;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) sign = text[at++];
            at = skipBlanks(at);
            if (at >= text.size() || text[at] < '0' || text[at] > '9') break;
            // D is rewritten as e because strtod doesn't know it: "1.5D+3" becomes "1.5e+3",
            // giving 1500.
            number += 'e' + sign;
            exponent = true;
            // The loop's ++i then lands on the exponent's first digit.
            i = at - 1;
        } else {
            break;
        }
    }
    if (!digits) return 0;
    return std::strtod(number.c_str(), nullptr);
}

Text decimalText(double value) {
    char buffer[32];
    // Below 1e7 a whole number fits in 7 digits; 10000000 itself takes the other branch and gives
    // " 1E+07".
    if (value == std::floor(value) && std::fabs(value) < 1e7) {
        std::snprintf(buffer, sizeof buffer, "%.0f", std::fabs(value));
    } else {
        std::snprintf(buffer, sizeof buffer, "%.7G", std::fabs(value));
        // Trailing zeros of a fraction say nothing.
        std::string digits = buffer;
        auto e = digits.find('E');
        std::string mantissa = digits.substr(0, e), tail = e == std::string::npos ? "" : digits.substr(e);
        if (mantissa.find('.') != std::string::npos) {
            mantissa.erase(mantissa.find_last_not_of('0') + 1);
            if (mantissa.back() == '.') mantissa.pop_back();
        }
        std::snprintf(buffer, sizeof buffer, "%s%s", mantissa.c_str(), tail.c_str());
    }
    // The digits were formatted from the absolute value, so the sign appears just once, here.
    return Text(value < 0 ? "-" : " ") + buffer;
}

} // namespace kestra
