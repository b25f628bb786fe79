#pragma once
// What an unattended run checks on the host before anything is touched: the
// files its options name and the comment (the folders it works in are in
// host/folder_walk.h). Each check gives the reason it refuses, as one
// phrase, or the value to use.

#include <optional>
#include <string>
#include <vector>

namespace kestra {

// A value to use, or why it can't be used.
struct Checked {
    std::string value;
    // Empty when the value may be used.
    std::string refusal;
};

// An option's text as one word of the interpreter's command line (CP437, in double quotes when it holds a
// blank or a redirection); refused when empty, or holding a quote, a control character or a character
// CP437 lacks.
Checked commandWord(const std::string& text, const std::string& option);

// The path of a file an option names, from the current folder: it must be a regular file this process may
// read; the value is the path from the root, as a command in any folder can use it, its folder resolved
// ("real/../LICENSE" from /home/u is /home/u/LICENSE).
Checked readableFile(const std::string& path, const std::string& option);

// The longest comment a ZIP archive holds.
inline constexpr std::size_t maxCommentBytes = 65535;

// A comment read from fd to its end: at most maxCommentBytes before its first 1Ah byte (where the archiver
// stops reading); the value is the bytes read.
Checked commentFrom(int fd, const std::string& shownAs);

// An anonymous file holding bytes, read from its start by each command handed it; -1 with errno set.
int anonymousFileOf(const std::string& bytes);

} // namespace kestra
