#pragma once
// The command interpreter the tool starts for each command line:
// "kestra-shell /C TEXT" runs the built-in dir or executes a program in
// its own place.

namespace kestra {

// Runs the command of the arguments and returns the exit status; when a
// program is found this does not return, the program replaces the process.
int runShell(int argc, const char* const* argv);

} // namespace kestra
