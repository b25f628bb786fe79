#pragma once
// The texts the DOS clock reads and accepts: "MM-DD-YYYY" and "HH:MM:SS"
// when read; the set formats with their refusals when set.

#include <optional>
#include <string>

namespace kestra {

struct DosDate {
    int year = 1980;
    int month = 1;
    int day = 1;
    friend bool operator==(const DosDate&, const DosDate&) = default;
};

struct DosTime {
    int hour = 0;
    int minute = 0;
    int second = 0;
    friend bool operator==(const DosTime&, const DosTime&) = default;
};

// Month and day of one or two digits and a year of two or four digits,
// separated by "-" or "/", no blanks; a two-digit year is 19xx for 80-99 and
// 20xx for 00-79; dates outside 1 January 1980 to 31 December 2099 and days
// that the month does not have are refused (nullopt).
std::optional<DosDate> parseDosDate(const std::string& text);

// Hours of one or two digits, ":" or ".", two-digit minutes, optionally ":"
// or "." and seconds of one or two digits, optionally "." or "," and
// hundredths (dropped); a blank anywhere or a value out of range is refused.
std::optional<DosTime> parseDosTime(const std::string& text);

// "MM-DD-YYYY".
std::string formatDosDate(const DosDate& date);
// "HH:MM:SS".
std::string formatDosTime(const DosTime& time);

} // namespace kestra
