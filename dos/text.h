#pragma once
// The text type of every program here.

#include <string>

namespace kestra {

// A text in code page 437: one byte per character, positions from 1.
using Text = std::string;

} // namespace kestra
