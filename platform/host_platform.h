#pragma once
// The DOS services on a POSIX host.

#include <memory>

#include "platform/platform_services.h"

namespace kestra {

// The host's services for this process; argv0 locates the bundled
// command interpreter beside the running executable.
std::unique_ptr<PlatformServices> makeHostPlatform(const char* argv0);

} // namespace kestra
