#pragma once
// Helpers for the host platform's tests: a private temporary folder and
// small file utilities. Nothing here changes the current folder.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "tests/support/test_support.h"

namespace kestra::hosttest {

using testing::readFile;
using testing::TempFolder;
using testing::writeFile;

// An environment block that owns its texts.
class Environment {
public:
    explicit Environment(std::vector<std::string> entries) : entries_(std::move(entries)) {
        for (auto& entry : entries_) pointers_.push_back(entry.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// The error number an operation fails with, 0 when it does not fail.
inline int failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Failure& failure) {
        return failure.errorNumber();
    }
    return 0;
}

} // namespace kestra::hosttest
