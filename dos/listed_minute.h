#pragma once
// The minute a DOS listing shows for a file's time: local time to the
// minute, the year held to the 1980-2079 that a two-digit year can say.

#include <ctime>

namespace kestra {

struct ListedMinute {
    int year = 1980;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    friend bool operator==(const ListedMinute&, const ListedMinute&) = default;
};

// The minute a listing shows for when: a time before 1980 as 1 January 1980
// 00:00, one after 2079 (or past what the system's local time can say) as
// 31 December 2079 23:59, so that the listed date never claims a different
// century.
ListedMinute listedMinute(std::time_t when);

} // namespace kestra
