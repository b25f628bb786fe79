/*
 * Builds the full error line once, when an Error is constructed, so what() needs no later
 * formatting.
 */
#include "pkzip/error.h"

#include <cstring>

namespace kestra::zip {

namespace {

std::string messageOf(ErrorKind kind, const std::string& reason, int systemError) {
    std::string message = kind == ErrorKind::damaged ? "damaged or not a ZIP archive: " + reason : reason;
    if (systemError == 0) return message;
    // Reached only by kinds other than damaged, whose prefix is never empty; avoids a line
    // starting with ": ".
    if (message.empty()) return std::strerror(systemError);
    return message + ": " + std::strerror(systemError);
}

} // namespace

Error::Error(ErrorKind kind, const std::string& reason, int systemError)
    : std::runtime_error(messageOf(kind, reason, systemError)),
      kind(kind),
      reason(reason),
      systemError(systemError) {}

// Passes no system error, so the line ends with the reason.
void damaged(const std::string& why) { throw Error(ErrorKind::damaged, why); }

} // namespace kestra::zip
