#include "dos/dos_clock.h"

#include <cerrno>
#include <cstdlib>

namespace kestra {

std::string dosClockAssignment(std::int64_t offsetSeconds) {
    return std::string(dosClockVariable) + "=" + std::to_string(offsetSeconds);
}

std::int64_t parseDosClockOffset(const char* value) {
    if (value == nullptr || !(*value == '-' || *value == '+' || (*value >= '0' && *value <= '9'))) return 0;
    char* end = nullptr;
    errno = 0;
    long long offset = std::strtoll(value, &end, 10);
    // A value that is not wholly a number, or out of range, is ignored so a
    // stray variable can never put a wild date on an archive.
    if (errno != 0 || end == value || *end != '\0') return 0;
    return offset;
}

std::int64_t dosClockOffsetFromEnvironment() { return parseDosClockOffset(std::getenv(dosClockVariable)); }

std::time_t dosClockNow() { return std::time(nullptr) + static_cast<std::time_t>(dosClockOffsetFromEnvironment()); }

} // namespace kestra
