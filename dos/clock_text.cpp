/*
 * Turns typed dates and times into checked values and back into fixed-width text. Both parsers
 * move one shared position through the text with the small readers, each of which advances it past
 * what it took, and test ranges only once the whole text has matched. Any leftover character
 * refuses the text.
 */
#include "dos/clock_text.h"

#include <cstdio>

namespace kestra {
namespace {

// Reads between minDigits and maxDigits decimal digits at pos.
bool readNumber(const std::string& text, std::size_t& pos, int minDigits, int maxDigits, int& value) {
    int digits = 0;
    value = 0;
    // Stopping at maxDigits leaves a further digit for the caller's next check: with a maximum of
    // 2, "123" gives 12 and the "3" then fails as a separator.
    while (pos < text.size() && digits < maxDigits && text[pos] >= '0' && text[pos] <= '9') {
        value = value * 10 + (text[pos] - '0');
        ++pos;
        ++digits;
    }
    return digits >= minDigits;
}

bool readSeparator(const std::string& text, std::size_t& pos, char first, char second) {
    if (pos < text.size() && (text[pos] == first || text[pos] == second)) {
        ++pos;
        return true;
    }
    return false;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month indexes the table, so callers must have checked it to be 1-12 first.
    return month == 2 && isLeapYear(year) ? 29 : days[month - 1];
}

} // namespace

std::optional<DosDate> parseDosDate(const std::string& text) {
    std::size_t pos = 0;
    DosDate date;
    if (!readNumber(text, pos, 1, 2, date.month) || !readSeparator(text, pos, '-', '/')) return std::nullopt;
    if (!readNumber(text, pos, 1, 2, date.day) || !readSeparator(text, pos, '-', '/')) return std::nullopt;
    std::size_t yearStart = pos;
    if (!readNumber(text, pos, 2, 4, date.year) || pos != text.size()) return std::nullopt;
    std::size_t yearDigits = pos - yearStart;
    // readNumber takes two to four digits, so a three-digit year such as 199 gets this far and is
    // refused here.
    if (yearDigits == 3) return std::nullopt;
    // Two-digit years: 80-99 are the 1900s, 00-79 the 2000s, so the digits
    // of every date the clock can hold name exactly one year.
    if (yearDigits == 2) date.year += date.year >= 80 ? 1900 : 2000;
    if (date.year < 1980 || date.year > 2099) return std::nullopt;
    if (date.month < 1 || date.month > 12) return std::nullopt;
    // Runs after the month check, which keeps the table index in daysInMonth within bounds;
    // 02-29-2023 fails here and 02-29-2024 passes.
    if (date.day < 1 || date.day > daysInMonth(date.year, date.month)) return std::nullopt;
    return date;
}

std::optional<DosTime> parseDosTime(const std::string& text) {
    std::size_t pos = 0;
    DosTime time;
    if (!readNumber(text, pos, 1, 2, time.hour) || !readSeparator(text, pos, ':', '.')) return std::nullopt;
    if (!readNumber(text, pos, 2, 2, time.minute)) return std::nullopt;
    if (pos < text.size()) {
        if (!readSeparator(text, pos, ':', '.') || !readNumber(text, pos, 1, 2, time.second)) return std::nullopt;
        if (pos < text.size()) {
            // Hundredths are read only to check their form: "1:05:09.50" gives 01:05:09.
            int hundredths = 0;
            if (!readSeparator(text, pos, '.', ',') || !readNumber(text, pos, 1, 2, hundredths)) return std::nullopt;
        }
    }
    if (pos != text.size()) return std::nullopt;
    if (time.hour > 23 || time.minute > 59 || time.second > 59) return std::nullopt;
    return time;
}

std::string formatDosDate(const DosDate& date) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d-%02d-%04d", date.month, date.day, date.year);
    return buffer;
}

std::string formatDosTime(const DosTime& time) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", time.hour, time.minute, time.second);
    return buffer;
}

} // namespace kestra
