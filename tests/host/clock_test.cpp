#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "host/clock.h"
#include "platform/failure.h"

namespace kestra {
namespace {

// The host's time for these tests: never the wall clock.
std::time_t fakeNow = 0;
std::time_t readFakeNow() { return fakeNow; }

std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// The clock takes what the clock texts accepted.
DosDate dateOf(const std::string& text) {
    auto date = parseDosDate(text);
    EXPECT_TRUE(date) << text;
    return date.value_or(DosDate{});
}
DosTime timeOf(const std::string& text) {
    auto time = parseDosTime(text);
    EXPECT_TRUE(time) << text;
    return time.value_or(DosTime{});
}

// A zone with daylight saving: CET (UTC+1) in winter, CEST (UTC+2) in summer.
class BerlinClock : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        hadZone_ = old != nullptr;
        if (hadZone_) oldZone_ = old;
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
    }
    void TearDown() override {
        if (hadZone_)
            setenv("TZ", oldZone_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool hadZone_ = false;
    std::string oldZone_;
};

TEST_F(BerlinClock, StartsAtTheHostsTimeInLocalTime) {
    fakeNow = utc(2024, 1, 15, 10, 0, 5);
    HostClock clock(readFakeNow);
    EXPECT_EQ(clock.readDate(), "01-15-2024");
    EXPECT_EQ(clock.readTime(), "11:00:05");
    EXPECT_EQ(clock.offset(), 0);
    fakeNow = utc(2024, 7, 15, 10, 0, 5);
    EXPECT_EQ(clock.readTime(), "12:00:05");
}

TEST_F(BerlinClock, SetDateKeepsTheTimeOfDayAcrossDaylightSaving) {
    struct Case {
        std::time_t now;
        const char* date;
        const char* readDate;
        const char* readTime;
        std::time_t target; // the DOS clock's moment, in UTC
    } cases[] = {
        // Winter to summer: 11:00:05 CET stays 11:00:05, now CEST.
        {utc(2024, 1, 15, 10, 0, 5), "07-04-2024", "07-04-2024", "11:00:05", utc(2024, 7, 4, 9, 0, 5)},
        // Summer to winter, with a two-digit year and slashes.
        {utc(2024, 7, 15, 10, 0, 5), "3/17/87", "03-17-1987", "12:00:05", utc(1987, 3, 17, 11, 0, 5)},
        // Within winter.
        {utc(2024, 1, 15, 10, 0, 5), "12-31-2099", "12-31-2099", "11:00:05", utc(2099, 12, 31, 10, 0, 5)},
    };
    for (const auto& c : cases) {
        fakeNow = c.now;
        HostClock clock(readFakeNow);
        clock.setDate(dateOf(c.date));
        EXPECT_EQ(clock.readDate(), c.readDate) << c.date;
        EXPECT_EQ(clock.readTime(), c.readTime) << c.date;
        EXPECT_EQ(clock.offset(), c.target - c.now) << c.date;
        // The clock runs on with the host's.
        fakeNow += 60;
        EXPECT_EQ(clock.readDate(), c.readDate) << c.date;
    }
}

TEST_F(BerlinClock, SetTimeKeepsTheDate) {
    struct Case {
        std::time_t now;
        const char* time;
        const char* readTime;
        std::time_t target;
    } cases[] = {
        {utc(2024, 1, 15, 10, 0, 5), "13:05", "13:05:00", utc(2024, 1, 15, 12, 5, 0)},
        {utc(2024, 7, 15, 10, 0, 5), "13:05", "13:05:00", utc(2024, 7, 15, 11, 5, 0)},
        {utc(2024, 7, 15, 10, 0, 5), "1.05.09", "01:05:09", utc(2024, 7, 14, 23, 5, 9)},
        {utc(2024, 1, 15, 10, 0, 5), "23:59:59.99", "23:59:59", utc(2024, 1, 15, 22, 59, 59)},
    };
    for (const auto& c : cases) {
        fakeNow = c.now;
        HostClock clock(readFakeNow);
        std::string date = clock.readDate();
        clock.setTime(timeOf(c.time));
        EXPECT_EQ(clock.readTime(), c.readTime) << c.time;
        EXPECT_EQ(clock.readDate(), date) << c.time;
        EXPECT_EQ(clock.offset(), c.target - c.now) << c.time;
    }
}

TEST_F(BerlinClock, AnArchivesDateThenTimeThenBack) {
    fakeNow = utc(2024, 1, 15, 10, 0, 5);
    HostClock clock(readFakeNow);
    std::string savedDate = clock.readDate(), savedTime = clock.readTime();
    clock.setDate(dateOf("08-01-91"));
    clock.setTime(timeOf("13:05"));
    EXPECT_EQ(clock.readDate(), "08-01-1991");
    EXPECT_EQ(clock.readTime(), "13:05:00");
    clock.setDate(dateOf(savedDate));
    clock.setTime(timeOf(savedTime));
    EXPECT_EQ(clock.readDate(), "01-15-2024");
    EXPECT_EQ(clock.readTime(), "11:00:05");
    EXPECT_EQ(clock.offset(), 0);
}

TEST_F(BerlinClock, AWallTimeTheZoneSkipsOnTheWayIsKeptAsSet) {
    // The clock shows 30 March 2025, the day the hour from 02:00 is lost;
    // the next archive is listed at 2:30a on 1 June 2024. Its time is set
    // first, on the day that has no 02:30, then its date.
    fakeNow = utc(2025, 3, 30, 8, 0, 0);
    HostClock clock(readFakeNow);
    clock.setTime(timeOf("02:30"));
    EXPECT_EQ(clock.readTime(), "02:30:00");
    clock.setDate(dateOf("06-01-24"));
    EXPECT_EQ(clock.readDate(), "06-01-2024");
    EXPECT_EQ(clock.readTime(), "02:30:00");
    EXPECT_EQ(clock.offset(), utc(2024, 6, 1, 0, 30, 0) - fakeNow);
    // And it runs on with the host's time.
    fakeNow += 90;
    EXPECT_EQ(clock.readTime(), "02:31:30");
    EXPECT_EQ(clock.offset(), utc(2024, 6, 1, 0, 30, 0) - utc(2025, 3, 30, 8, 0, 0));
}

} // namespace
} // namespace kestra
