#include "host/clock.h"

#include "platform/failure.h"

namespace kestra {
namespace {

std::time_t hostNow() { return std::time(nullptr); }

} // namespace

HostClock::HostClock(NowFunction now) : now_(now != nullptr ? now : &hostNow) {}

std::tm HostClock::localNow() const {
    std::tm local{};
    if (!set_) {
        std::time_t hostNow = now_();
        if (localtime_r(&hostNow, &local) == nullptr) throw Failure(illegalFunctionCall);
        return local;
    }
    std::time_t wall = static_cast<std::time_t>(wallAtSet_ + (static_cast<std::int64_t>(now_()) - hostAtSet_));
    if (gmtime_r(&wall, &local) == nullptr) throw Failure(illegalFunctionCall);
    return local;
}

std::int64_t HostClock::offset() const {
    if (!set_) return 0;
    // The zone decides whether daylight saving holds at the wall time shown,
    // not at the moment the clock was set.
    std::tm wall = localNow();
    wall.tm_isdst = -1;
    std::time_t when = std::mktime(&wall);
    return when == static_cast<std::time_t>(-1) ? 0
                                                : static_cast<std::int64_t>(when) - static_cast<std::int64_t>(now_());
}

std::optional<std::int64_t> HostClock::offsetFor(const DosDate& date, const DosTime& time) const {
    std::tm wall{};
    wall.tm_year = date.year - 1900;
    wall.tm_mon = date.month - 1;
    wall.tm_mday = date.day;
    wall.tm_hour = time.hour;
    wall.tm_min = time.minute;
    wall.tm_sec = time.second;
    wall.tm_isdst = -1;
    std::time_t when = std::mktime(&wall);
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(when) - static_cast<std::int64_t>(now_());
}

Text HostClock::readDate() const {
    std::tm local = localNow();
    return formatDosDate({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday});
}

Text HostClock::readTime() const {
    std::tm local = localNow();
    // A leap second reads as the last second of its minute.
    return formatDosTime({local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec});
}

void HostClock::moveTo(std::tm target) {
    // The date and the time are set one after the other; in between the
    // clock may show a wall time that the zone skips (the hour lost in
    // spring), so the wall time is kept as set, never as the zone would
    // move it, and only a date the host cannot represent is refused.
    std::tm probe = target;
    probe.tm_isdst = -1;
    if (std::mktime(&probe) == static_cast<std::time_t>(-1)) throw Failure(illegalFunctionCall);
    wallAtSet_ = static_cast<std::int64_t>(timegm(&target));
    hostAtSet_ = static_cast<std::int64_t>(now_());
    set_ = true;
}

void HostClock::setDate(const DosDate& date) {
    std::tm target = localNow();
    target.tm_year = date.year - 1900;
    target.tm_mon = date.month - 1;
    target.tm_mday = date.day;
    moveTo(target);
}

void HostClock::setTime(const DosTime& time) {
    std::tm target = localNow();
    target.tm_hour = time.hour;
    target.tm_min = time.minute;
    target.tm_sec = time.second;
    moveTo(target);
}

} // namespace kestra
