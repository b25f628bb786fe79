#pragma once
// The one way a run fails: an error number, and once it has left the
// platform interface, the place of the call that failed.

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

#include "dos/error_numbers.h"
#include "platform/call_site.h"

namespace kestra {

// Where a failing operation was called: a fixed number for the source file
// and the line, written as "SSSS:OOOO".
struct FailurePlace {
    std::uint16_t segment = 0;
    std::uint16_t offset = 0;
};

// Computes the place of a call site; the same call always gives the same place.
FailurePlace placeOf(const CallSite& where);

// "SSSS:OOOO", upper-case hexadecimal.
std::string formatPlace(FailurePlace place);

// A failing platform operation. Hosts throw it with the number, and where
// they can with what failed in the host's own words; the interface adds the
// place of the caller before it reaches main.
class Failure : public std::exception {
public:
    explicit Failure(int errorNumber, std::string detail = {})
        : errorNumber_(errorNumber),
          detail_(std::move(detail)) {}
    Failure(int errorNumber, FailurePlace place, std::string detail = {})
        : errorNumber_(errorNumber),
          detail_(std::move(detail)),
          place_(place),
          placed_(true) {}

    int errorNumber() const { return errorNumber_; }
    // What failed as the host says it, naming the file, folder or program
    // (host text, printable); empty when the host said nothing more.
    const std::string& detail() const { return detail_; }
    FailurePlace place() const { return place_; }
    bool placed() const { return placed_; }
    const char* what() const noexcept override { return "platform operation failed"; }

private:
    int errorNumber_;
    std::string detail_;
    FailurePlace place_{};
    bool placed_ = false;
};

// Ctrl-C or the break key typed while a line is read with a prompt. The
// host has already moved the cursor to the end of the typed text and
// thrown away what was typed ahead.
class BreakRequested : public std::exception {
public:
    const char* what() const noexcept override { return "break"; }
};

// The user's interrupt (Ctrl-C) during the batch, or a request from the
// system to end (a hang-up, a termination): thrown once the command it came
// during has ended, with that command's exit status (0 when it finished its
// work all the same; noCommandRan when it came between commands).
// The run stops; nothing more is run.
class Interrupted : public std::exception {
public:
    // The command status of an interrupt that came before any command of the batch's step ran.
    static constexpr int noCommandRan = -1;

    explicit Interrupted(int commandStatus, std::string cause = "Ctrl-C", int exitStatus = 130)
        : commandStatus_(commandStatus),
          cause_(std::move(cause)),
          exitStatus_(exitStatus) {}
    int commandStatus() const { return commandStatus_; }
    // What stopped the run, as the stop line names it ("Ctrl-C", "SIGTERM").
    const std::string& cause() const { return cause_; }
    // The exit status of a run it stopped.
    int exitStatus() const { return exitStatus_; }
    const char* what() const noexcept override { return "interrupted"; }

private:
    int commandStatus_;
    std::string cause_;
    int exitStatus_;
};

} // namespace kestra
