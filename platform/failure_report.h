#pragma once
// The failure and break reports that end a failed run.

#include <string>

#include "platform/platform_services.h"

namespace kestra {

// The module name the reports give.
inline constexpr const char* moduleName = "KESTRA";

// The message of an error number; "Unprintable error" for one without.
std::string errorMessage(int errorNumber);
// True for an error number that has a message of its own.
bool hasErrorMessage(int errorNumber);

// Prints the failure report, closes every file, waits for a key when the
// console is interactive; returns the exit code (the error number).
int reportFailure(PlatformServices& platform, const Failure& failure);

// Prints "*Break*" after the typed text, closes every file, waits for a key
// when the console is interactive; returns the exit code (130).
int reportBreak(PlatformServices& platform);

} // namespace kestra
