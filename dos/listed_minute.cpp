/*
 * Converts to local time before the year is checked, so a time near either limit is judged by its
 * local year.
 */
#include "dos/listed_minute.h"

namespace kestra {

namespace {

constexpr int firstYear = 1980;
constexpr int lastYear = 2079;

} // namespace

ListedMinute listedMinute(std::time_t when) {
    constexpr ListedMinute earliest{firstYear, 1, 1, 0, 0};
    constexpr ListedMinute latest{lastYear, 12, 31, 23, 59};
    std::tm local{};
    // Conversion fails when the year overflows tm_year, so the sign alone picks the limit.
    if (!::localtime_r(&when, &local)) return when < 0 ? earliest : latest;
    int year = local.tm_year + 1900;
    if (year < firstYear) return earliest;
    if (year > lastYear) return latest;
    return ListedMinute{year, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min};
}

} // namespace kestra
