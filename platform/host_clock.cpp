/*
 * Reads and sets a local date and time through one number of seconds, offset_, added to what now_
 * returns. Both setters parse first, replace their half of the current local fields and leave the
 * new offset to moveTo, so a refused text changes nothing.
 */
#include "platform/host_clock.h"

#include "platform/clock_text.h"

namespace kestra {
namespace {

std::time_t hostNow() { return std::time(nullptr); }

} // namespace

HostClock::HostClock(NowFunction now) : now_(now != nullptr ? now : &hostNow) {}

std::tm HostClock::localNow() const {
    std::time_t dosNow = now_() + static_cast<std::time_t>(offset_);
    std::tm local{};
    if (localtime_r(&dosNow, &local) == nullptr) throw Failure(illegalFunctionCall);
    return local;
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
    // The zone decides whether daylight saving holds at the target, not
    // the moment the clock is set.
    target.tm_isdst = -1;
    std::time_t when = std::mktime(&target);
    if (when == static_cast<std::time_t>(-1)) throw Failure(illegalFunctionCall);
    // Replaces the old offset instead of adding to it, as now_ gives bare host time: target 5000
    // with the host at 2000 gives 3000.
    offset_ = static_cast<std::int64_t>(when) - static_cast<std::int64_t>(now_());
}

void HostClock::setDate(const Text& date) {
    auto parsed = parseDosDate(date);
    if (!parsed) throw Failure(illegalFunctionCall);
    std::tm target = localNow();
    // tm counts years from 1900 and months from 0: March 1987 becomes 87 and 2.
    target.tm_year = parsed->year - 1900;
    target.tm_mon = parsed->month - 1;
    target.tm_mday = parsed->day;
    moveTo(target);
}

void HostClock::setTime(const Text& time) {
    auto parsed = parseDosTime(time);
    if (!parsed) throw Failure(illegalFunctionCall);
    // Starts from the shifted clock, not the host's, so a date set earlier survives.
    std::tm target = localNow();
    target.tm_hour = parsed->hour;
    target.tm_min = parsed->minute;
    target.tm_sec = parsed->second;
    moveTo(target);
}

} // namespace kestra
