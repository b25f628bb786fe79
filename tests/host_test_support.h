#pragma once
// Helpers for the host platform's tests: a private temporary folder and
// small file utilities. Nothing here changes the current folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "test_support.h"

namespace kestra::hosttest {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

} // namespace kestra::hosttest
