#pragma once
// Temporary folders and files for the command interpreter's tests.

#include "tests/support/test_support.h"

namespace kestra::shell_test {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

} // namespace kestra::shell_test
