#pragma once
// The DOS clock on a host. Like DOS's, it is a wall clock whose date and
// time of day are set apart; it runs on with the host's time, and what it
// shows stands for the host moment whose local time it is. The host's own
// clock is never set.

#include <cstdint>
#include <ctime>
#include <optional>

#include "dos/clock_text.h"
#include "dos/text.h"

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
    // Moves the clock to the given date, keeping its time of day; a date the host cannot represent throws Failure(5).
    void setDate(const DosDate& date);
    // Moves the clock to the given time, keeping its date.
    void setTime(const DosTime& time);
    // Seconds between the host moment the DOS clock shows and the host's time.
    std::int64_t offset() const;
    // The offset a clock set to this date and time would have now, the clock itself left as it is; nullopt
    // for a date the host cannot represent, which setDate refuses.
    std::optional<std::int64_t> offsetFor(const DosDate& date, const DosTime& time) const;

private:
    std::tm localNow() const;
    void moveTo(std::tm target);

    NowFunction now_;
    bool set_ = false;
    // The wall time last set, counted in seconds as if it were UTC, so that
    // no zone rule can move it; and the host's time when it was set.
    std::int64_t wallAtSet_ = 0;
    std::int64_t hostAtSet_ = 0;
};

} // namespace kestra
