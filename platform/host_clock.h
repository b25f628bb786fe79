#pragma once
// The DOS clock on a host: the host's time plus an offset that setting the
// date or time changes. The host's own clock is never set.

#include <cstdint>
#include <ctime>

#include "platform/platform_services.h"

namespace kestra {

class HostClock {
public:
    // The source of the host's time, replaceable so that tests need no wall clock.
    using NowFunction = std::time_t (*)();

    // A clock that starts equal to the host's (offset zero).
    explicit HostClock(NowFunction now = nullptr);

    // The date as "MM-DD-YYYY" in local time.
    Text readDate() const;
    // The time as "HH:MM:SS" in local time.
    Text readTime() const;
    // Moves the clock to the given date, keeping its time of day; a refused text throws Failure(5).
    void setDate(const Text& date);
    // Moves the clock to the given time, keeping its date; a refused text throws Failure(5).
    void setTime(const Text& time);
    // Seconds between the DOS clock and the host's.
    std::int64_t offset() const { return offset_; }

private:
    std::tm localNow() const;
    void moveTo(std::tm target);

    NowFunction now_;
    std::int64_t offset_ = 0;
};

} // namespace kestra
