#include "dos/command_line.h"

namespace kestra {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isRedirection(char c) { return c == '<' || c == '>'; }

void skipBlanks(std::string_view text, std::size_t& at) {
    while (at < text.size() && isBlank(text[at])) ++at;
}

// One word starting at `at`: up to an unquoted blank, tab or redirection.
// A pair of quotes makes a word even when nothing stands between them, so
// that an empty argument can be given; an unclosed quote runs to the end.
std::optional<std::string> readWord(std::string_view text, std::size_t& at) {
    std::string word;
    bool present = false;
    bool quoted = false;
    for (; at < text.size(); ++at) {
        char c = text[at];
        if (c == '"') {
            quoted = !quoted;
            present = true;
        } else if (!quoted && (isBlank(c) || isRedirection(c))) {
            break;
        } else {
            word += c;
            present = true;
        }
    }
    if (!present) return std::nullopt;
    return word;
}

} // namespace

std::optional<std::string> commandTextFromArguments(int argc, const char* const* argv) {
    if (argc < 2 || !argv[1]) return std::nullopt;
    std::string_view first = argv[1];
    if (first.size() < 2 || first[0] != '/' || (first[1] != 'C' && first[1] != 'c')) return std::nullopt;
    // DOS takes "/Cdir" as well as "/C dir".
    std::string text(first.substr(2));
    bool any = !text.empty();
    for (int i = 2; i < argc; ++i) {
        if (any) text += ' ';
        text += argv[i];
        any = true;
    }
    if (!any) return std::nullopt;
    return text;
}

ParsedCommandLine parseCommandLine(std::string_view text) {
    ParsedCommandLine parsed;
    CommandLine& command = parsed.command;
    std::size_t at = 0;
    while (true) {
        skipBlanks(text, at);
        if (at >= text.size()) break;
        if (isRedirection(text[at])) {
            std::string op(1, text[at++]);
            if (op == ">" && at < text.size() && text[at] == '>') op += text[at++];
            skipBlanks(text, at);
            auto path = readWord(text, at);
            // An empty name would leave the program reading the caller's
            // own input or writing nowhere it expects; refuse the line.
            if (!path || path->empty()) {
                parsed.error = "Syntax error: no file name after " + op;
                return parsed;
            }
            if (op == "<") {
                command.inputPath = std::move(*path);
            } else {
                command.outputPath = std::move(*path);
                command.appendOutput = op == ">>";
            }
        } else {
            command.words.push_back(*readWord(text, at));
        }
    }
    return parsed;
}

} // namespace kestra
