#pragma once
// Host names as messages show them: a name may hold any byte but "/" and
// NUL, and none of them may act on the terminal that shows the message.

#include <string>
#include <string_view>

namespace kestra {

// Host text (UTF-8, possibly malformed) as code points, malformed bytes as U+DC80-U+DCFF.
std::u32string decodeHostText(std::string_view text);

// Code points as UTF-8 for the screen: control characters (C0, DEL, C1, the
// bidirectional overrides) and undecodable bytes become "?".
std::string printable(std::u32string_view text);

// Host text made printable the same way.
std::string printableHost(std::string_view text);

// Host text made printable, in single quotes, as messages name a file or folder.
std::string quotedHost(std::string_view text);

} // namespace kestra
