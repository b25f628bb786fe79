#pragma once
// The DOS clock handed to child processes. The tool never sets the host's
// clock: its DOS clock is the host's time plus an offset in seconds, and
// every command it runs gets that offset in one environment variable, so
// that the archiver stamps what it writes as DOS would with its clock.

#include <cstdint>
#include <ctime>
#include <string>

namespace kestra {

// The name of the environment variable that carries the offset.
inline constexpr const char* dosClockVariable = "KESTRA_DOS_CLOCK_OFFSET";

// "KESTRA_DOS_CLOCK_OFFSET=<seconds>", ready for an environment block.
std::string dosClockAssignment(std::int64_t offsetSeconds);

// The offset in a variable's value; 0 for a value that is not
// a whole signed number of seconds.
std::int64_t parseDosClockOffset(const char* value);

// The DOS clock's time at a host time, under a handed-down value.
struct DosClockReading {
    // The host's time plus the offset; the host's time when the value is absent or not a number.
    std::time_t now = 0;
    // The value is a whole number of seconds: a caller set this clock.
    bool handedDown = false;
    // False when the value is a whole number of seconds that moves the clock
    // out of time_t or out of the years 1980-2107 (local time) that DOS and
    // ZIP dates can hold: such a clock would put a wild date on what it stamps.
    bool fits = true;
};

// Reads the clock that value (the variable's value, or null) hands down, at the host time hostNow.
DosClockReading readDosClock(const char* value, std::time_t hostNow);

// The clock handed down in this process's environment, now.
DosClockReading readDosClockFromEnvironment();

} // namespace kestra
