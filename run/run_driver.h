#pragma once
// The run from the opening text to the closing banner.

#include "platform/platform_services.h"
#include "run/run_state.h"

namespace kestra {

// The closing banner: seven lines of 59 CP437 characters.
extern const Text closingBanner[7];

// The run itself; returns normally or throws Failure, BreakRequested or Interrupted.
void runDriver(PlatformServices& platform, RunState& state);

// The whole program: the run, and the one place where a failure, a break or
// an interrupt of the batch ends in its report. Returns the exit code: 0, 1
// when some archive is in failures, 130 after an interrupt, or the report's.
int runKestra(PlatformServices& platform);

} // namespace kestra
