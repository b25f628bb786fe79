#include "pkzip/error.h"

#include <cstring>

namespace kestra::zip {

namespace {

std::string messageOf(const std::string& reason, int systemError) {
    if (systemError == 0) return reason;
    if (reason.empty()) return std::strerror(systemError);
    return reason + ": " + std::strerror(systemError);
}

} // namespace

Error::Error(ExitCode code, const std::string& reason, int systemError)
    : std::runtime_error(messageOf(reason, systemError)), code(code), reason(reason), systemError(systemError) {}

void damaged(const std::string& why) { throw Error(ExitCode::badArchive, damagedArchiveReason + why); }

} // namespace kestra::zip
