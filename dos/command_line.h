#pragma once
// The command interpreter's reading of one command line: the words of the
// command and its redirections. No other character has a meaning.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestra {

// A command line taken apart: the command word first, then its arguments,
// with the redirections taken out.
struct CommandLine {
    std::vector<std::string> words;
    std::optional<std::string> inputPath;
    std::optional<std::string> outputPath;
    bool appendOutput = false;
};

// The outcome of parsing: the command line, or a message when it is
// malformed (then nothing may be run).
struct ParsedCommandLine {
    CommandLine command;
    std::string error;
    bool ok() const { return error.empty(); }
};

// The text after "/C" in the interpreter's arguments, the words joined with
// blanks; nullopt when the arguments are not "/C" followed by text.
std::optional<std::string> commandTextFromArguments(int argc, const char* const* argv);

// Splits a command line on blanks and tabs, double quotes grouping words
// (the quotes removed); "<FILE", ">FILE" and ">>FILE" anywhere redirect,
// the file name with or without blanks before it; the last of each kind counts.
ParsedCommandLine parseCommandLine(std::string_view text);

} // namespace kestra
