#include "dos/dos_clock.h"

#include <cerrno>
#include <cstdlib>

namespace kestra {

namespace {

// A whole signed decimal number, whatever its size: "-12", "+7", "0042".
bool wholeNumber(const char* value) {
    if (*value == '-' || *value == '+') ++value;
    if (*value == '\0') return false;
    for (; *value != '\0'; ++value)
        if (*value < '0' || *value > '9') return false;
    return true;
}

} // namespace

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

DosClockReading readDosClock(const char* value, std::time_t hostNow) {
    DosClockReading reading;
    reading.now = hostNow;
    // Text that is no number is no offset at all, as parseDosClockOffset has it.
    if (value == nullptr || !wholeNumber(value)) return reading;
    reading.handedDown = true;
    errno = 0;
    long long offset = std::strtoll(value, nullptr, 10);
    std::time_t now = 0;
    struct tm local {};
    if (errno == ERANGE || __builtin_add_overflow(hostNow, static_cast<std::time_t>(offset), &now) ||
        ::localtime_r(&now, &local) == nullptr || local.tm_year + 1900 < 1980 || local.tm_year + 1900 > 2107) {
        reading.fits = false;
        return reading;
    }
    reading.now = now;
    return reading;
}

DosClockReading readDosClockFromEnvironment() {
    return readDosClock(std::getenv(dosClockVariable), std::time(nullptr));
}

} // namespace kestra
