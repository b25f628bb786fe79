#pragma once
// Member names as people read and type them: stored names decoded to
// Unicode, compared without regard to case, matched against wildcards, and
// made safe to print.

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/printable.h"
#include "pkzip/zip_records.h"

namespace kestra::zip {

// A stored name as code points: UTF-8 when the entry says so (or an Info-ZIP
// Unicode path field vouches for it), CP437 otherwise. Bytes that do not
// decode become U+DC80-U+DCFF, so distinct names stay distinct.
std::u32string decodeStoredName(const Entry& entry);

// The same for a name given by its bytes, the entry's flags and its extra block.
std::u32string decodeStoredName(std::string_view name, std::uint16_t flags, std::string_view extra);

// Host text as code points, and text made printable: the program's shared forms.
using kestra::decodeHostText;
using kestra::printable;
using kestra::printableHost;

// The lower-case form of a code point, for comparisons without regard to case
// (ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic).
char32_t foldCase(char32_t c);

// Whether two names are equal without regard to case.
bool sameNameIgnoringCase(std::u32string_view a, std::u32string_view b);

// Whether name matches pattern without regard to case; "*" matches any run
// of characters ("/" included) and "?" exactly one.
bool wildcardMatch(std::u32string_view pattern, std::u32string_view name);

// Whether every byte is 7-bit ASCII.
bool isAscii(std::string_view text);

} // namespace kestra::zip
