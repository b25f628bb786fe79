/*
 * Passes the process arguments to runShell and exits with its status.
 */
#include "shell/interpreter.h"

int main(int argc, char** argv) { return kestra::runShell(argc, argv); }
